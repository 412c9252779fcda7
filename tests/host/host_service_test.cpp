// The host libraries end to end on loopback: starting services (and the
// refusals), looking them up, the accept and client notifications arriving
// at the window, the newcomers the host closes itself (out of descriptors, or
// over the limit of clients per address), context lookup, and releasing the
// host context.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/host/admission.h"
#include "platform/host/host_config.h"
#include "platform/host/mxhost.h"
#include "platform/sockets/winsock.h"
#include "platform/windows/windows.h"
#include "tests/support/temp_dir.h"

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
  // Ends the connection with a reset instead of a close.
  void Reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // From `from`, a loopback address other than 127.0.0.1 if wanted.
  bool Connect(int port, const char* from = nullptr) {
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        return false;
      }
    }
    sockaddr_in addr = Loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // What the service did to the connection, without waiting: "open" (nothing
  // came), "bytes" (something came), "closed" (end of stream) or "reset".
  std::string State() const {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) return "bytes";
    if (n == 0) return "closed";
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "open";
    return errno == ECONNRESET ? "reset" : std::string("error ") + std::strerror(errno);
  }
  // Waits (at most 5 s) for the service to end the connection; its State then.
  std::string Ended() const {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
    if (n == 0) return "closed";
    if (n > 0) return "bytes";
    return errno == ECONNRESET ? "reset" : "still open";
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
    Restore();
    for (winsock::SOCKET s : sockets_) winsock::closesocket(s);
    Host().MarlixServerDeleteContext();
    for (int i = 0; i < started_; ++i) winsock::WSACleanup();
    win::DestroyWindow(window_);
    unsetenv(mxhost::kConfigVariable);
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

  // Waits for an FD_ACCEPT of the listener posted after the last one taken,
  // then accepts as the kit does: the new socket, -1, or kNoAcceptEvent when
  // no event came.
  static constexpr int32_t kNoAcceptEvent = -2;
  int32_t AcceptNext(int32_t listen_socket) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (; taken_ < messages_.size(); ++taken_) {
        const Message& m = messages_[taken_];
        if (m.msg == kAcceptMessage && m.wp == listen_socket && m.lp == winsock::FD_ACCEPT) break;
      }
      if (taken_ < messages_.size()) break;
      if (std::chrono::steady_clock::now() >= deadline) return kNoAcceptEvent;
      win::PumpMessages(50);
    }
    ++taken_;
    const int32_t s = Host().DrmAcceptConnection(listen_socket, window_, kClientMessage);
    if (s != -1) sockets_.push_back(s);
    return s;
  }

  // Lowers the process's descriptor limit and takes every descriptor under
  // it but `left`; Restore (or the end of the test) gives them back.
  void Exhaust(int left = 0) {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_limit_), 0);
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    rlimit low = saved_limit_;
    low.rlim_cur = static_cast<rlim_t>(probe) + 16;
    ::close(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    exhausted_ = true;
    limit_ = low.rlim_cur;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    FreeDescriptors(left);
  }
  void FreeDescriptors(size_t count) {
    for (; count > 0 && !fillers_.empty(); --count) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  void Restore() {
    FreeDescriptors(fillers_.size());
    if (exhausted_) ::setrlimit(RLIMIT_NOFILE, &saved_limit_);
    exhausted_ = false;
  }

  // One accept round while descriptors are there: a sanitizer's type check
  // needs a descriptor for each type it has not seen yet, and exhaustion must
  // starve the accept, not the check.
  void WarmUp(int32_t listen_socket) {
    Peer warm;
    ASSERT_TRUE(warm.Connect(BoundPort(listen_socket)));
    const int32_t s = AcceptNext(listen_socket);
    ASSERT_GE(s, 0);
    winsock::closesocket(s);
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

  testsupport::TempDir temp_{"mxhost-service"};
  const std::string dir_ = temp_.path().string();
  win::HWND window_ = 0;
  std::vector<Message> messages_;
  std::vector<winsock::SOCKET> sockets_;
  int started_ = 0;
  size_t taken_ = 0;  // messages_ looked through by AcceptNext
  rlimit saved_limit_{};
  bool exhausted_ = false;
  rlim_t limit_ = 0;
  std::vector<int> fillers_;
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

// A service the file has no section for starts on the defaults, and the
// host says so once per host context: a start refused after the note (here
// for want of descriptors) and tried again does not repeat it.
TEST_F(HostService, AServiceWithoutItsSectionIsToldOncePerContext) {
  UseConfig("[contexts]\n1 = Sysop\n\n[service svckit32 test]\nport = 0\n");
  const std::string note =
      "mxhost: service \"SVCKIT32 Test\": no [service SVCKIT32 Test] section in " + dir_ +
      "/host.conf (there is [service svckit32 test] at line 4: names "
      "must match exactly); using 127.0.0.1 and a port the system picks\n";
  // A service with its own section is told nothing; its start reads the file.
  std::string said;
  EXPECT_NE(StartSaying(&said, "svckit32 test"), -1);
  EXPECT_EQ(said, "");

  testing::internal::CaptureStderr();
  Exhaust();
  EXPECT_EQ(Start("SVCKIT32 Test"), -1);
  Restore();
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find(note), 0u) << said;
  EXPECT_NE(said.find("not started: cannot create a socket"), std::string::npos) << said;

  EXPECT_NE(StartSaying(&said, "SVCKIT32 Test"), -1);
  EXPECT_EQ(said, "");

  // A new host context reads the file again, and tells again.
  Host().MarlixServerDeleteContext();
  EXPECT_NE(StartSaying(&said, "SVCKIT32 Test"), -1);
  EXPECT_EQ(said, note);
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

// Out of descriptors, a newcomer first gets the socket layer's back-off for
// descriptors to come free; when the next accept runs out as well, the host
// accepts it on its spare descriptor and closes it at once: an orderly close
// with no bytes. Clients accepted before are served on, and a newcomer during
// an exhaustion shorter than the back-off is served.
TEST_F(HostService, OutOfDescriptorsANewcomerIsClosedOnceTheBackOffHasPassed) {
  const int32_t listen_socket = Start("Full");
  ASSERT_NE(listen_socket, -1);
  const int port = BoundPort(listen_socket);
  ASSERT_NO_FATAL_FAILURE(WarmUp(listen_socket));
  Peer before, waiting, brief;
  ASSERT_TRUE(before.Connect(port));
  const int32_t served = AcceptNext(listen_socket);
  ASSERT_GE(served, 0);

  testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(Exhaust());
  ASSERT_TRUE(waiting.Connect(port)) << "the system completes the connection";
  EXPECT_EQ(AcceptNext(listen_socket), -1);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEMFILE);
  EXPECT_EQ(waiting.State(), "open") << "a back-off's time for descriptors to come free";
  EXPECT_EQ(AcceptNext(listen_socket), -1);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEMFILE);
  EXPECT_EQ(waiting.Ended(), "closed");

  ASSERT_EQ(::send(before.fd(), "hi", 2, 0), 2);
  ASSERT_TRUE(WaitFor(kClientMessage, served, winsock::FD_READ));
  char buf[8];
  EXPECT_EQ(winsock::recv(served, buf, sizeof buf, 0), 2) << "the client from before is served";

  ASSERT_TRUE(brief.Connect(port));
  EXPECT_EQ(AcceptNext(listen_socket), -1);
  FreeDescriptors(1);
  EXPECT_GE(AcceptNext(listen_socket), 0) << "descriptors came free within the back-off";
  EXPECT_EQ(brief.State(), "open");
  const rlim_t limit = limit_;
  Restore();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mxhost: service \"Full\": out of descriptors (limit " + std::to_string(limit) +
                "); closed 1 new connection\n");
}

// Every newcomer waiting is closed, a bounded number per accept event; the
// lines about them are one per interval, and what the interval held back is
// told when the host context is released.
TEST_F(HostService, OutOfDescriptorsTheWaitingNewcomersAreClosedABoundedNumberAtATime) {
  const int32_t listen_socket = Start("Crowd");
  ASSERT_NE(listen_socket, -1);
  const int port = BoundPort(listen_socket);
  ASSERT_NO_FATAL_FAILURE(WarmUp(listen_socket));
  constexpr size_t kCrowd = mxhost::kMaxClosedPerAccept + 3;
  std::vector<std::unique_ptr<Peer>> crowd;
  for (size_t i = 0; i < kCrowd; ++i) crowd.push_back(std::make_unique<Peer>());
  auto closed = [&crowd] {
    size_t n = 0;
    for (const auto& peer : crowd) n += peer->State() == "closed";
    return n;
  };
  auto wait_closed = [&closed](size_t want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (closed() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return closed();
  };

  testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(Exhaust());
  for (auto& peer : crowd) ASSERT_TRUE(peer->Connect(port));
  EXPECT_EQ(AcceptNext(listen_socket), -1);
  EXPECT_EQ(closed(), 0u);
  EXPECT_EQ(AcceptNext(listen_socket), -1);
  EXPECT_EQ(wait_closed(mxhost::kMaxClosedPerAccept), size_t{mxhost::kMaxClosedPerAccept});
  EXPECT_EQ(AcceptNext(listen_socket), -1) << "the rest at the next event, without a new wait";
  EXPECT_EQ(wait_closed(kCrowd), kCrowd);
  const rlim_t limit = limit_;
  Restore();
  const std::string at_once = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  Host().MarlixServerDeleteContext();
  const std::string at_release = testing::internal::GetCapturedStderr();
  const std::string head = "mxhost: service \"Crowd\": out of descriptors (limit " +
                           std::to_string(limit) + "); closed ";
  EXPECT_EQ(at_once, head + std::to_string(mxhost::kMaxClosedPerAccept) + " new connections\n");
  EXPECT_EQ(at_release, head + "3 new connections\n");
}

TEST_F(HostService, RefusesAStartWithoutADescriptorToKeepInReserve) {
  // A start and the closing of its socket once while descriptors are there:
  // a sanitizer's type check needs a descriptor for each type it has not seen
  // yet (so Exhaust is not under ASSERT_NO_FATAL_FAILURE here either).
  const int32_t warm = Start("Warm");
  ASSERT_NE(warm, -1);
  winsock::closesocket(warm);
  Host().MarlixServerDeleteContext();  // its spare descriptor goes with the context
  std::string said;
  testing::internal::CaptureStderr();
  Exhaust(1);  // one left: the listening socket takes it
  ASSERT_FALSE(HasFatalFailure());
  const int32_t s = Start("Tight");
  Restore();
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, -1);
  EXPECT_EQ(said,
            "mxhost: service \"Tight\" not started: cannot keep a descriptor in reserve "
            "(/dev/null): Too many open files\n");
  EXPECT_NE(Start("Tight"), -1);
}

// A service with a limit of clients per address closes a newcomer from an
// address that has that many connections open, until the service closes one
// of them (or one is reset); other addresses and other services are not
// affected. One line at once, the rest after the interval.
TEST_F(HostService, ANewcomerFromAnAddressAtItsLimitIsClosed) {
  UseConfig("[service Lim]\nmax clients per address = 2\n");
  const int32_t limited = Start("Lim");
  const int32_t open = Start("Open");
  ASSERT_NE(limited, -1);
  ASSERT_NE(open, -1);
  const int port = BoundPort(limited);
  Peer a1, a2, a3, b1, a4, a5, a6, a7;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(a1.Connect(port));
  const int32_t s1 = AcceptNext(limited);
  ASSERT_TRUE(a2.Connect(port));
  const int32_t s2 = AcceptNext(limited);
  EXPECT_GE(s1, 0);
  EXPECT_GE(s2, 0);
  ASSERT_TRUE(a3.Connect(port));
  EXPECT_EQ(AcceptNext(limited), -1);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAECONNREFUSED);
  EXPECT_EQ(a3.Ended(), "closed");
  ASSERT_TRUE(b1.Connect(port, "127.0.0.2"));
  EXPECT_GE(AcceptNext(limited), 0) << "another address";

  // The host counts what the service holds: a peer that closed still counts
  // until the service closes its socket.
  ::shutdown(a2.fd(), SHUT_WR);
  ASSERT_TRUE(WaitFor(kClientMessage, s2, winsock::FD_CLOSE));
  ASSERT_TRUE(a4.Connect(port));
  EXPECT_EQ(AcceptNext(limited), -1);
  EXPECT_EQ(a4.Ended(), "closed");
  winsock::closesocket(s2);
  ASSERT_TRUE(a5.Connect(port));
  EXPECT_GE(AcceptNext(limited), 0) << "the service closed one";
  // A reset connection no longer counts, closed by the service or not.
  a1.Reset();
  ASSERT_TRUE(WaitFor(kClientMessage, s1, winsock::FD_CLOSE | (winsock::WSAECONNRESET << 16)));
  ASSERT_TRUE(a6.Connect(port));
  EXPECT_GE(AcceptNext(limited), 0) << "the reset one is not counted";
  ASSERT_TRUE(a7.Connect(port));
  EXPECT_EQ(AcceptNext(limited), -1);

  for (int i = 0; i < 3; ++i) {
    Peer unlimited;
    ASSERT_TRUE(unlimited.Connect(BoundPort(open)));
    EXPECT_GE(AcceptNext(open), 0) << "a service without a limit";
  }
  const std::string at_once = testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  win::AdvanceTickCountForTesting(mxhost::kReportIntervalMs);
  for (int i = 0; i < 4; ++i) win::PumpMessages(50);
  const std::string later = testing::internal::GetCapturedStderr();
  const std::string head =
      "mxhost: service \"Lim\": at the limit of 2 clients per address; closed ";
  EXPECT_EQ(at_once, head + "1 new connection from 127.0.0.1\n");
  EXPECT_EQ(later, head + "2 new connections from 127.0.0.1\n");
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
