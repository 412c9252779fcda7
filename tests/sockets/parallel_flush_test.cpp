// The output layer with its flush spread over the flush pool (this program
// runs with SVCKIT32_FLUSH=parallel): every index of a batch done once, by
// more than one thread; and over real loopback connections, enough sockets
// in one round that the flush is spread, with the order of each stream,
// the errors of vanished peers, refusals by a full system, and shutdown
// and close with held bytes, as the inline flush gives them.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets/flush_pool.h"
#include "platform/sockets/output.h"
#include "socket_fixture.h"

namespace sockets_test {
namespace {

using namespace winsock;

// More sockets than go out at once in a round and than a flush needs to be
// spread, so the flush is spread over the pool.
constexpr size_t kFleet = detail::kDirectPerRound + 2 * detail::kMinSpreadJobs + 3;

std::string Numbered(size_t socket, size_t i, size_t size) {
  std::string c = std::to_string(socket) + "." + std::to_string(i) + ":";
  c.resize(size - 1, static_cast<char>('a' + (socket + i) % 26));
  return c + "\n";
}

TEST(FlushPool, ForcedParallelRunsEveryIndexOnceOnSeveralThreads) {
  ASSERT_EQ(detail::ChosenFlushMode(), detail::FlushMode::kParallel);
  ASSERT_GT(detail::FlushThreads(), 0u);
  struct Batch {
    std::vector<std::atomic<int>> hits;
    std::vector<std::thread::id> by;
    std::chrono::microseconds pause;
  };
  auto run = [](size_t count, std::chrono::microseconds pause) {
    auto batch = std::make_unique<Batch>(
        Batch{std::vector<std::atomic<int>>(count), std::vector<std::thread::id>(count), pause});
    detail::RunSpread(
        count,
        [](void* context, size_t begin, size_t end) {
          auto& b = *static_cast<Batch*>(context);
          for (size_t i = begin; i < end; ++i) {
            b.hits[i].fetch_add(1);
            b.by[i] = std::this_thread::get_id();
            if (b.pause.count() > 0) std::this_thread::sleep_for(b.pause);
          }
        },
        batch.get());
    return batch;
  };
  for (int repeat = 0; repeat < 20; ++repeat) {
    for (size_t count : {1u, 2u, 7u, 8u, 9u, 63u, 100u, 1000u, 10007u}) {
      SCOPED_TRACE(count);
      auto batch = run(count, {});
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(batch->hits[i].load(), 1) << "index " << i;
    }
  }
  // Items that take a while leave time for the threads to wake and share.
  auto slow = run(128, std::chrono::microseconds(300));
  std::set<std::thread::id> threads(slow->by.begin(), slow->by.end());
  EXPECT_GT(threads.size(), 1u);
}

class SpreadFlush : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    ASSERT_EQ(detail::ChosenFlushMode(), detail::FlushMode::kParallel);
  }

  std::vector<Pair> Fleet(bool small_buffers = false) {
    std::vector<Pair> fleet;
    for (size_t i = 0; i < kFleet; ++i) {
      Pair p = Connect(true, [&](SOCKET s) {
        if (!small_buffers) return;
        int size = 4096;
        winsock::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof size);
      });
      if (small_buffers) {
        int size = 16384;
        ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      EXPECT_TRUE(PumpUntilCount(p.s, FD_WRITE, 1));
      fleet.push_back(p);
    }
    return fleet;
  }

  // Every peer reads, with the loop pumped, until it has what was sent to it.
  static std::vector<std::string> ReadAll(const std::vector<Pair>& fleet,
                                          const std::vector<std::string>& sent) {
    std::vector<std::string> got(fleet.size());
    testsupport::PumpUntil(
        [&] {
          bool all = true;
          for (size_t i = 0; i < fleet.size(); ++i) {
            got[i] += PeerReadNow(fleet[i].peer);
            all = all && got[i].size() >= sent[i].size();
          }
          return all;
        },
        10000);
    return got;
  }

  // Sends until the layer refuses; appends what it took to *sent.
  static int FillUntilRefused(SOCKET s, size_t socket, std::string* sent) {
    for (size_t i = 0;; ++i) {
      std::string c = Numbered(socket, i, 1000);
      int n = winsock::send(s, c.data(), static_cast<int>(c.size()), 0);
      if (n == SOCKET_ERROR) return winsock::WSAGetLastError();
      sent->append(c, 0, static_cast<size_t>(n));
      if (sent->size() > (64u << 20)) return 0;  // never refused
    }
  }
};

TEST_F(SpreadFlush, EachStreamKeepsItsOrderAcrossRounds) {
  std::vector<Pair> fleet = Fleet();
  std::vector<std::string> sent(fleet.size());
  size_t next = 0;
  for (int round = 0; round < 5; ++round) {
    InDispatch([&] {
      // Rounds of different shapes: one piece each, several each, sizes
      // that vary, so held and direct pieces interleave differently.
      for (int piece = 0; piece <= round; ++piece) {
        for (size_t i = 0; i < fleet.size(); ++i) {
          const size_t n = next++;
          std::string c = Numbered(i, n, 20 + (i * 37 + n) % 900);
          ASSERT_EQ(winsock::send(fleet[i].s, c.data(), static_cast<int>(c.size()), 0),
                    static_cast<int>(c.size()));
          sent[i] += c;
        }
      }
    });
  }
  std::vector<std::string> got = ReadAll(fleet, sent);
  for (size_t i = 0; i < fleet.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "socket " << i;
}

TEST_F(SpreadFlush, VanishedPeersAreReportedByTheNextCallTheOthersServed) {
  std::vector<Pair> fleet = Fleet();
  std::vector<std::string> sent(fleet.size());
  auto vanished = [](size_t i) { return i % 3 == 1; };
  InDispatch([&] {
    for (size_t i = 0; i < fleet.size(); ++i) {
      ASSERT_EQ(winsock::send(fleet[i].s, "first\n", 6, 0), 6);
      sent[i] += "first\n";
    }
    for (size_t i = 0; i < fleet.size(); ++i) {
      if (!vanished(i)) continue;
      RawReset(fleet[i].peer);
      Forget(fleet[i].peer);
    }
    // Held for every socket now, so the flush meets the resets.
    for (size_t i = 0; i < fleet.size(); ++i) {
      ASSERT_EQ(winsock::send(fleet[i].s, "held\n", 5, 0), 5);
      sent[i] += "held\n";
    }
  });
  for (size_t i = 0; i < fleet.size(); ++i) {
    SCOPED_TRACE(i);
    if (!vanished(i)) {
      EXPECT_EQ(PeerWaitFor(fleet[i].peer, sent[i].size()), sent[i]);
      EXPECT_EQ(Count(fleet[i].s, FD_CLOSE), 0);
      continue;
    }
    ASSERT_TRUE(PumpUntilCount(fleet[i].s, FD_CLOSE, 1));
    EXPECT_EQ(Last(fleet[i].s, FD_CLOSE)->error, WSAECONNRESET);
    char buf[16];
    EXPECT_EQ(winsock::recv(fleet[i].s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(winsock::send(fleet[i].s, "more", 4, 0), SOCKET_ERROR);
    EXPECT_EQ(winsock::WSAGetLastError(), WSAECONNRESET);
  }
}

// A full system refuses the spread flush (EAGAIN): nothing is lost, each
// socket gets FD_WRITE once its buffer drains, and takes more after it.
TEST_F(SpreadFlush, RefusalsByAFullSystemLoseNothingAndFdWriteFollows) {
  std::vector<Pair> fleet = Fleet(true);
  std::vector<std::string> sent(fleet.size());
  InDispatch([&] {
    for (size_t i = 0; i < fleet.size(); ++i) {
      ASSERT_EQ(FillUntilRefused(fleet[i].s, i, &sent[i]), WSAEWOULDBLOCK);
    }
  });
  for (const Pair& p : fleet) EXPECT_EQ(Count(p.s, FD_WRITE), 1) << "no FD_WRITE before a drain";
  std::vector<std::string> got = ReadAll(fleet, sent);
  for (size_t i = 0; i < fleet.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i] == sent[i]);
    EXPECT_TRUE(PumpUntilCount(fleet[i].s, FD_WRITE, 2));
    EXPECT_EQ(winsock::send(fleet[i].s, "after\n", 6, 0), 6);
    EXPECT_EQ(PeerWaitFor(fleet[i].peer, 6), "after\n");
  }
}

TEST_F(SpreadFlush, ShutdownAndCloseAfterASpreadFlushLetEveryByteGoFirst) {
  for (bool system_full : {false, true}) {
    SCOPED_TRACE(system_full ? "system full" : "held in the round");
    std::vector<Pair> fleet = Fleet(system_full);
    std::vector<std::string> sent(fleet.size());
    auto closes = [](size_t i) { return i % 2 == 0; };
    InDispatch([&] {
      for (size_t i = 0; i < fleet.size(); ++i) {
        if (system_full) {
          ASSERT_EQ(FillUntilRefused(fleet[i].s, i, &sent[i]), WSAEWOULDBLOCK);
        } else {
          for (size_t k = 0; k < 3; ++k) {
            std::string c = Numbered(i, k, 200);
            ASSERT_EQ(winsock::send(fleet[i].s, c.data(), 200, 0), 200);
            sent[i] += c;
          }
        }
      }
    });
    // The flush ran at the end of that round; these come in the next, with
    // bytes still held where the system was full. The peers then read
    // side by side, as a fleet of clients would.
    InDispatch([&] {
      for (size_t i = 0; i < fleet.size(); ++i) {
        if (closes(i)) {
          ASSERT_EQ(winsock::closesocket(fleet[i].s), 0);
        } else {
          ASSERT_EQ(winsock::shutdown(fleet[i].s, SD_SEND), 0);
        }
      }
    });
    std::vector<PeerStream> got(fleet.size());
    testsupport::PumpUntil(
        [&] {
          bool all = true;
          for (size_t i = 0; i < fleet.size(); ++i) {
            char buf[65536];
            for (ssize_t n; got[i].end == End::kNone;) {
              n = ::recv(fleet[i].peer, buf, sizeof buf, MSG_DONTWAIT);
              if (n > 0) {
                got[i].bytes.append(buf, static_cast<size_t>(n));
                continue;
              }
              if (n == 0) got[i].end = End::kFin;
              if (n < 0 && errno == ECONNRESET) got[i].end = End::kReset;
              break;
            }
            all = all && got[i].end != End::kNone;
          }
          return all;
        },
        20000);
    for (size_t i = 0; i < fleet.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].bytes.size(), sent[i].size());
      EXPECT_TRUE(got[i].bytes == sent[i]) << "every byte, in order, before the end";
      EXPECT_EQ(got[i].end, End::kFin);
    }
    for (size_t i = 0; i < fleet.size(); ++i) {
      if (!closes(i)) {
        EXPECT_EQ(winsock::closesocket(fleet[i].s), 0);
      }
    }
  }
}

}  // namespace
}  // namespace sockets_test
