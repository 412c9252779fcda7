// The telnet mode at the socket calls: connections accepted on a listener
// in telnet mode read what the peer typed and answer its requests, send
// doubles 0xFF and counts in the caller's bytes however short the system's
// sends are, and a stream past the decoder's bounds ends the connection
// the way the caller's usual close path expects. Other sockets pass every
// byte as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/sockets/telnet_codec.h"
#include "tests/sockets/socket_fixture.h"

namespace {

using namespace std::string_literals;
using sockets_test::SocketTest;
using winsock::SOCKET;

class TelnetMode : public SocketTest {
 protected:
  // A connection accepted on a listener whose telnet mode is `telnet`,
  // under asynchronous select; `before_select` runs on it first.
  template <typename F>
  Pair Accept(bool telnet, F before_select) {
    uint16_t port;
    SOCKET listener = Listen(&port);
    EXPECT_EQ(winsock::SetTelnetMode(listener, telnet), 0);
    int peer = Raw(sockets_test::RawConnect(port));
    SOCKET s = winsock::accept(listener, nullptr, nullptr);
    EXPECT_NE(s, winsock::INVALID_SOCKET);
    winsock::closesocket(listener);
    before_select(s);
    EXPECT_EQ(winsock::WSAAsyncSelect(s, window(), sockets_test::kSocketMessage,
                                      winsock::FD_READ | winsock::FD_WRITE | winsock::FD_CLOSE),
              0);
    return {s, peer};
  }
  Pair Accept(bool telnet = true) {
    return Accept(telnet, [](SOCKET) {});
  }

  // What the layer reads of `sent` once it has all arrived.
  std::string ReadAll(SOCKET s, size_t at_least) {
    std::string all;
    testsupport::PumpUntil([&] {
      all += Drain(s);
      return all.size() >= at_least;
    });
    return all;
  }

  static void PeerSend(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
};

TEST_F(TelnetMode, ReadsWhatWasTypedAndRefusesRequests) {
  Pair c = Accept();
  PeerSend(c.peer, "\xff\xfd\x01hi\xff\xff\r\0x\xff\xf4\r\n\xff\xfb\x1f"s);
  EXPECT_EQ(ReadAll(c.s, 7), "hi\xff\rx\r\n");
  EXPECT_EQ(PeerWaitFor(c.peer, 6), "\xff\xfc\x01\xff\xfe\x1f");
}

TEST_F(TelnetMode, OffPassesEveryByte) {
  Pair c = Accept(false);
  const std::string wire = "\xff\xfd\x01hi\xff\xff\r\0x\r\n"s;
  PeerSend(c.peer, wire);
  EXPECT_EQ(ReadAll(c.s, wire.size()), wire);
  ASSERT_EQ(winsock::send(c.s, "\xff", 1, 0), 1);
  EXPECT_EQ(PeerWaitFor(c.peer, 1, 200), "\xff");
}

// Commands alone are no end of the stream: recv says it would block, and
// the text after them comes with the next read event.
TEST_F(TelnetMode, CommandsAloneAreNoEndOfStream) {
  Pair c = Accept();
  PeerSend(c.peer, "\xff\xf1\xff\xf1\xff\xfe\x01");
  const int before = Count(c.s, winsock::FD_READ);
  ASSERT_TRUE(PumpUntilCount(c.s, winsock::FD_READ, before + 1));
  char buf[16];
  EXPECT_EQ(winsock::recv(c.s, buf, sizeof buf, 0), winsock::SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
  PeerSend(c.peer, "a");
  EXPECT_EQ(ReadAll(c.s, 1), "a");
  EXPECT_EQ(Count(c.s, winsock::FD_CLOSE), 0);
}

TEST_F(TelnetMode, PeekAndOutOfBandHaveNoDecodedForm) {
  Pair c = Accept();
  PeerSend(c.peer, "abc");
  Settle();
  char buf[8];
  for (int flags : {2 /* MSG_PEEK */, 1 /* MSG_OOB */}) {
    EXPECT_EQ(winsock::recv(c.s, buf, sizeof buf, flags), winsock::SOCKET_ERROR) << flags;
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEOPNOTSUPP) << flags;
  }
  EXPECT_EQ(ReadAll(c.s, 3), "abc");
}

TEST_F(TelnetMode, OnlyAListenerTakesTheMode) {
  Pair c = Accept(false);
  EXPECT_EQ(winsock::SetTelnetMode(c.s, true), winsock::SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAEINVAL);
  EXPECT_EQ(winsock::SetTelnetMode(0x7FFFFFF0, true), winsock::SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSAENOTSOCK);
}

TEST_F(TelnetMode, SendDoubles0xFF) {
  Pair c = Accept();
  ASSERT_TRUE(PumpUntilCount(c.s, winsock::FD_WRITE, 1));
  EXPECT_EQ(winsock::send(c.s,
                          "a\xff"
                          "b\xff",
                          4, 0),
            4);
  EXPECT_EQ(PeerWaitFor(c.peer, 6),
            "a\xff\xff"
            "b\xff\xff");
}

// A subnegotiation past the bound: the text before it is read, then the
// stream ends as if the peer had gone (FD_CLOSE, WSAECONNABORTED), and the
// close that follows resets the connection.
TEST_F(TelnetMode, StreamPastTheBoundAbortsTheConnection) {
  Pair c = Accept();
  PeerSend(c.peer, "ok\r\n\xff\xfa\x18" +
                       std::string(winsock::detail::TelnetCodec::kMaxSubnegotiation + 1, 'a') +
                       "\xff\xf0"
                       "never\r\n");
  EXPECT_EQ(ReadAll(c.s, 4), "ok\r\n");
  ASSERT_TRUE(PumpUntilCount(c.s, winsock::FD_CLOSE, 1));
  EXPECT_EQ(Last(c.s, winsock::FD_CLOSE)->error, winsock::WSAECONNABORTED);
  char buf[16];
  EXPECT_EQ(winsock::recv(c.s, buf, sizeof buf, 0), 0);
  EXPECT_EQ(winsock::closesocket(c.s), 0);
  EXPECT_EQ(PeerReadToEnd(c.peer).end, End::kReset);
}

// However little of the wire form the system takes at a time, what the
// peer decodes is exactly the bytes send counted, in order: a 0xFF whose
// two bytes are split between sends still arrives as one.
TEST_F(TelnetMode, ShortSendsCountTheCallersBytes) {
  Pair c = Accept(true, [](SOCKET s) {
    int size = 4096;
    winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof size);
  });
  ASSERT_TRUE(PumpUntilCount(c.s, winsock::FD_WRITE, 1));
  std::mt19937 random(19);
  std::string data(3 * 1024 * 1024, '\xff');
  for (char& b : data) {
    if (random() % 3 == 0) b = static_cast<char>('a' + random() % 26);
  }
  std::string wire;
  size_t sent = 0;
  int short_counts = 0;
  ASSERT_TRUE(testsupport::PumpUntil(
      [&] {
        InDispatch([&] {
          while (sent < data.size()) {
            const size_t offer = std::min<size_t>(data.size() - sent, 1 + random() % 70000);
            const int n = winsock::send(c.s, data.data() + sent, static_cast<int>(offer), 0);
            if (n <= 0) break;
            short_counts += static_cast<size_t>(n) < offer;
            sent += static_cast<size_t>(n);
          }
        });
        wire += PeerReadNow(c.peer);
        return sent == data.size();
      },
      20000));
  const size_t wire_size =
      data.size() + static_cast<size_t>(std::count(data.begin(), data.end(), '\xff'));
  EXPECT_TRUE(testsupport::PumpUntil([&] {
    wire += PeerReadNow(c.peer);
    return wire.size() >= wire_size;
  }));
  EXPECT_EQ(wire.size(), wire_size);
  winsock::detail::TelnetCodec decoder;
  std::string decoded(wire.size(), '?');
  size_t n = 0;
  ASSERT_TRUE(decoder.Decode(wire, decoded.data(), &n));
  decoded.resize(n);
  EXPECT_GT(short_counts, 10) << "the sends were not short: nothing was split";
  EXPECT_EQ(decoded.size(), data.size());
  EXPECT_TRUE(decoded == data) << "the peer's bytes differ from those sent";
  EXPECT_EQ(decoder.replies(), "");
}

}  // namespace
