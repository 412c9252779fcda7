// Asynchronous select on real loopback connections: one message per event,
// re-enabled by the platform's calls; FD_CLOSE once and after the data;
// accept, inheritance, cancelling; and a loop that never spins, even when
// accept runs out of descriptors.
#include <sys/resource.h>

#include <string>

#include "platform/sockets/async_select.h"
#include "socket_fixture.h"

namespace sockets_test {
namespace {

using namespace winsock;

// A loop that only wakes for its 60 ms deadline, or for the few messages a
// test expects, pumps a handful of times in that stretch; a spinning one
// thousands.
constexpr int kIdlePumps = 6;

using AsyncSelect = SocketTest;

TEST_F(AsyncSelect, ReadIsPostedOnceUntilRecv) {
  Pair p = Connect();
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
  EXPECT_LE(Settle(), kIdlePumps);
  ASSERT_EQ(events_.size(), 1u);  // a connected socket starts with FD_WRITE alone
  EXPECT_EQ(events_[0].msg, kSocketMessage);
  EXPECT_EQ(events_[0].error, 0);

  ASSERT_EQ(write(p.peer, "abc", 3), 3);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 1));
  ASSERT_EQ(write(p.peer, "def", 3), 3);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_READ), 1);  // more data, but no recv yet

  char buf[16];
  ASSERT_EQ(winsock::recv(p.s, buf, 2, 0), 2);  // leaves data behind
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 2));
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_READ), 2);

  EXPECT_EQ(Drain(p.s), "cdef");
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_READ), 2);

  ASSERT_EQ(write(p.peer, "g", 1), 1);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 3));
  EXPECT_EQ(Count(p.s, FD_WRITE), 1);
  EXPECT_EQ(Count(p.s, FD_CLOSE), 0);
}

TEST_F(AsyncSelect, WriteIsPostedAgainOnlyAfterWouldBlockAndSpace) {
  Pair p = Connect(true, [](SOCKET s) {
    int size = 4096;
    winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof size);
  });
  int size = 4096;
  ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));

  // Sends that the socket takes do not post FD_WRITE.
  ASSERT_EQ(winsock::send(p.s, "hello", 5, 0), 5);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_WRITE), 1);

  // Fill until the socket refuses. While the peer does not read, loopback
  // may still move what was queued into the peer's receive buffer and free
  // space once or twice: each refusal brings at most one FD_WRITE, and the
  // rounds end when both buffers are full and nothing comes.
  std::string chunk(1024, 'x');
  size_t sent = 5;
  int refusals = 0;
  for (bool full = false; !full;) {
    for (;;) {
      int n = winsock::send(p.s, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n == SOCKET_ERROR) break;
      sent += static_cast<size_t>(n);
      ASSERT_LT(sent, 64u << 20) << "send never refused";
    }
    ASSERT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);
    ++refusals;
    int before = Count(p.s, FD_WRITE);
    EXPECT_LE(Settle(), kIdlePumps);
    full = Count(p.s, FD_WRITE) == before;
    ASSERT_LE(Count(p.s, FD_WRITE), before + 1);
    ASSERT_LT(refusals, 50);
  }
  EXPECT_EQ(Count(p.s, FD_WRITE),
            refusals);  // the first at start, then one per refusal but the last

  size_t received = 0;
  char buf[65536];
  while (received < sent) {
    ssize_t n = read(p.peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    received += static_cast<size_t>(n);
  }
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, refusals + 1));
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_WRITE), refusals + 1);
}

TEST_F(AsyncSelect, CloseComesOnceAfterTheDataBeforeIt) {
  Pair p = Connect();
  ASSERT_EQ(write(p.peer, "hello", 5), 5);
  ::close(p.peer);
  Forget(p.peer);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 1));
  EXPECT_LE(Settle(), kIdlePumps);  // the peer is gone, yet nothing fires while data waits
  EXPECT_EQ(Count(p.s, FD_CLOSE), 0);

  EXPECT_EQ(Drain(p.s), "hello");
  ASSERT_TRUE(PumpUntilCount(p.s, FD_CLOSE, 1));
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_CLOSE), 1);
  EXPECT_EQ(Last(p.s, FD_CLOSE)->error, 0);
  EXPECT_EQ(events_.back().event, FD_CLOSE);
  EXPECT_EQ(Count(p.s, FD_READ), 1);
}

TEST_F(AsyncSelect, ResetPostsCloseWithConnReset) {
  struct Case {
    const char* name;
    bool data_first;  // FD_READ waits for recv when the reset comes
  } cases[] = {{"idle", false}, {"read pending", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Pair p = Connect();
    ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
    if (c.data_first) {
      ASSERT_EQ(write(p.peer, "x", 1), 1);
      ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 1));
    }
    RawReset(p.peer);
    Forget(p.peer);
    if (c.data_first) {
      EXPECT_LE(Settle(), kIdlePumps);
      EXPECT_EQ(Count(p.s, FD_CLOSE), 0);
      Drain(p.s);
    }
    ASSERT_TRUE(PumpUntilCount(p.s, FD_CLOSE, 1));
    EXPECT_EQ(Last(p.s, FD_CLOSE)->error, WSAECONNRESET);
    EXPECT_LE(Settle(), kIdlePumps);
    EXPECT_EQ(Count(p.s, FD_CLOSE), 1);
    winsock::closesocket(p.s);
  }
}

TEST_F(AsyncSelect, LocalShutdownPostsCloseOnceWhateverIsUnread) {
  Pair p = Connect();
  ASSERT_EQ(write(p.peer, "unread", 6), 6);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 1));

  linger abort{1, 0};
  ASSERT_EQ(winsock::setsockopt(p.s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort),
                                sizeof abort),
            0);
  ASSERT_EQ(winsock::shutdown(p.s, SD_BOTH), 0);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_CLOSE, 1));
  EXPECT_EQ(Last(p.s, FD_CLOSE)->error, WSAECONNABORTED);
  char buf[16];
  EXPECT_EQ(winsock::recv(p.s, buf, sizeof buf, 0), 0);
  uint32_t waiting = 1;
  EXPECT_EQ(winsock::ioctlsocket(p.s, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);

  ::close(p.peer);  // the peer's own close brings no second FD_CLOSE
  Forget(p.peer);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_CLOSE), 1);
  EXPECT_EQ(winsock::closesocket(p.s), 0);
}

TEST_F(AsyncSelect, ShutdownOfTheReceiveSideAloneAlsoEndsIt) {
  Pair p = Connect();
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
  ASSERT_EQ(winsock::shutdown(p.s, SD_RECEIVE), 0);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_CLOSE, 1));
  EXPECT_EQ(Last(p.s, FD_CLOSE)->error, WSAECONNABORTED);
  EXPECT_EQ(winsock::send(p.s, "still", 5, 0), 5);  // the send side stays open
  char buf[8];
  EXPECT_EQ(read(p.peer, buf, sizeof buf), 5);
  ASSERT_EQ(winsock::shutdown(p.s, SD_SEND), 0);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_CLOSE), 1);
}

TEST_F(AsyncSelect, AcceptIsPostedOnceUntilAcceptAndInheritsTheSelection) {
  uint16_t port;
  SOCKET listener = Listen(&port);
  constexpr long kAll = FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE;
  ASSERT_EQ(winsock::WSAAsyncSelect(listener, window(), kSocketMessage, kAll), 0);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_TRUE(events_.empty());

  int first = Raw(RawConnect(port));
  Raw(RawConnect(port));
  ASSERT_TRUE(PumpUntilCount(listener, FD_ACCEPT, 1));
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(listener, FD_ACCEPT), 1);

  SOCKET a = winsock::accept(listener, nullptr, nullptr);
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_TRUE(PumpUntilCount(listener, FD_ACCEPT, 2));  // the second one still waits
  SOCKET b = winsock::accept(listener, nullptr, nullptr);
  ASSERT_NE(b, INVALID_SOCKET);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(listener, FD_ACCEPT), 2);
  EXPECT_EQ(winsock::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);

  // The accepted sockets took the listener's selection: non-blocking, FD_WRITE
  // once, FD_READ when data comes, on the listener's message.
  EXPECT_EQ(Count(a, FD_WRITE), 1);
  EXPECT_EQ(Count(b, FD_WRITE), 1);
  char buf[4];
  EXPECT_EQ(winsock::recv(a, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(write(first, "hi", 2), 2);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return Count(a, FD_READ) + Count(b, FD_READ) == 1; }));
  SOCKET reader = Count(a, FD_READ) ? a : b;
  EXPECT_EQ(Last(reader, FD_READ)->msg, kSocketMessage);

  Raw(RawConnect(port));
  ASSERT_TRUE(PumpUntilCount(listener, FD_ACCEPT, 3));
}

TEST_F(AsyncSelect, ReselectingStartsTheEventsAfresh) {
  Pair p = Connect(false);
  ASSERT_EQ(write(p.peer, "data", 4), 4);
  ASSERT_EQ(winsock::WSAAsyncSelect(p.s, window(), kSocketMessage, FD_READ | FD_WRITE | FD_CLOSE),
            0);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 1));
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));

  constexpr win::UINT kOther = kSocketMessage + 1;
  ASSERT_EQ(winsock::WSAAsyncSelect(p.s, window(), kOther, FD_READ | FD_WRITE | FD_CLOSE), 0);
  ASSERT_TRUE(testsupport::PumpUntil(
      [&] { return Count(p.s, FD_READ) == 2 && Count(p.s, FD_WRITE) == 2; }));
  EXPECT_EQ(Last(p.s, FD_READ)->msg, kOther);
  EXPECT_EQ(Last(p.s, FD_WRITE)->msg, kOther);

  EXPECT_EQ(winsock::WSAAsyncSelect(p.s, window(), kOther, 0x4000), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(winsock::WSAAsyncSelect(p.s, 0, kOther, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEINVAL);
}

TEST_F(AsyncSelect, CancelledAndClosedSocketsPostNothing) {
  Pair cancelled = Connect();
  Pair closed = Connect();
  ASSERT_TRUE(PumpUntilCount(cancelled.s, FD_WRITE, 1));
  ASSERT_TRUE(PumpUntilCount(closed.s, FD_WRITE, 1));
  events_.clear();

  ASSERT_EQ(winsock::WSAAsyncSelect(cancelled.s, window(), kSocketMessage, 0), 0);
  ASSERT_EQ(winsock::closesocket(closed.s), 0);
  ASSERT_EQ(write(cancelled.peer, "x", 1), 1);
  ::close(cancelled.peer);
  Forget(cancelled.peer);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_TRUE(events_.empty());

  char buf[4];  // still non-blocking, and the data is there
  EXPECT_EQ(winsock::recv(cancelled.s, buf, sizeof buf, 0), 1);
  EXPECT_EQ(winsock::recv(cancelled.s, buf, sizeof buf, 0), 0);
  char c;
  EXPECT_EQ(read(closed.peer, &c, 1), 0);  // the close reached the peer
}

TEST_F(AsyncSelect, ConnectReportsItsOutcome) {
  uint16_t port;
  SOCKET listener = Listen(&port);
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(winsock::WSAAsyncSelect(c, window(), kSocketMessage, FD_CONNECT | FD_WRITE | FD_READ),
            0);
  sockaddr_in a = Loopback(port);
  int r = winsock::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);
  }
  ASSERT_TRUE(PumpUntilCount(c, FD_WRITE, 1));
  EXPECT_EQ(Count(c, FD_CONNECT), 1);
  EXPECT_EQ(Last(c, FD_CONNECT)->error, 0);

  winsock::closesocket(listener);
  SOCKET refused = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(winsock::WSAAsyncSelect(refused, window(), kSocketMessage, FD_CONNECT | FD_WRITE), 0);
  r = winsock::connect(refused, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == SOCKET_ERROR && winsock::WSAGetLastError() == WSAEWOULDBLOCK) {
    ASSERT_TRUE(PumpUntilCount(refused, FD_CONNECT, 1));
    EXPECT_EQ(Last(refused, FD_CONNECT)->error, WSAECONNREFUSED);
  } else {
    EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNREFUSED);
  }
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(refused, FD_WRITE), 0);
}

// Accept under descriptor exhaustion: the waiting connection cannot be
// taken, and FD_ACCEPT must not be posted on every pump meanwhile.
class AcceptOutOfDescriptors : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
  }
  void TearDown() override {
    for (int fd : fillers_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
    SocketTest::TearDown();
  }
  void Exhaust() {
    int probe = dup(0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe) + 32;
    ::close(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(0)) >= 0;) fillers_.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  }
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }
  // A listener whose FD_ACCEPT handler accepts, counting the failures and
  // keeping their errors, after one accept while descriptors are there: a
  // sanitizer's type check needs a descriptor for each type it has not seen
  // yet, and exhaustion must starve the accept, not the check.
  void ListenAfterOneAccept() {
    listener_ = Listen(&port_);
    win::AddMessageHandler(window(), [this](win::HWND, win::UINT, win::WPARAM wp, win::LPARAM lp) {
      if (wp == listener_ && (lp & FD_ACCEPT)) {
        SOCKET s = winsock::accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
          errors_.push_back(winsock::WSAGetLastError());
          ++failures_;
        } else {
          accepted_ = s;
        }
      }
      return false;
    });
    ASSERT_EQ(winsock::WSAAsyncSelect(listener_, window(), kSocketMessage, FD_ACCEPT), 0);
    Raw(RawConnect(port_));
    ASSERT_TRUE(testsupport::PumpUntil([&] { return accepted_ != INVALID_SOCKET; }));
    winsock::closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
  }
  // A connection completes in the backlog, waiting for accept, and the
  // descriptors run out.
  void ConnectionWaitsOutOfDescriptors() {
    Raw(RawConnect(port_));
    Exhaust();
  }

  rlimit saved_{};
  std::vector<int> fillers_;
  uint16_t port_ = 0;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET accepted_ = INVALID_SOCKET;
  int failures_ = 0;
  std::vector<int> errors_;  // of the failed accepts
};

// The back-off's timer belongs to the listener: closing the listener while
// it waits stops the timer, and nothing runs for the closed handle.
TEST_F(AcceptOutOfDescriptors, AListenerClosedInItsBackOffLeavesNoTimer) {
  ASSERT_NO_FATAL_FAILURE(ListenAfterOneAccept());
  ASSERT_EQ(win::MillisecondsToNextTimer(), -1);
  ASSERT_NO_FATAL_FAILURE(ConnectionWaitsOutOfDescriptors());
  ASSERT_TRUE(testsupport::PumpUntil([&] { return failures_ >= 1; }));
  EXPECT_GE(win::MillisecondsToNextTimer(), 0) << "in its back-off";
  ASSERT_EQ(winsock::closesocket(listener_), 0);
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
  Release();
  win::AdvanceTickCountForTesting(detail::kAcceptBackoffMs);
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(failures_, 1);
}

TEST_F(AcceptOutOfDescriptors, DoesNotSpinAndAcceptsOnceDescriptorsReturn) {
  ASSERT_NO_FATAL_FAILURE(ListenAfterOneAccept());
  ASSERT_NO_FATAL_FAILURE(ConnectionWaitsOutOfDescriptors());

  constexpr int kStretchMs = 600;
  int pumps = testsupport::PumpFor(kStretchMs);
  EXPECT_GE(failures_, 1);
  EXPECT_LE(failures_, kStretchMs / static_cast<int>(detail::kAcceptBackoffMs) + 2);
  EXPECT_LE(pumps, 2 * failures_ + kIdlePumps);
  for (int error : errors_) EXPECT_EQ(error, WSAEMFILE);

  Release();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return accepted_ != INVALID_SOCKET; }));
}

}  // namespace
}  // namespace sockets_test
