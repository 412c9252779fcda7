// The kit end to end: kit::Clients over the default environment, the host
// stand-in's libraries, the socket layer and the message loop, with real
// TCP clients on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/clients.h"
#include "platform/sockets/send_buffer.h"
#include "platform/sockets/winsock.h"
#include "platform/windows/windows.h"
#include "tests/kit/clients_test_peer.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::PumpUntil;

constexpr int32_t kRead = 1;
constexpr int32_t kAccept = 8;
constexpr char16_t kServiceName[] = u"Kit E2E";

// A remote client: a plain POSIX socket outside the socket layer.
class Peer {
 public:
  explicit Peer(int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connect(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
  }
  // Writes as much of `bytes` as the socket takes now; returns the count.
  size_t WriteSome(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t n = WriteSome(bytes);
      bytes.remove_prefix(n);
      if (!bytes.empty()) win::PumpMessages(1);
    }
  }
  // Appends whatever has arrived to received(); false once the peer's side
  // ended (end of stream or a reset).
  bool ReadAvailable() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) ended_ = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended_ = true;
      return !ended_;
    }
  }
  bool ended() const { return ended_; }
  size_t ReceiveBuffer() const {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
    return static_cast<size_t>(size);
  }
  const std::string& received() const { return received_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string received_;
  bool ended_ = false;
};

// The most the system buffers for one loopback connection: the send
// buffer's largest automatic size and the peer's receive buffer.
size_t SystemBufferLimit(size_t peer_receive_buffer) {
  size_t low = 0, initial = 0, largest = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> largest;
  EXPECT_GT(largest, 0u);
  return largest + peer_receive_buffer;
}

struct Notification {
  int32_t result;
  int32_t handle;
  int32_t lp;
};

// A service on the kit, run the way a service program runs one: accept
// notifications to ProcessIncoming, client notifications to ProcessMessage;
// every complete line taken on bit 1, CloseClient on bit 4.
class KitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(config_) << "[service Kit E2E]\naddress = 127.0.0.1\nport = 0\n";
    ::setenv("MXHOST_CONF", config_.c_str(), 1);

    window_ = win::CreateMessageWindow();
    win::AddMessageHandler(window_, [this](win::HWND, win::UINT msg, win::WPARAM wp,
                                           win::LPARAM lp) { return OnMessage(msg, wp, lp); });
    kit_ = std::make_unique<kit::Clients>();
    port_ = kit_->StartupService(kServiceName, u"Varrow Enterprises", 1, window_);
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    kit_.reset();
    win::DestroyWindow(window_);
    ::unsetenv("MXHOST_CONF");
  }

  bool OnMessage(win::UINT msg, int32_t wp, int32_t lp) {
    if (msg == kit::kAcceptMessage) {
      if (ignore_accepts_ > 0) {
        --ignore_accepts_;
        lp = kit::kClientMessage;  // no accept bit
      }
      int32_t handle = -99;
      int32_t result = kit_->ProcessIncoming(wp, lp | accept_error_bits_, handle);
      accepts_.push_back({result, handle, lp});
      if (on_accept_ && (result & kAccept) != 0) on_accept_(handle);
      return true;
    }
    if (msg == kit::kClientMessage) {
      int32_t handle = -99;
      int32_t result = kit_->ProcessMessage(wp, lp, handle);
      events_[handle].push_back({result, handle, lp});
      if ((result & kRead) != 0) {
        largest_input_ = std::max(largest_input_, KitPeer().PendingInput(handle));
        while (kit_->DataReady(handle)) {
          std::u16string line = kit_->ReadData(handle);
          lines_[handle].emplace_back(line.begin(), line.end());
        }
      }
      if ((result & 4) != 0) {
        kit_->CloseClient(handle);
        gone_.push_back(handle);
      }
      return true;
    }
    return false;
  }

  // Connects a peer and pumps until the kit has accepted it; its handle.
  int32_t Connect(Peer& peer) {
    size_t before = accepts_.size();
    EXPECT_TRUE(peer.Connect(port_));
    EXPECT_TRUE(PumpUntil([&] { return accepts_.size() > before; }));
    return accepts_.empty() ? -1 : accepts_.back().handle;
  }
  bool Gone(int32_t handle) const {
    return std::find(gone_.begin(), gone_.end(), handle) != gone_.end();
  }
  // Pumps until every client's first write event has been handled, so
  // SendData goes out at once.
  void WaitForSendPath(int32_t handle) {
    EXPECT_TRUE(PumpUntil([&] { return KitPeer().CanSend(handle); }));
  }

  kit::ClientsTestPeer KitPeer() const { return kit::ClientsTestPeer(*kit_); }

  testsupport::TempDir dir_{"kit-e2e"};
  const std::string config_ = dir_.File("host.conf");
  win::HWND window_ = 0;
  std::unique_ptr<kit::Clients> kit_;
  int32_t port_ = 0;
  int ignore_accepts_ = 0;
  int32_t accept_error_bits_ = 0;
  std::function<void(int32_t)> on_accept_;
  std::vector<Notification> accepts_;
  std::map<int32_t, std::vector<Notification>> events_;
  std::map<int32_t, std::vector<std::string>> lines_;
  std::vector<int32_t> gone_;
  size_t largest_input_ = 0;
};

TEST_F(KitEndToEnd, AcceptGivesHandleOneAndLinesFlowBothWays) {
  Peer peer;
  ASSERT_EQ(Connect(peer), 1);
  EXPECT_EQ(accepts_.back().result, 8);
  EXPECT_EQ(kit_->ClientCount(), 1);
  EXPECT_EQ(KitPeer().ListenSocket() != -1, true);
  EXPECT_EQ(KitPeer().NotifyWindow(), window_);

  // Created is local time: days since the zero date, the UTC offset applied.
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  double expected =
      25569.0 + (static_cast<double>(now) + static_cast<double>(local.tm_gmtoff)) / 86400.0;
  EXPECT_NEAR(kit_->ClientCreate(1), expected, 60.0 / 86400);

  peer.WriteAll("hello\r\nworld\n");
  ASSERT_TRUE(PumpUntil([&] { return lines_[1].size() == 2; }));
  EXPECT_EQ(lines_[1], (std::vector<std::string>{"hello", "world"}));

  WaitForSendPath(1);
  EXPECT_TRUE(kit_->SendData(1, u"ECHO:hello"));
  ASSERT_TRUE(PumpUntil([&] {
    peer.ReadAvailable();
    return peer.received().size() >= 12;
  }));
  EXPECT_EQ(peer.received(), "ECHO:hello\r\n");

  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return Gone(1); }));
  EXPECT_EQ(events_[1].back().result & 4, 4);
  EXPECT_EQ(kit_->ClientCount(), 0);
}

TEST_F(KitEndToEnd, AcceptWithErrorBitsStillAccepts) {
  accept_error_bits_ = winsock::WSAENETDOWN << 16;
  Peer peer;
  ASSERT_EQ(Connect(peer), 1);
  EXPECT_EQ(accepts_.back().result, 8);
  EXPECT_EQ(kit_->ClientCount(), 1);
}

TEST_F(KitEndToEnd, IgnoredAcceptLeavesTheConnectionWaiting) {
  ignore_accepts_ = 1;
  Peer peer;
  ASSERT_TRUE(peer.Connect(port_));
  ASSERT_TRUE(PumpUntil([&] { return !accepts_.empty(); }));
  EXPECT_EQ(accepts_.back().result, 0);
  EXPECT_EQ(accepts_.back().handle, -99) << "ClientHandle untouched";
  EXPECT_EQ(kit_->ClientCount(), 0);
  // Notified again, the kit takes the connection that waited.
  win::PostMessage(window_, kit::kAcceptMessage, KitPeer().ListenSocket(), kAccept);
  ASSERT_TRUE(PumpUntil([&] { return accepts_.size() == 2; }));
  EXPECT_EQ(accepts_.back().result, 8);
  EXPECT_EQ(accepts_.back().handle, 1);
  peer.WriteAll("late\n");
  ASSERT_TRUE(PumpUntil([&] { return lines_[1].size() == 1; }));
  EXPECT_EQ(lines_[1][0], "late");
}

// "Bye!" queued before the first write event, with CloseWhenDoneSending: the
// write event flushes it, closes the socket and reports 6.
TEST_F(KitEndToEnd, WriteEventThatDrainsAndCloses) {
  on_accept_ = [this](int32_t handle) {
    kit_->SendData(handle, u"Bye!");
    kit_->CloseWhenDoneSending(handle);
  };
  Peer peer;
  ASSERT_EQ(Connect(peer), 1);
  ASSERT_TRUE(PumpUntil([&] { return !events_[1].empty(); }));
  EXPECT_EQ(events_[1].front().result, 6);
  EXPECT_TRUE(Gone(1));
  EXPECT_TRUE(KitPeer().IsFree(1));
  ASSERT_TRUE(PumpUntil([&] { return !peer.ReadAvailable(); }));
  EXPECT_EQ(peer.received(), "Bye!\r\n");
}

// A small send buffer and a peer that reads late: the socket refuses part of
// the output, the rest waits at the front of the queue and goes out, in
// order, at the write events once the peer reads.
TEST_F(KitEndToEnd, PartialSendGoesOutInOrderToALateReader) {
  Peer peer(4096);
  ASSERT_EQ(Connect(peer), 1);
  WaitForSendPath(1);
  int small = 4096;
  winsock::setsockopt(kit_->SocketHandle(1), SOL_SOCKET, SO_SNDBUF,
                      reinterpret_cast<const char*>(&small), sizeof small);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i) + " of the output that waits";
    ASSERT_TRUE(kit_->SendData(1, std::u16string(line.begin(), line.end())));
    expected += line + "\r\n";
  }
  EXPECT_FALSE(KitPeer().CanSend(1)) << "the socket refused part of it";
  EXPECT_GT(KitPeer().PendingOutput(1), 0u);
  size_t writes_before = events_[1].size();

  ASSERT_TRUE(PumpUntil(
      [&] {
        peer.ReadAvailable();
        return peer.received().size() >= expected.size();
      },
      20000));
  EXPECT_EQ(peer.received(), expected);
  EXPECT_EQ(KitPeer().PendingOutput(1), 0u);
  ASSERT_GT(events_[1].size(), writes_before);
  EXPECT_EQ(events_[1].back().result, 2);
}

// With the process out of descriptors every accept fails; the host reports
// that as the invalid socket, and the kit must not add a client for it. The
// host closes the waiting newcomer once the exhaustion outlasts the accept
// back-off; one that comes after descriptors are back is served.
TEST_F(KitEndToEnd, AcceptOutOfDescriptorsAddsNoClient) {
  // One client comes and goes while descriptors are there first: a
  // sanitizer's type check needs a descriptor for each type it has not seen
  // yet, and exhaustion must starve the accept, not the check.
  Peer first;
  ASSERT_EQ(Connect(first), 1);
  first.Close();
  ASSERT_TRUE(PumpUntil([&] { return Gone(1); }));
  accepts_.clear();

  Peer peer, later;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::dup(0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_TRUE(peer.Connect(port_));
  EXPECT_TRUE(PumpUntil([&] { return accepts_.size() >= 2; })) << "accepts are tried again";
  for (const Notification& accept : accepts_) EXPECT_EQ(accept.result, 0);
  EXPECT_EQ(kit_->ClientCount(), 0);
  EXPECT_EQ(KitPeer().UpperBound(), 1);

  EXPECT_TRUE(PumpUntil([&] { return !peer.ReadAvailable(); })) << "the newcomer is closed";

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(later.Connect(port_));
  ASSERT_TRUE(PumpUntil([&] { return accepts_.back().result == kAccept; }));
  EXPECT_EQ(accepts_.back().handle, 1);
  EXPECT_EQ(kit_->ClientCount(), 1);
}

TEST_F(KitEndToEnd, FloodingClientDoesNotStarveAnother) {
  Peer flood, quiet;
  ASSERT_EQ(Connect(flood), 1);
  ASSERT_EQ(Connect(quiet), 2);
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; text.size() < 8 * 1024 * 1024; ++i) {
    expected.push_back("flood line " + std::to_string(i));
    text += expected.back() + "\r\n";
  }
  // Fill every buffer between the flooding peer and the kit, then the quiet
  // client speaks.
  std::string_view rest(text);
  for (size_t n; (n = flood.WriteSome(rest)) > 0;) rest.remove_prefix(n);
  size_t written_before_ping = text.size() - rest.size();
  quiet.WriteAll("ping\n");
  size_t flood_lines_at_ping = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        rest.remove_prefix(flood.WriteSome(rest));
        if (flood_lines_at_ping == 0 && !lines_[2].empty()) {
          flood_lines_at_ping = std::max<size_t>(lines_[1].size(), 1);
        }
        return rest.empty() && !lines_[1].empty() && lines_[1].back() == expected.back();
      },
      60000));
  EXPECT_EQ(lines_[2], std::vector<std::string>{"ping"});
  // A CR LF that the kit's reads happen to split (the socket drained between
  // the two) gives an empty line by the framing rule; the rest is the flood.
  std::vector<std::string> flood_lines;
  for (std::string& line : lines_[1]) {
    if (!line.empty()) flood_lines.push_back(std::move(line));
  }
  EXPECT_EQ(flood_lines, expected) << "nothing of the flood lost or reordered";
  // The ping was served while most of what was already waiting was still unread.
  size_t waiting_lines = written_before_ping / (text.size() / expected.size());
  EXPECT_LT(flood_lines_at_ping, waiting_lines / 2);
  EXPECT_LE(largest_input_, kit::kMaxReadPerEvent + 1 + 64) << "a portion and a part line";
}

TEST_F(KitEndToEnd, OverlongLineDropsTheClientWithBoundedMemory) {
  Peer peer;
  ASSERT_EQ(Connect(peer), 1);
  std::string text = "first\r\n" + std::string(4 * kit::kMaxLineLength, 'x');
  std::string_view rest(text);
  ASSERT_TRUE(PumpUntil([&] {
    rest.remove_prefix(peer.WriteSome(rest));
    return Gone(1);
  }));
  EXPECT_EQ(lines_[1], std::vector<std::string>{"first"});
  EXPECT_EQ(events_[1].back().result & 4, 4);
  EXPECT_LE(largest_input_, kit::kMaxLineLength + kit::kReceiveChunk);
  ASSERT_TRUE(PumpUntil([&] { return !peer.ReadAvailable(); })) << "the peer sees the end";
  EXPECT_EQ(kit_->ClientCount(), 0);
}

// Fed from outside the loop, or from inside its dispatch (where the socket
// layer holds output back until the round ends), a client that stops
// reading is dropped once the kit's queue passes its limit, and what piled
// up on the way is bounded: the kit's queue, the socket layer's buffer and
// the system's buffers for the connection.
TEST_F(KitEndToEnd, ClientThatStopsReadingIsDropped) {
  constexpr win::UINT kFeed = win::WM_USER + 77;
  for (bool in_dispatch : {false, true}) {
    SCOPED_TRACE(in_dispatch ? "fed inside a dispatch" : "fed from outside the loop");
    Peer peer(4096);
    const int32_t handle = Connect(peer);
    ASSERT_GT(handle, 0);
    WaitForSendPath(handle);
    const std::u16string line(1000, u'z');
    size_t largest_queue = 0;
    size_t accepted = 0;
    bool refused = false;
    auto feed = [&] {
      for (int i = 0; i < 64 && !refused; ++i) {
        refused = !kit_->SendData(handle, line);
        if (!refused) accepted += line.size() + 2;
        largest_queue = std::max(largest_queue, KitPeer().PendingOutput(handle));
      }
    };
    win::HandlerId feeder =
        win::AddMessageHandler(window_, [&](win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) {
          if (msg != kFeed) return false;
          feed();
          return true;
        });
    while (!refused) {
      if (in_dispatch) {
        win::PostMessage(window_, kFeed, 0, 0);
      } else {
        feed();
      }
      win::PumpMessages(0);
      ASSERT_LT(accepted, 100u << 20) << "never dropped";
    }
    win::RemoveMessageHandler(window_, feeder);
    EXPECT_TRUE(KitPeer().IsDropped(handle));
    EXPECT_LE(largest_queue, kit::kMaxOutputQueue);
    EXPECT_EQ(KitPeer().PendingOutput(handle), 0u);
    EXPECT_LE(accepted, kit::kMaxOutputQueue + winsock::detail::SendBuffer::kBound +
                            SystemBufferLimit(peer.ReceiveBuffer()));
    ASSERT_TRUE(PumpUntil([&] { return Gone(handle); }));
    EXPECT_EQ(events_[handle].back().result, 4);
    ASSERT_TRUE(PumpUntil([&] { return !peer.ReadAvailable(); })) << "the peer sees the end";
    gone_.clear();
  }
}

TEST_F(KitEndToEnd, IdleClientTimesOutOnTheLoopClock) {
  Peer peer;
  ASSERT_EQ(Connect(peer), 1);
  for (int i = 1; i <= kit::kSlotCount; ++i) kit_->SetTimeout(1, i, 3600);
  int32_t mask = -1;
  EXPECT_EQ(kit_->CheckTimeouts(0, mask), 0);
  win::AdvanceTickCountForTesting(301000);
  EXPECT_EQ(kit_->CheckTimeouts(0, mask), 1);
  EXPECT_EQ(mask, 1);
  kit_->CloseClient(1);
  ASSERT_TRUE(PumpUntil([&] { return !peer.ReadAvailable(); }));
}

}  // namespace
