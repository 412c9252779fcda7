// The host libraries end to end on loopback: starting services (and the
// refusals), looking them up, the accept and client notifications arriving
// at the window, context lookup, and releasing the host context.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/host/host_config.h"
#include "platform/host/mxhost.h"
#include "platform/sockets/winsock.h"
#include "platform/windows/windows.h"

namespace {

constexpr int32_t kAcceptMessage = 1024;
constexpr int16_t kClientMessage = 1025;

struct Message {
  win::UINT msg;
  win::WPARAM wp;
  win::LPARAM lp;
};

// A plain POSIX socket, outside the socket layer, playing the remote side.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{5, 0};  // a read that would wait longer fails the test instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int fd() const { return fd_; }

  bool Connect(int port) {
    sockaddr_in addr = Loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Listens on an ephemeral loopback port and returns it.
  int Listen() {
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      return -1;
    }
    return ntohs(addr.sin_port);
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

 private:
  int fd_;
};

int BoundPort(winsock::SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (winsock::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// The host routines from the three libraries beside the test program, each
// opened on its own the way a caller binds them (every library has its own
// MxOrdinals, so they are not linked into one program).
struct HostRoutines {
  decltype(&::DrmStartupService) DrmStartupService;
  decltype(&::DrmAcceptConnection) DrmAcceptConnection;
  decltype(&::GetContextInfo) GetContextInfo;
  decltype(&::vbGetServiceByName) vbGetServiceByName;
  decltype(&::MarlixServerDeleteContext) MarlixServerDeleteContext;
};

void* OpenHostLibrary(const char* file) {
  std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / file);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(dlerror());
  return handle;
}

template <typename Fn>
Fn Routine(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (address == nullptr) throw std::runtime_error(std::string("no routine ") + name);
  return reinterpret_cast<Fn>(address);
}

const HostRoutines& Host() {
  static const HostRoutines routines = [] {
    void* drm = OpenHostLibrary("libmxdrm32.so");
    void* vb = OpenHostLibrary("libmxvb.so");
    void* srv = OpenHostLibrary("libmxsrv.so");
    return HostRoutines{
        Routine<decltype(&::DrmStartupService)>(drm, "DrmStartupService"),
        Routine<decltype(&::DrmAcceptConnection)>(drm, "DrmAcceptConnection"),
        Routine<decltype(&::GetContextInfo)>(drm, "GetContextInfo"),
        Routine<decltype(&::vbGetServiceByName)>(vb, "vbGetServiceByName"),
        Routine<decltype(&::MarlixServerDeleteContext)>(srv, "MarlixServerDeleteContext"),
    };
  }();
  return routines;
}

class HostService : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mxhost-service-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    unsetenv(mxhost::kConfigVariable);
    Host().MarlixServerDeleteContext();
    window_ = win::CreateMessageWindow();
    win::AddMessageHandler(window_,
                           [this](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
                             messages_.push_back({msg, wp, lp});
                             return true;
                           });
  }

  void TearDown() override {
    for (winsock::SOCKET s : sockets_) winsock::closesocket(s);
    Host().MarlixServerDeleteContext();
    for (int i = 0; i < started_; ++i) winsock::WSACleanup();
    win::DestroyWindow(window_);
    unsetenv(mxhost::kConfigVariable);
    std::filesystem::remove_all(dir_);
  }

  void UseConfig(const std::string& text) {
    std::string path = dir_ + "/host.conf";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    setenv(mxhost::kConfigVariable, path.c_str(), 1);
  }

  // Starts a service on the test window; a started one is cleaned up after the test.
  int32_t Start(const char* name, const char* vendor = "Varrow Enterprises", int32_t version = 1,
                win::HWND window = -1) {
    int32_t s = Host().DrmStartupService(window == -1 ? window_ : window, name, vendor, version,
                                         kAcceptMessage);
    if (s != -1) {
      sockets_.push_back(s);
      ++started_;
    }
    return s;
  }

  // Start(), with what the host wrote to standard error meanwhile.
  int32_t StartSaying(std::string* said, const char* name, const char* vendor = "V",
                      win::HWND window = -1) {
    testing::internal::CaptureStderr();
    const int32_t s = Start(name, vendor, 1, window);
    *said = testing::internal::GetCapturedStderr();
    return s;
  }

  // Pumps the loop until a message for `wp` with these event bits arrives.
  bool WaitFor(win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const Message& m : messages_) {
        if (m.msg == msg && m.wp == wp && m.lp == lp) return true;
      }
      win::PumpMessages(50);
    }
    return false;
  }

  // The socket layer is started exactly as often as it was asked to be.
  static bool SocketLayerIdle() {
    if (winsock::WSACleanup() == 0) {
      winsock::WSADATA data{};
      winsock::WSAStartup(0x0101, &data);
      return false;
    }
    return winsock::WSAGetLastError() == winsock::WSANOTINITIALISED;
  }

  std::string dir_;
  win::HWND window_ = 0;
  std::vector<Message> messages_;
  std::vector<winsock::SOCKET> sockets_;
  int started_ = 0;
};

// Each refusal says on standard error which service and why.
TEST_F(HostService, RefusesWithoutAWindow) {
  win::HWND gone = win::CreateMessageWindow();
  win::DestroyWindow(gone);
  for (win::HWND w : {0, gone, 12345}) {
    std::string said;
    EXPECT_EQ(StartSaying(&said, "S", "V", w), -1) << w;
    EXPECT_EQ(said,
              "mxhost: service \"S\" not started: " + std::to_string(w) + " is not a window\n");
  }
  EXPECT_TRUE(SocketLayerIdle());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Host().DrmStartupService(window_, nullptr, "V", 1, kAcceptMessage), -1);
  EXPECT_EQ(Host().DrmStartupService(window_, "S", nullptr, 1, kAcceptMessage), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mxhost: service \"\" not started: no service name or no vendor\n"
            "mxhost: service \"S\" not started: no service name or no vendor\n");
}

TEST_F(HostService, RefusesAPortInUseAndUndoesItsStart) {
  Peer busy;
  int port = busy.Listen();
  ASSERT_GT(port, 0);
  UseConfig("[service Busy]\nport = " + std::to_string(port) + "\n");
  std::string said;
  EXPECT_EQ(StartSaying(&said, "Busy"), -1);
  EXPECT_EQ(said, "mxhost: service \"Busy\" not started: cannot bind 127.0.0.1:" +
                      std::to_string(port) + ": Address already in use (WSA error 10048)\n");
  EXPECT_TRUE(SocketLayerIdle());
  EXPECT_NE(Start("Other"), -1);  // a service the file does not list takes any free port
}

TEST_F(HostService, RefusesAnAddressItCannotBind) {
  UseConfig("[service Far]\naddress = 192.0.2.1\nport = 4023\n");  // a documentation address
  std::string said;
  EXPECT_EQ(StartSaying(&said, "Far"), -1);
  EXPECT_EQ(said,
            "mxhost: service \"Far\" not started: cannot bind 192.0.2.1:4023: Cannot assign "
            "requested address (WSA error 10049)\n");
  EXPECT_TRUE(SocketLayerIdle());
}

TEST_F(HostService, RefusesTheSameServiceTwice) {
  int32_t first = Start("SVCKIT32 Test");
  ASSERT_NE(first, -1);
  std::string said;
  EXPECT_EQ(StartSaying(&said, "SVCKIT32 Test"), -1);
  EXPECT_EQ(said,
            "mxhost: service \"SVCKIT32 Test\" not started: it is already running in this host "
            "context\n");
  EXPECT_NE(Start("svckit32 test"), -1);  // names are compared exactly
  MxServiceRecord record{};
  ASSERT_EQ(Host().vbGetServiceByName("SVCKIT32 Test", &record), 1);
  EXPECT_EQ(record.Port, BoundPort(first));
}

// Every start refused names the fault; a context lookup names it only when
// no start has, once per reading.
TEST_F(HostService, MalformedConfigurationRefusesEveryStartUntilTheContextIsDeleted) {
  UseConfig("[service S]\nport = 99999\n");
  const std::string fault = dir_ + "/host.conf:2: bad port \"99999\" (0 to 65535)";
  testing::internal::CaptureStderr();
  EXPECT_EQ(Start("S"), -1);
  EXPECT_EQ(Start("Unlisted"), -1);
  MxContextInfo info{};
  EXPECT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mxhost: service \"S\" not started: " + fault + "\n" +
                "mxhost: service \"Unlisted\" not started: " + fault + "\n");

  UseConfig("[service S]\nport = 0\n");
  EXPECT_EQ(Start("S"), -1);  // the faulty reading stands for this context
  Host().MarlixServerDeleteContext();
  EXPECT_NE(Start("S"), -1);

  UseConfig("[service S]\nport = 99999\n");
  Host().MarlixServerDeleteContext();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 0);
  EXPECT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mxhost: " + fault + "\n");
}

TEST_F(HostService, ConfiguredPortAndLookup) {
  int port;
  {
    Peer probe;  // a port that was free a moment ago
    port = probe.Listen();
    ASSERT_GT(port, 0);
  }
  UseConfig("[service SVCKIT32 Test]\naddress = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  int32_t s = Start("SVCKIT32 Test", "Varrow Enterprises", 0x10002);
  ASSERT_NE(s, -1);
  EXPECT_EQ(BoundPort(s), port);

  MxServiceRecord record;
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_EQ(Host().vbGetServiceByName("SVCKIT32 Test", &record), 1);
  EXPECT_EQ(std::string(record.Name, sizeof record.Name),
            "SVCKIT32 Test" + std::string(64 - 13, '\0'));
  EXPECT_EQ(std::string(record.Vendor, sizeof record.Vendor),
            "Varrow Enterprises" + std::string(64 - 18, '\0'));
  EXPECT_EQ(record.Version, 0x10002);
  EXPECT_EQ(record.Flags, 0);
  EXPECT_EQ(record.Port, port);
}

TEST_F(HostService, EphemeralPortIsTheBoundPort) {
  int32_t s = Start("Anywhere");
  ASSERT_NE(s, -1);
  MxServiceRecord record{};
  ASSERT_EQ(Host().vbGetServiceByName("Anywhere", &record), 1);
  EXPECT_GT(record.Port, 0);
  EXPECT_EQ(record.Port, BoundPort(s));
}

TEST_F(HostService, LookupOfAnUnknownServiceLeavesTheRecord) {
  ASSERT_NE(Start("Known"), -1);
  MxServiceRecord record, before;
  std::memset(&record, 0xAB, sizeof record);
  before = record;
  EXPECT_EQ(Host().vbGetServiceByName("Unknown", &record), 0);
  EXPECT_EQ(Host().vbGetServiceByName("Known ", &record), 0);
  EXPECT_EQ(Host().vbGetServiceByName(nullptr, &record), 0);
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  EXPECT_EQ(Host().vbGetServiceByName("Known", nullptr), 0);
}

TEST_F(HostService, LongNamesAreCutToTheirFields) {
  std::string name(70, 'N'), vendor(64, 'V');
  ASSERT_NE(Start(name.c_str(), vendor.c_str()), -1);
  MxServiceRecord record{};
  ASSERT_EQ(Host().vbGetServiceByName(name.c_str(), &record), 1);
  EXPECT_EQ(std::string(record.Name, 64), name.substr(0, 64));
  EXPECT_EQ(std::string(record.Vendor, 64), vendor);
  EXPECT_EQ(Host().vbGetServiceByName(name.substr(0, 64).c_str(), &record), 0);
}

TEST_F(HostService, AcceptAndClientNotifications) {
  int32_t listen_socket = Start("Echo");
  ASSERT_NE(listen_socket, -1);
  EXPECT_EQ(Host().DrmAcceptConnection(listen_socket, window_, kClientMessage),
            -1);  // none waiting

  Peer client;
  ASSERT_TRUE(client.Connect(BoundPort(listen_socket)));
  ASSERT_TRUE(WaitFor(kAcceptMessage, listen_socket, winsock::FD_ACCEPT));

  int32_t s = Host().DrmAcceptConnection(listen_socket, window_, kClientMessage);
  ASSERT_NE(s, -1);
  sockets_.push_back(s);
  EXPECT_TRUE(WaitFor(kClientMessage, s, winsock::FD_WRITE));
  int nodelay = 0;
  int size = sizeof nodelay;
  ASSERT_EQ(
      winsock::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &size),
      0);
  EXPECT_NE(nodelay, 0) << "replies go out without waiting for an acknowledgement";

  ASSERT_EQ(::send(client.fd(), "hi", 2, 0), 2);
  ASSERT_TRUE(WaitFor(kClientMessage, s, winsock::FD_READ));
  char buf[8];
  EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST_F(HostService, AcceptForAWindowThatIsGoneClosesTheConnection) {
  int32_t listen_socket = Start("Echo");
  ASSERT_NE(listen_socket, -1);
  Peer client;
  ASSERT_TRUE(client.Connect(BoundPort(listen_socket)));
  ASSERT_TRUE(WaitFor(kAcceptMessage, listen_socket, winsock::FD_ACCEPT));

  win::HWND gone = win::CreateMessageWindow();
  win::DestroyWindow(gone);
  EXPECT_EQ(Host().DrmAcceptConnection(listen_socket, gone, kClientMessage), -1);
  char c;
  EXPECT_EQ(::recv(client.fd(), &c, 1, 0), 0);  // the peer sees the connection end
  EXPECT_EQ(Host().DrmAcceptConnection(-1, window_, kClientMessage), -1);
}

TEST_F(HostService, ContextLookup) {
  std::string long_name(80, 'L');
  UseConfig("[contexts]\n1 = Sysop\n12 = Jane Doe\n-5 = Zo\xC3\xAB\n7 = " + long_name + "\n");
  struct Case {
    int32_t context;
    std::string name;
  } known[] = {{1, "Sysop"}, {12, "Jane Doe"}, {-5, "Zo\xEB"}, {7, long_name.substr(0, 72)}};
  for (const Case& c : known) {
    MxContextInfo info;
    std::memset(&info, 0xCD, sizeof info);
    char text[201];
    std::memset(text, ' ', 200);
    text[200] = '\0';
    EXPECT_EQ(Host().GetContextInfo(c.context, text, 100, &info), 1) << c.context;
    EXPECT_EQ(info.Context, c.context);
    std::string expected = c.name + std::string(72 - c.name.size(), '\0');
    EXPECT_EQ(std::string(info.UserName, 72), expected) << c.context;
    EXPECT_EQ(info.Node, static_cast<int32_t>(0xCDCDCDCD));  // fields the host does not fill
    EXPECT_EQ(static_cast<unsigned char>(info.Reserved[0]), 0xCD);
    EXPECT_EQ(std::string(text), std::string(200, ' '));
  }

  for (int32_t unknown : {0, 2, -1, INT32_MIN, INT32_MAX}) {
    MxContextInfo info, before;
    std::memset(&info, 0x5C, sizeof info);
    before = info;
    EXPECT_EQ(Host().GetContextInfo(unknown, nullptr, 0, &info), 0) << unknown;
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << unknown;
  }
  EXPECT_EQ(Host().GetContextInfo(1, nullptr, 0, nullptr), 0);
}

TEST_F(HostService, NoContextsByDefault) {
  MxContextInfo info{};
  EXPECT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 0);
  EXPECT_EQ(info.Context, 0);
}

TEST_F(HostService, DeletingTheContextForgetsServicesAndRereadsTheFile) {
  UseConfig("[contexts]\n1 = Before\n");
  int32_t s = Start("Again");
  ASSERT_NE(s, -1);
  MxContextInfo info{};
  ASSERT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 1);
  EXPECT_STREQ(info.UserName, "Before");

  UseConfig("[contexts]\n1 = After\n");
  ASSERT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 1);
  EXPECT_STREQ(info.UserName, "Before");  // read once per context

  EXPECT_EQ(Host().MarlixServerDeleteContext(), 1);
  MxServiceRecord record{};
  EXPECT_EQ(Host().vbGetServiceByName("Again", &record), 0);
  ASSERT_EQ(Host().GetContextInfo(1, nullptr, 0, &info), 1);
  EXPECT_STREQ(info.UserName, "After");

  EXPECT_NE(BoundPort(s), -1);  // the listening socket is still the caller's to close
  EXPECT_NE(Start("Again"), -1);
}

TEST(HostLibraries, OrdinalTablesNameTheirOwnRoutines) {
  struct Library {
    const char* file;
    std::vector<std::pair<uint16_t, std::string>> expected;
  } libraries[] = {
      {"libmxdrm32.so",
       {{1, "DrmStartupService"}, {2, "DrmAcceptConnection"}, {3, "GetContextInfo"}}},
      {"libmxvb.so", {{1, "vbGetServiceByName"}}},
      {"libmxsrv.so", {{1, "MarlixServerDeleteContext"}}},
  };
  for (const Library& library : libraries) {
    void* handle = OpenHostLibrary(library.file);
    auto* table = static_cast<const MxOrdinal*>(dlsym(handle, "MxOrdinals"));
    ASSERT_NE(table, nullptr) << library.file;
    std::vector<std::pair<uint16_t, std::string>> found;
    for (; table->Ordinal != 0; ++table) {
      found.emplace_back(table->Ordinal, table->Name);
      EXPECT_EQ(reinterpret_cast<void*>(table->Proc), dlsym(handle, table->Name))
          << library.file << " ordinal " << table->Ordinal;
    }
    EXPECT_EQ(found, library.expected) << library.file;
  }
}

}  // namespace
