// The socket calls: startup counting, handles that are not descriptors,
// error numbers, options and ioctls, and send without SIGPIPE.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <set>

#include "socket_fixture.h"

namespace sockets_test {
namespace {

using namespace winsock;

// A plain TEST instead of the fixture, because SocketTest::SetUp would already have started the
// layer. It needs a startup count of zero, so a test that leaves a startup unbalanced in the same
// process would break it.
TEST(SocketStartup, CallsBeforeStartupFail) {
  EXPECT_EQ(winsock::socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(winsock::WSAGetLastError(), WSANOTINITIALISED);
  // Cleared so that the next check passes only if closesocket sets the number itself.
  winsock::WSASetLastError(0);
  EXPECT_EQ(winsock::closesocket(0x100), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(winsock::WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSANOTINITIALISED);
}

TEST(SocketStartup, VersionCheck) {
  struct Case {
    uint16_t requested;
    int result;
  } cases[] = {{0x0000, WSAVERNOTSUPPORTED},
               {0x0001, WSAVERNOTSUPPORTED},
               {0x0101, 0},
               {0x0201, 0},
               {0x0002, 0},
               {0x0202, 0}};
  for (const auto& c : cases) {
    WSADATA data;
    // The filler makes a field that was not written show up: wVersion would read 0x5555. The
    // checks below run for refused versions too, so the structure must be filled in even when
    // startup fails.
    std::memset(&data, 0x55, sizeof data);
    EXPECT_EQ(winsock::WSAStartup(c.requested, &data), c.result) << std::hex << c.requested;
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    EXPECT_GT(std::strlen(data.szDescription), 0u);
    EXPECT_LT(std::strlen(data.szDescription), sizeof data.szDescription);
    EXPECT_STREQ(data.szSystemStatus, "Running");
    EXPECT_GT(data.iMaxSockets, 0);
    // A refused startup does not count, so only a successful one is paired with a cleanup. The
    // final check relies on this balance.
    if (c.result == 0) {
      EXPECT_EQ(winsock::WSACleanup(), 0);
    }
  }
  EXPECT_EQ(winsock::WSAStartup(0x0101, nullptr), WSAEFAULT);
  EXPECT_EQ(winsock::WSACleanup(), SOCKET_ERROR);  // nothing above left the layer started
}

TEST(SocketStartup, LastCleanupClosesEverySocket) {
  WSADATA data;
  // Taken before the first startup, so the later before + 2 also shows that the layer keeps no
  // descriptor beyond one for each socket.
  int before = OpenDescriptors();
  ASSERT_EQ(winsock::WSAStartup(0x0101, &data), 0);
  ASSERT_EQ(winsock::WSAStartup(0x0202, &data), 0);
  SOCKET a = winsock::socket(AF_INET, SOCK_STREAM, 0);
  SOCKET b = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_NE(b, INVALID_SOCKET);
  EXPECT_EQ(OpenDescriptors(), before + 2);

  EXPECT_EQ(winsock::WSACleanup(), 0);  // one startup still counts
  uint32_t waiting = 7;
  // FIONREAD serves as a probe: it succeeds only while the handle is live, and takes no data from
  // the socket.
  EXPECT_EQ(winsock::ioctlsocket(a, FIONREAD, &waiting), 0);
  EXPECT_EQ(OpenDescriptors(), before + 2);

  EXPECT_EQ(winsock::WSACleanup(), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(winsock::ioctlsocket(a, FIONREAD, &waiting), SOCKET_ERROR);
  // WSANOTINITIALISED and not WSAENOTSOCK: with the layer stopped, that answer wins over the state
  // of the handle.
  EXPECT_EQ(winsock::WSAGetLastError(), WSANOTINITIALISED);

  // Starting again must not revive old handles. The same stale handle now gives WSAENOTSOCK, and a
  // new socket gets a different number, so a caller still holding a or b cannot reach it by
  // mistake.
  ASSERT_EQ(winsock::WSAStartup(0x0101, &data), 0);
  EXPECT_EQ(winsock::closesocket(a), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(winsock::WSACleanup(), 0);
}

using SocketCalls = SocketTest;

TEST_F(SocketCalls, HandlesThatAreNotOpenSocketsTouchNoDescriptor) {
  // A pipe stands for a stranger's descriptor, and fd 0 for stdin: a handle
  // equal to either number must reach neither.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Registered with the fixture, so TearDown closes both ends even if an assertion stops the test
  // early.
  Raw(fds[0]);
  Raw(fds[1]);
  // open returns the lowest free number, so if stdin is closed this gives exactly 0. Without it,
  // the check after the loop that fd 0 is still open could fail for no fault of the layer.
  if (fcntl(0, F_GETFD) < 0) {
    ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
  }
  SOCKET closed = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(winsock::closesocket(closed), 0);

  for (SOCKET h : {SOCKET{0}, SOCKET{-1}, SOCKET{fds[0]}, SOCKET{fds[1]}, closed, INT32_MAX}) {
    SCOPED_TRACE(h);
    char buf[4] = "abc";
    uint32_t arg = 1;
    int len = 4;
    sockaddr_in a = Loopback(0);
    int alen = sizeof a;
    winsock::WSASetLastError(0);
    EXPECT_EQ(winsock::send(h, buf, 3, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
    winsock::WSASetLastError(0);
    EXPECT_EQ(winsock::recv(h, buf, 3, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
    winsock::WSASetLastError(0);
    EXPECT_EQ(winsock::closesocket(h), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(winsock::shutdown(h, SD_BOTH), SOCKET_ERROR);
    EXPECT_EQ(winsock::ioctlsocket(h, FIONBIO, &arg), SOCKET_ERROR);
    EXPECT_EQ(winsock::setsockopt(h, SOL_SOCKET, SO_RCVBUF, buf, 4), SOCKET_ERROR);
    EXPECT_EQ(winsock::getsockopt(h, SOL_SOCKET, SO_RCVBUF, buf, &len), SOCKET_ERROR);
    EXPECT_EQ(winsock::getsockname(h, reinterpret_cast<sockaddr*>(&a), &alen), SOCKET_ERROR);
    EXPECT_EQ(winsock::bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(winsock::listen(h, 1), SOCKET_ERROR);
    EXPECT_EQ(winsock::accept(h, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(winsock::WSAAsyncSelect(h, window(), kSocketMessage, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
  }
  EXPECT_GE(fcntl(0, F_GETFD), 0);
  EXPECT_GE(fcntl(fds[0], F_GETFD), 0);
  EXPECT_GE(fcntl(fds[1], F_GETFD), 0);
  char c;
  // Non-blocking, or the read would hang: the pipe is empty and its write end is still open. Had a
  // send above reached fds[1], the read would return 1 instead of -1.
  int flags = fcntl(fds[0], F_GETFL);
  fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  EXPECT_EQ(read(fds[0], &c, 1), -1);  // nothing was written into the pipe
}

// The kernel hands out the lowest free descriptor, so a handle that was just the descriptor would
// repeat on the second round. insert().second turns false at the first repeat.
TEST_F(SocketCalls, HandlesAreNotReusedSoonAfterClosing) {
  std::set<SOCKET> seen;
  for (int i = 0; i < 1000; ++i) {
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(s, 0);
    ASSERT_TRUE(seen.insert(s).second) << s;
    ASSERT_EQ(winsock::closesocket(s), 0);
  }
}

TEST_F(SocketCalls, ErrnoBecomesTheWsaNumber) {
  uint16_t port;
  SOCKET listener = Listen(&port);
  sockaddr_in a = Loopback(port);

  SOCKET dup = winsock::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(winsock::bind(dup, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEADDRINUSE);

  // Closed before the connect, so nothing listens on the port any more and loopback refuses at
  // once.
  winsock::closesocket(listener);
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(winsock::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNREFUSED);

  EXPECT_EQ(winsock::socket(12345, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEAFNOSUPPORT);

  char buf[8];
  EXPECT_EQ(winsock::recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTCONN);
  // A negative length is reported as a bad argument, and does not turn into a huge unsigned size.
  EXPECT_EQ(winsock::recv(c, buf, -1, 0), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(winsock::recv(c, buf, sizeof buf, 0x100), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEOPNOTSUPP);
  // 3 is one past SD_BOTH. c is not connected either, so WSAEINVAL rather than WSAENOTCONN shows
  // that the argument is judged first.
  EXPECT_EQ(winsock::shutdown(c, 3), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEINVAL);

  winsock::WSASetLastError(WSAEINTR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEINTR);
}

TEST_F(SocketCalls, DataCrossesBothWaysAndAddressesMatch) {
  uint16_t port;
  SOCKET listener = Listen(&port);
  SOCKET client = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  // One thread can do both ends: the kernel completes the connection into the listen backlog, so
  // connect returns before accept is called.
  ASSERT_EQ(winsock::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in from{};
  int from_len = sizeof from;
  SOCKET server = winsock::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(from_len, static_cast<int>(sizeof from));

  sockaddr_in local{}, peer{};
  int len = sizeof local;
  ASSERT_EQ(winsock::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
  len = sizeof peer;
  ASSERT_EQ(winsock::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // One port seen from three places: the client's own address, the peer of the accepted socket,
  // and the address accept filled in.
  EXPECT_EQ(local.sin_port, peer.sin_port);
  EXPECT_EQ(from.sin_port, peer.sin_port);

  EXPECT_EQ(winsock::send(client, "ping", 4, 0), 4);
  char buf[16];
  EXPECT_EQ(winsock::recv(server, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(winsock::send(server, "pong!", 5, 0), 5);
  uint32_t waiting = 0;
  // TCP may deliver in pieces, so wait until all 5 bytes are there; the single recv below can then
  // expect the whole message.
  ASSERT_TRUE(testsupport::PumpUntil(
      [&] { return winsock::ioctlsocket(client, FIONREAD, &waiting) == 0 && waiting == 5; }));
  // The peek leaves its 2 bytes queued, so the next recv still returns 5 and not 3.
  EXPECT_EQ(winsock::recv(client, buf, 2, MSG_PEEK), 2);
  EXPECT_EQ(winsock::recv(client, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");

  ASSERT_EQ(winsock::shutdown(client, SD_SEND), 0);
  EXPECT_EQ(winsock::send(client, "more", 4, 0), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAESHUTDOWN);
  // 0 is the orderly end of the stream: "ping" was already read, and the refused "more" never left
  // the client.
  EXPECT_EQ(winsock::recv(server, buf, sizeof buf, 0), 0);
}

TEST_F(SocketCalls, NewSocketsBlockUntilMadeNonBlocking) {
  // Connected without asynchronous select, so the socket is still in the mode it was accepted in.
  Pair p = Connect(false);
  timeval tv{0, 100 * 1000};
  ASSERT_EQ(
      winsock::setsockopt(p.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&tv), sizeof tv),
      0);
  char buf[4];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(winsock::recv(p.s, buf, sizeof buf, 0),
            SOCKET_ERROR);  // waited for the receive time-out
  // The time-out is 100 ms; 80 leaves slack for timer rounding. Both reads fail with the same
  // number, so only the elapsed time tells the blocking read from the non-blocking one below.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);

  uint32_t on = 1;
  ASSERT_EQ(winsock::ioctlsocket(p.s, FIONBIO, &on), 0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(winsock::recv(p.s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEWOULDBLOCK);

  // Under asynchronous select it cannot be made blocking again.
  ASSERT_EQ(winsock::WSAAsyncSelect(p.s, window(), kSocketMessage, FD_READ), 0);
  uint32_t off = 0;
  EXPECT_EQ(winsock::ioctlsocket(p.s, FIONBIO, &off), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(winsock::ioctlsocket(p.s, 0x1234, &off), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(winsock::ioctlsocket(p.s, FIONREAD, nullptr), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEFAULT);
}

TEST_F(SocketCalls, SocketOptionsPassThrough) {
  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  int value = 16384;
  ASSERT_EQ(
      winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&value), sizeof value),
      0);
  int got = 0, len = sizeof got;
  ASSERT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&got), &len), 0);
  // At least, not equal: Linux doubles the requested size for its own bookkeeping, so 16384
  // typically reads back as 32768.
  EXPECT_GE(got, value);
  EXPECT_EQ(len, static_cast<int>(sizeof got));

  int on = 1;
  ASSERT_EQ(
      winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof on), 0);
  // getsockopt writes the length back, so it is set afresh before each call.
  len = sizeof got;
  ASSERT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&got), &len),
            0);
  EXPECT_NE(got, 0);

  linger l{1, 0}, l_got{};
  ASSERT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), sizeof l),
            0);
  len = sizeof l_got;
  ASSERT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l_got), &len),
            0);
  EXPECT_EQ(l_got.l_onoff, 1);
  EXPECT_EQ(l_got.l_linger, 0);

  EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, nullptr, 4), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(winsock::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&got), nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAEFAULT);
  // Value and length are valid here, so the unknown option name is the only thing left to refuse.
  EXPECT_EQ(winsock::setsockopt(s, SOL_SOCKET, 9999, reinterpret_cast<char*>(&on), sizeof on),
            SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAENOPROTOOPT);
}

TEST_F(SocketCalls, SendToAClosedPeerFailsWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
  Pair p = Connect(false);
  RawReset(p.peer);
  // RawReset has already closed the descriptor. Without Forget, TearDown would close that number
  // again, and by then it might belong to something else.
  Forget(p.peer);
  int result = 0;
  // The reset may arrive a moment later, and a send before that can still succeed, so this tries
  // up to 100 times with 1 ms pauses.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    result = winsock::send(p.s, "data", 4, 0);
    if (result != SOCKET_ERROR) usleep(1000);
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(winsock::send(p.s, "data", 4, 0), SOCKET_ERROR);  // EPIPE now: still no signal
  // The kernel reports a reset once and EPIPE afterwards. EPIPE also follows the socket's own
  // SD_SEND, which must give WSAESHUTDOWN, so the number depends on which side ended the stream.
  EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
}

}  // namespace
}  // namespace sockets_test
