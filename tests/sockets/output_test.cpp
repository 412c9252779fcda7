// Output held back while the loop dispatches, over real loopback
// connections: the first piece of a round goes straight out and the rest
// before the loop waits, in order; the bound, WSAEWOULDBLOCK and FD_WRITE
// after it; shutdown and close with bytes held, the abortive close, the
// drain after close and its time limit; a peer that vanishes while bytes
// wait; and a recv that needs no system call to learn it would block.
#include <random>
#include <string>

#include "platform/sockets/draining.h"
#include "platform/sockets/send_buffer.h"
#include "socket_fixture.h"

namespace sockets_test {
namespace {

using namespace winsock;
using detail::SendBuffer;

constexpr int kIdlePumps = 6;  // as in the asynchronous-select tests
constexpr size_t kChunk = 1024;

// Chunk i of a numbered stream: its number, then filler, then a line end,
// so a lost, doubled or reordered piece shows in a comparison.
std::string Chunk(size_t i, size_t size = kChunk) {
  std::string c = std::to_string(i) + ":";
  c.resize(size - 1, static_cast<char>('a' + i % 26));
  return c + "\n";
}

class HeldOutput : public SocketTest {
 protected:
  // A connection whose kernel buffers are small on both sides, so the
  // system refuses early and the layer's bound is what is tested.
  Pair SmallPair(int peer_receive_buffer = 65536) {
    Pair p = Connect(true, [](SOCKET s) {
      int size = 4096;
      winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof size);
    });
    ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &peer_receive_buffer, sizeof peer_receive_buffer);
    EXPECT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
    return p;
  }

  // Sends numbered chunks until the layer refuses; appends what it took to
  // *sent and returns the error of the refusal.
  static int FillUntilRefused(SOCKET s, std::string* sent) {
    for (size_t i = sent->size() / kChunk;; ++i) {
      std::string c = Chunk(i);
      int n = winsock::send(s, c.data(), static_cast<int>(c.size()), 0);
      if (n == SOCKET_ERROR) return winsock::WSAGetLastError();
      sent->append(c, 0, static_cast<size_t>(n));
      if (sent->size() > (64u << 20)) return 0;  // never refused
    }
  }

  // The peer reads, with the loop pumped, until `want` bytes have come.
  static std::string ReadWhilePumping(int fd, size_t want) {
    std::string got;
    testsupport::PumpUntil(
        [&] {
          got += PeerReadNow(fd);
          return got.size() >= want;
        },
        10000);
    return got;
  }
};

TEST_F(HeldOutput, FirstSendOfARoundGoesOutAtOnceTheRestBeforeTheLoopWaits) {
  Pair p = Connect();
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
  std::string early, during;
  InDispatch([&] {
    ASSERT_EQ(winsock::send(p.s, "first\n", 6, 0), 6);
    early = PeerWaitFor(p.peer, 6);
    ASSERT_EQ(winsock::send(p.s, "second\n", 7, 0), 7);
    ASSERT_EQ(winsock::send(p.s, "third\n", 6, 0), 6);
    during = PeerWaitFor(p.peer, 1, 50);
  });
  EXPECT_EQ(early, "first\n") << "a lone line is not held back";
  EXPECT_EQ(during, "") << "the rest waits for the end of the round";
  EXPECT_EQ(PeerWaitFor(p.peer, 13), "second\nthird\n");

  // Outside a dispatch nothing waits for the loop: a peer that blocks gets it.
  ASSERT_EQ(winsock::send(p.s, "a", 1, 0), 1);
  ASSERT_EQ(winsock::send(p.s, "b", 1, 0), 1);
  EXPECT_EQ(PeerWaitFor(p.peer, 2), "ab");
}

TEST_F(HeldOutput, OrderIsKeptAcrossRoundsAndSockets) {
  Pair a = Connect();
  Pair b = Connect();
  ASSERT_TRUE(PumpUntilCount(b.s, FD_WRITE, 1));
  std::string to_a, to_b;
  size_t next = 0;
  auto send_to = [&](const Pair& p, std::string& log, size_t size) {
    std::string c = Chunk(next++, size);
    ASSERT_EQ(winsock::send(p.s, c.data(), static_cast<int>(c.size()), 0),
              static_cast<int>(c.size()));
    log += c;
  };
  for (int round = 0; round < 3; ++round) {
    InDispatch([&] {
      for (int i = 0; i < 40; ++i) {
        send_to(a, to_a, 16 + static_cast<size_t>(i) * 7);
        send_to(b, to_b, 300);
      }
    });
    send_to(a, to_a, 20);  // between rounds, outside a dispatch
  }
  EXPECT_EQ(ReadWhilePumping(a.peer, to_a.size()), to_a);
  EXPECT_EQ(ReadWhilePumping(b.peer, to_b.size()), to_b);
}

// A writer that writes until refused at every FD_WRITE, as the kit does,
// against a peer that reads: each refusal is followed by one FD_WRITE, and
// that comes once the buffer has drained below half, so half the bound is
// then taken whole.
TEST_F(HeldOutput, BoundRefusesOnlyWhenFullAndFdWriteFollowsTheDrain) {
  Pair p = SmallPair(16384);
  constexpr size_t kTotal = 2 << 20;
  std::string sent;
  int refusals = 0;
  std::vector<int> taken_at_write;
  auto write_until_refused = [&] {
    ASSERT_EQ(FillUntilRefused(p.s, &sent), WSAEWOULDBLOCK);
    ++refusals;
  };
  InDispatch(write_until_refused);
  EXPECT_GE(sent.size(), SendBuffer::kBound) << "the layer's buffer was full before it refused";
  EXPECT_LE(sent.size(), SendBuffer::kBound + (1u << 20)) << "and it is bounded";

  win::AddMessageHandler(window(), [&](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    if (msg == kSocketMessage && wp == p.s && (lp & 0xFFFF) == FD_WRITE && sent.size() < kTotal) {
      std::string half = Chunk(sent.size() / kChunk, SendBuffer::kLowWater);
      int n = winsock::send(p.s, half.data(), static_cast<int>(half.size()), 0);
      taken_at_write.push_back(n);
      if (n > 0) sent.append(half, 0, static_cast<size_t>(n));
      write_until_refused();
    }
    return false;  // the fixture's recorder counts it too
  });
  std::string received;
  ASSERT_TRUE(testsupport::PumpUntil(
      [&] {
        received += PeerReadNow(p.peer);
        return sent.size() >= kTotal && received.size() >= sent.size();
      },
      20000));
  EXPECT_TRUE(received == sent) << "every byte, in order";
  ASSERT_FALSE(taken_at_write.empty());
  for (int n : taken_at_write) EXPECT_EQ(n, static_cast<int>(SendBuffer::kLowWater));
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_EQ(Count(p.s, FD_WRITE), refusals + 1) << "the first, then one per refusal";
}

TEST_F(HeldOutput, ShutdownAndCloseLetHeldBytesGoFirst) {
  struct Case {
    const char* name;
    bool close;        // closesocket, else shutdown(SD_SEND)
    bool system_full;  // the system refuses part of it, so it waits in the layer
  } cases[] = {{"shutdown, held in the round", false, false},
               {"shutdown, system full", false, true},
               {"close, held in the round", true, false},
               {"close, system full", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = c.system_full ? SmallPair() : Connect();
    ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
    std::string sent;
    InDispatch([&] {
      if (c.system_full) {
        ASSERT_EQ(FillUntilRefused(p.s, &sent), WSAEWOULDBLOCK);
      } else {
        for (size_t i = 0; i < 5; ++i) {
          std::string chunk = Chunk(i, 100);
          ASSERT_EQ(winsock::send(p.s, chunk.data(), 100, 0), 100);
          sent += chunk;
        }
      }
      if (c.close) {
        ASSERT_EQ(winsock::closesocket(p.s), 0);
        EXPECT_EQ(winsock::send(p.s, "x", 1, 0), SOCKET_ERROR);
        EXPECT_EQ(winsock::WSAGetLastError(), WSAENOTSOCK);
      } else {
        ASSERT_EQ(winsock::shutdown(p.s, SD_SEND), 0);
        EXPECT_EQ(winsock::send(p.s, "x", 1, 0), SOCKET_ERROR);
        EXPECT_EQ(winsock::WSAGetLastError(), WSAESHUTDOWN);
      }
    });
    PeerStream got = PeerReadToEnd(p.peer);
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes == sent) << "every byte, in order, before the end";
    EXPECT_EQ(got.end, End::kFin);
  }
}

TEST_F(HeldOutput, AbortiveCloseDiscardsHeldBytes) {
  struct Case {
    const char* name;
    bool close;  // closesocket, else shutdown(SD_BOTH), as the kit's drop does
    End end;
  } cases[] = {{"closesocket", true, End::kReset}, {"shutdown both ways", false, End::kFin}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
    InDispatch([&] {
      ASSERT_EQ(winsock::send(p.s, "kept\n", 5, 0), 5);
      ASSERT_EQ(PeerWaitFor(p.peer, 5), "kept\n");
      ASSERT_EQ(winsock::send(p.s, "dropped\n", 8, 0), 8);
      linger abort{1, 0};
      ASSERT_EQ(winsock::setsockopt(p.s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort),
                                    sizeof abort),
                0);
      if (c.close) {
        ASSERT_EQ(winsock::closesocket(p.s), 0);
      } else {
        ASSERT_EQ(winsock::shutdown(p.s, SD_BOTH), 0);
      }
    });
    PeerStream got = PeerReadToEnd(p.peer);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.end, c.end);
  }
}

TEST_F(HeldOutput, DrainAfterCloseEndsAtItsTimeLimit) {
  Pair p = SmallPair();
  std::string sent;
  int open_before = 0;
  InDispatch([&] {
    ASSERT_EQ(FillUntilRefused(p.s, &sent), WSAEWOULDBLOCK);
    open_before = OpenDescriptors();
    ASSERT_EQ(winsock::closesocket(p.s), 0);
  });
  EXPECT_EQ(OpenDescriptors(), open_before) << "kept open while its bytes wait";
  EXPECT_LE(Settle(), kIdlePumps);
  EXPECT_GE(win::MillisecondsToNextTimer(), 0) << "the drain is checked";

  win::AdvanceTickCountForTesting(detail::kDrainAtCloseMs + detail::kDrainCheckMs);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return OpenDescriptors() == open_before - 1; }));
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1) << "the check stops with the last drain";
  PeerStream got = PeerReadToEnd(p.peer);
  EXPECT_LT(got.bytes.size(), sent.size()) << "what had not gone out was dropped";
  EXPECT_TRUE(sent.compare(0, got.bytes.size(), got.bytes) == 0) << "what came is in order";
  EXPECT_EQ(got.end, End::kFin);
}

TEST_F(HeldOutput, CleanupClosesTheDescriptorsStillDraining) {
  int open_at_start = OpenDescriptors();
  Pair p = SmallPair();
  InDispatch([&] {
    std::string sent;
    ASSERT_EQ(FillUntilRefused(p.s, &sent), WSAEWOULDBLOCK);
    ASSERT_EQ(winsock::closesocket(p.s), 0);
  });
  ASSERT_EQ(winsock::WSACleanup(), 0);
  EXPECT_EQ(OpenDescriptors(), open_at_start + 1) << "only the raw peer is left";
  winsock::WSADATA data;
  ASSERT_EQ(winsock::WSAStartup(0x0101, &data), 0);  // for the fixture's own cleanup
}

TEST_F(HeldOutput, PeerThatVanishesIsReportedByTheNextCall) {
  struct Case {
    const char* name;
    bool system_full;
  } cases[] = {{"held in the round", false}, {"held while the system is full", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Pair p = c.system_full ? SmallPair() : Connect();
    ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
    InDispatch([&] {
      if (c.system_full) {
        std::string sent;
        ASSERT_EQ(FillUntilRefused(p.s, &sent), WSAEWOULDBLOCK);
      } else {
        ASSERT_EQ(winsock::send(p.s, "first\n", 6, 0), 6);
        ASSERT_EQ(PeerWaitFor(p.peer, 6), "first\n");
        ASSERT_EQ(winsock::send(p.s, "held\n", 5, 0), 5);
      }
      RawReset(p.peer);
      Forget(p.peer);
    });
    ASSERT_TRUE(PumpUntilCount(p.s, FD_CLOSE, 1));
    EXPECT_EQ(Last(p.s, FD_CLOSE)->error, WSAECONNRESET);
    char buf[16];
    EXPECT_EQ(winsock::recv(p.s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(winsock::send(p.s, "more", 4, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(winsock::send(p.s, "more", 4, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(winsock::closesocket(p.s), 0);
  }
}

// The peer speaks and resets while the system is full of bytes for it: the
// flush that meets the reset takes the socket's error, so the FD_READ for
// the peer's last words is answered by that error, and the recv that gave
// it must re-enable FD_READ as any recv does, or the close is never seen.
// Nor may the loop spin on the dead socket's writability while it stays open.
TEST_F(HeldOutput, PeerThatSpeaksThenResetsWhileBytesWaitIsReportedGone) {
  const std::string last_words = "a whole line\r\n";
  Pair p = SmallPair();
  std::string received;
  std::vector<int> recv_errors;
  win::AddMessageHandler(window(), [&](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    if (msg != kSocketMessage || wp != p.s || (lp & 0xFFFF) != FD_READ) return false;
    char buf[4096];
    for (int n; (n = winsock::recv(p.s, buf, sizeof buf, 0)) > 0;) {
      received.append(buf, static_cast<size_t>(n));
    }
    recv_errors.push_back(winsock::WSAGetLastError());
    return false;  // the fixture's recorder counts it too
  });
  InDispatch([&] {
    std::string sent;
    ASSERT_EQ(FillUntilRefused(p.s, &sent), WSAEWOULDBLOCK);
  });
  ASSERT_EQ(write(p.peer, last_words.data(), last_words.size()),
            static_cast<ssize_t>(last_words.size()));
  RawReset(p.peer);
  Forget(p.peer);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_CLOSE, 1)) << "FD_READ " << Count(p.s, FD_READ) << " times";
  EXPECT_EQ(Last(p.s, FD_CLOSE)->error, WSAECONNRESET);
  ASSERT_FALSE(recv_errors.empty());
  EXPECT_EQ(recv_errors.front(), WSAECONNRESET) << "the failed flush, reported once";
  EXPECT_EQ(received, last_words) << "what the peer said before it went is still read";
  EXPECT_LE(Settle(), kIdlePumps) << "the broken socket is not watched for writability";
  EXPECT_EQ(winsock::send(p.s, "more", 4, 0), SOCKET_ERROR);
  EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(winsock::closesocket(p.s), 0);
}

TEST_F(HeldOutput, RecvAfterAShortReadLeavesNewDataToTheNextFdRead) {
  Pair p = Connect();
  ASSERT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
  ASSERT_EQ(write(p.peer, "abc", 3), 3);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 1));
  char buf[64];
  int first = 0, second = 0, error = 0;
  InDispatch([&] {
    first = winsock::recv(p.s, buf, sizeof buf, 0);
    ASSERT_EQ(write(p.peer, "def", 3), 3);
    second = winsock::recv(p.s, buf, sizeof buf, 0);
    error = winsock::WSAGetLastError();
  });
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, SOCKET_ERROR);
  EXPECT_EQ(error, WSAEWOULDBLOCK);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 2)) << "the data that came is announced";
  EXPECT_EQ(Drain(p.s), "def");

  // Once FIONREAD has shown the data, recv reads it in the same round.
  ASSERT_EQ(write(p.peer, "ghi", 3), 3);
  ASSERT_TRUE(PumpUntilCount(p.s, FD_READ, 3));
  uint32_t waiting = 0;
  std::string after_ioctl;
  InDispatch([&] {
    ASSERT_EQ(winsock::recv(p.s, buf, sizeof buf, 0), 3);
    ASSERT_EQ(write(p.peer, "jkl", 3), 3);
    for (int i = 0; i < 2000 && waiting != 3; ++i) {  // without pumping: the same round
      ASSERT_EQ(winsock::ioctlsocket(p.s, FIONREAD, &waiting), 0);
      if (waiting != 3) usleep(1000);
    }
    int n = winsock::recv(p.s, buf, sizeof buf, 0);
    if (n > 0) after_ioctl.assign(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(after_ioctl, "jkl");
}

// SendBuffer against a plain string: the same bytes in the same order, never
// more than the bound, an append taking exactly what fits unless its growth
// is limited, and then never growing past the limit; the storage counted in
// the buffer's total, never over the bound, and kept after a drain only when
// modest.
TEST(SendBufferModel, MatchesAPlainStringUnderRandomAppendsAndConsumes) {
  std::mt19937 random(12345);
  size_t total = 0;
  SendBuffer buffer(&total);
  std::string model;
  size_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const size_t capacity_before = buffer.capacity();
    if (random() % 3 != 0) {
      size_t n = random() % 3 == 0 ? random() % (2 * SendBuffer::kBound) : random() % 2000;
      std::string bytes;
      for (size_t i = 0; i < n; ++i) bytes += static_cast<char>('a' + (next++ % 26));
      const size_t fits = std::min(n, SendBuffer::kBound - model.size());
      const size_t growth = buffer.GrowthFor(n);
      if (random() % 4 == 0) {
        const size_t limit = random() % (growth + 1);
        const size_t took = buffer.Append(bytes, limit);
        ASSERT_LE(buffer.capacity(), capacity_before + limit) << "step " << step;
        ASSERT_LE(took, fits);
        ASSERT_GE(took, std::min(fits, capacity_before - model.size())) << "what fits is taken";
        model.append(bytes, 0, took);
      } else {
        ASSERT_EQ(buffer.Append(bytes), fits);
        ASSERT_EQ(buffer.capacity(), capacity_before + growth) << "step " << step;
        model.append(bytes, 0, fits);
      }
    } else {
      size_t n = random() % (model.size() + 100);
      buffer.Consume(n);
      model.erase(0, std::min(n, model.size()));
      if (model.empty()) {
        ASSERT_EQ(buffer.capacity(),
                  capacity_before > SendBuffer::kKeptStorage ? 0 : capacity_before)
            << "step " << step;
      }
    }
    ASSERT_EQ(buffer.size(), model.size());
    ASSERT_EQ(buffer.room(), SendBuffer::kBound - model.size());
    ASSERT_TRUE(buffer.View() == model) << "step " << step;
    ASSERT_GE(buffer.capacity(), buffer.size());
    ASSERT_LE(buffer.capacity(), SendBuffer::kBound);
    ASSERT_EQ(total, buffer.capacity());
  }
  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(buffer.Append(""), 0u);
  EXPECT_EQ(buffer.Append("abc", 0), 0u) << "no storage and no growth allowed";
  EXPECT_EQ(total, 0u);
}

TEST(SendBufferModel, MovedBytesAndStorageChangeTotals) {
  size_t open = 0, closed = 0;
  {
    SendBuffer from(&open);
    ASSERT_EQ(from.Append("held bytes"), 10u);
    ASSERT_GT(open, 0u);
    const size_t storage = from.capacity();
    SendBuffer to(&closed);
    to = std::move(from);
    EXPECT_EQ(to.View(), "held bytes");
    EXPECT_EQ(closed, storage);
    EXPECT_EQ(open, 0u);
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(from.capacity(), 0u);
    ASSERT_EQ(from.Append("again"), 5u) << "the emptied buffer still works, in its own total";
    EXPECT_EQ(open, from.capacity());
  }
  EXPECT_EQ(open, 0u) << "a destroyed buffer gives its storage back";
  EXPECT_EQ(closed, 0u);
}

}  // namespace
}  // namespace sockets_test
