// The flush pool and the output layer with its flush spread over it (this
// program runs with SVCKIT32_FLUSH=parallel). The pool: how the mode and
// the threads are chosen from the environment; the hand-off put through
// over a million batches on pools of 1 to 16 threads, every index of every
// batch run exactly once and nothing of a batch run after it returned; and
// the process's pool running every index once on several threads. Over real
// loopback connections: enough sockets in one round that the flush is
// spread, with the order of each stream, the errors of vanished peers,
// refusals by a full system, and shutdown and close with held bytes, as the
// inline flush gives them.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets/flush_pool.h"
#include "platform/sockets/output.h"
#include "socket_fixture.h"
#include "tests/support/scoped_env.h"

namespace sockets_test {
namespace {

using namespace winsock;
using testsupport::ScopedEnv;

// More sockets than go out at once in a round and than a flush needs to be
// spread, so the flush is spread over the pool.
constexpr size_t kFleet = detail::kDirectPerRound + 2 * detail::kMinSpreadJobs + 3;

std::string Numbered(size_t socket, size_t i, size_t size) {
  std::string c = std::to_string(socket) + "." + std::to_string(i) + ":";
  c.resize(size - 1, static_cast<char>('a' + (socket + i) % 26));
  return c + "\n";
}

struct ChoiceCase {
  const char* flush;    // SVCKIT32_FLUSH, nullptr for unset
  const char* threads;  // SVCKIT32_FLUSH_THREADS, nullptr for unset
  unsigned cores;
  detail::FlushMode mode;
  unsigned want_threads;
  const char* warning;  // what standard error says, or nullptr for nothing
};

TEST(FlushChoice, ModeAndThreadsFromTheEnvironment) {
  using enum detail::FlushMode;
  const ChoiceCase cases[] = {
      {nullptr, nullptr, 16, kParallel, 15, nullptr},
      {nullptr, nullptr, 2, kParallel, 1, nullptr},
      {nullptr, nullptr, 1, kInline, 0, nullptr},
      {nullptr, "4", 16, kParallel, 4, nullptr},
      {"", "4", 16, kParallel, 4, nullptr},
      {"", nullptr, 1, kInline, 0, nullptr},
      {"inline", "4", 16, kInline, 0, nullptr},
      {"parallel", nullptr, 16, kParallel, 15, nullptr},
      {"parallel", "", 16, kParallel, 15, nullptr},
      {"parallel", nullptr, 1, kParallel, 1, nullptr},
      {"parallel", nullptr, 2, kParallel, 1, nullptr},
      {"parallel", nullptr, 64, kParallel, detail::kMaxFlushThreads, nullptr},
      {"parallel", "1", 16, kParallel, 1, nullptr},
      {"parallel", "16", 2, kParallel, 16, nullptr},
      {"Parallel", nullptr, 16, kParallel, 15,
       "svckit32: SVCKIT32_FLUSH=\"Parallel\" is not inline or parallel; the default is used\n"},
      {"parallel", "0", 8, kParallel, 7,
       "svckit32: SVCKIT32_FLUSH_THREADS=\"0\" is not a number from 1 to 16; the default is "
       "used\n"},
      {"parallel", "17", 8, kParallel, 7, "SVCKIT32_FLUSH_THREADS=\"17\" is not"},
      {"parallel", "-1", 8, kParallel, 7, "SVCKIT32_FLUSH_THREADS=\"-1\" is not"},
      {"parallel", "+4", 8, kParallel, 7, "SVCKIT32_FLUSH_THREADS=\"+4\" is not"},
      {"parallel", " 4", 8, kParallel, 7, "SVCKIT32_FLUSH_THREADS=\" 4\" is not"},
      {"parallel", "4x", 8, kParallel, 7, "SVCKIT32_FLUSH_THREADS=\"4x\" is not"},
      {"parallel", "99999999999999999999", 8, kParallel, 7, "=\"99999999999999999999\" is not"},
      // Control bytes are shown escaped: the value cannot start a line of
      // its own or move the terminal's cursor.
      {"inline\nsvckit32: forged\x1b[2K", nullptr, 16, kParallel, 15,
       "SVCKIT32_FLUSH=\"inline\\nsvckit32: forged\\x1B[2K\" is not inline or parallel"},
      {"parallel", "4\r\n\t\x7f", 8, kParallel, 7,
       "SVCKIT32_FLUSH_THREADS=\"4\\r\\n\\t\\x7F\" is not a number"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "SVCKIT32_FLUSH=" << (c.flush ? c.flush : "(unset)")
                                    << " SVCKIT32_FLUSH_THREADS="
                                    << (c.threads ? c.threads : "(unset)") << " cores " << c.cores);
    ScopedEnv env{{"SVCKIT32_FLUSH", c.flush}, {"SVCKIT32_FLUSH_THREADS", c.threads}};
    testing::internal::CaptureStderr();
    const detail::FlushChoice choice = detail::ChooseFlush(c.cores);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.threads, c.want_threads);
    if (c.warning == nullptr) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_NE(said.find(c.warning), std::string::npos) << said;
    // One line, ended by its own newline.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    EXPECT_EQ(said.find('\r'), std::string::npos) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  }
}

// A long value is shown cut short, still on one line.
TEST(FlushChoice, ALongBadValueIsShownShort) {
  const std::string value(10000, '\n');
  ScopedEnv flush{{"SVCKIT32_FLUSH", value.c_str()}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(detail::ChooseFlush(16).mode, detail::FlushMode::kParallel);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_LT(said.size(), 200u);
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

// The hand-off put through many batches on pools of several sizes. A fault
// is reported where it happens and ends the program, as a pool that runs an
// index twice may never return.
[[noreturn]] void PoolFault(const char* what, size_t batch, size_t index) {
  std::fprintf(stderr, "flush pool fault: %s (batch %zu, index %zu)\n", what, batch, index);
  std::abort();
}

// One batch's record: how often each index ran, how many items ran, and
// whether Run has returned for it. A record is used again only some
// batches later, and then first checked to be as Run left it.
struct StressBatch {
  explicit StressBatch(size_t capacity) : hits(capacity) {}

  void Start(size_t n, size_t items, unsigned work_per_item) {
    number = n;
    count = items;
    busy = work_per_item;
    caller = std::this_thread::get_id();
    done.store(0, std::memory_order_relaxed);
    off_caller.store(0, std::memory_order_relaxed);
    returned.store(false, std::memory_order_release);
  }

  // Every index run once, and nothing past the batch (sampled there).
  void ExpectEachOnce(size_t now) const {
    for (size_t i = 0; i < hits.size(); i += i < count ? 1 : 61) {
      const uint32_t want = i < count ? 1 : 0;
      ASSERT_EQ(hits[i].load(std::memory_order_relaxed), want)
          << "batch " << number << " of " << count << ", index " << i << ", seen " << now - number
          << " batches after it returned";
    }
  }

  std::vector<std::atomic<uint32_t>> hits;
  size_t number = 0;
  size_t count = 0;
  unsigned busy = 0;  // work per item, so that threads overlap in a batch
  std::thread::id caller;
  std::atomic<size_t> done{0};
  std::atomic<bool> returned{true};
  std::atomic<size_t> off_caller{0};  // items run by the pool's threads
};

// A moment of work that the compiler keeps.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void StressWork(void* context, size_t begin, size_t end) {
  auto& b = *static_cast<StressBatch*>(context);
  if (b.returned.load(std::memory_order_acquire)) {
    PoolFault("a piece ran after Run returned", b.number, begin);
  }
  if (begin >= end || end > b.count) PoolFault("a piece outside the batch", b.number, begin);
  for (size_t i = begin; i < end; ++i) {
    if (b.hits[i].fetch_add(1, std::memory_order_relaxed) != 0) {
      PoolFault("an index ran twice", b.number, i);
    }
    for (unsigned k = 0; k < b.busy; ++k) Pause();
  }
  b.done.fetch_add(end - begin, std::memory_order_release);
  if (std::this_thread::get_id() != b.caller) {
    b.off_caller.fetch_add(end - begin, std::memory_order_relaxed);
  }
}

// Sizes around every boundary of the cut for `threads` threads: 0 and 1;
// the threads woken (kItemsPerThread each); where the piece grows by one
// item; where it stops growing at kMaxPiece; and large batches.
std::vector<size_t> StressSizes(unsigned threads) {
  const size_t pieces = (size_t{threads} + 1) * detail::kPiecesPerThread;
  std::vector<size_t> sizes{0, 1, 2, 3};
  for (size_t around : {detail::kItemsPerThread, detail::kItemsPerThread * threads, pieces,
                        2 * pieces, 3 * pieces, detail::kMaxPiece * pieces}) {
    for (size_t size : {around - 1, around, around + 1}) sizes.push_back(size);
  }
  sizes.push_back(3 * detail::kMaxPiece * pieces + 5);
  sizes.push_back(10007);
  return sizes;
}

// Batches a pool of up to 4 threads is put through on a machine with a
// core for each of its threads and the caller. Larger pools, and pools with
// more threads than the cores, get fewer (down to 1/16): each batch costs
// more when a thread holding a piece has no core to run on.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kStressBatches = 20000;  // the checked builds run several times slower
#else
constexpr size_t kStressBatches = 250000;
#endif

size_t StressBatches(unsigned threads) {
  cpu_set_t set;
  const size_t cores = sched_getaffinity(0, sizeof set, &set) == 0
                           ? static_cast<size_t>(CPU_COUNT(&set))
                           : std::max(1u, std::thread::hardware_concurrency());
  const size_t by_size = kStressBatches * 4 / std::max<size_t>(4, threads);
  const size_t by_cores = by_size * std::min<size_t>(cores, threads + 1) / (threads + 1);
  return std::max(by_cores, kStressBatches / 16);
}

// One batch in kPauseEvery comes after a pause long enough for the threads
// to stop polling and sleep, so that some wake late, as the batch is
// running or after it has ended.
constexpr size_t kPauseEvery = 32;

class FlushPoolStress : public testing::TestWithParam<unsigned> {};

TEST_P(FlushPoolStress, EveryIndexOnceAndNothingAfterRunReturns) {
  detail::FlushPool pool(GetParam());
  ASSERT_EQ(pool.threads(), GetParam());
  std::vector<size_t> sizes = StressSizes(pool.threads());
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  // The large sizes (a full piece and over) come one batch in 64, so that
  // most batches are short and the hand-off itself is what is exercised.
  const size_t full = detail::kMaxPiece * (pool.threads() + 1) * detail::kPiecesPerThread;
  const auto first_large = std::lower_bound(sizes.begin(), sizes.end(), full) - sizes.begin();
  const size_t capacity = sizes.back();
  // Records are checked and cleared kRecords at a time, so that most
  // batches follow the one before at once: a late thread of one meets the
  // next.
  constexpr size_t kRecords = 64;
  std::vector<std::unique_ptr<StressBatch>> records;
  for (size_t i = 0; i < kRecords; ++i) records.push_back(std::make_unique<StressBatch>(capacity));
  uint64_t random = 0x9E3779B97F4A7C15u * (GetParam() + 1);
  size_t off_caller = 0;
  size_t items = 0;
  const size_t batches = StressBatches(pool.threads());
  for (size_t n = 0; n < batches; ++n) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    if (n % kRecords == 0) {
      // Untouched since their Runs returned.
      for (const auto& record : records) {
        record->ExpectEachOnce(n);
        if (testing::Test::HasFatalFailure()) return;
        for (size_t i = 0; i < record->count; ++i) {
          record->hits[i].store(0, std::memory_order_relaxed);
        }
        record->count = 0;
      }
    }
    StressBatch& b = *records[n % kRecords];
    const size_t small = static_cast<size_t>(first_large);
    const size_t pick =
        random % 64 == 0 ? small + (random >> 8) % (sizes.size() - small) : (random >> 8) % small;
    b.Start(n, sizes[pick], random % 16 == 1 ? 100 : 0);
    if (random % kPauseEvery == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
    pool.Run(b.count, StressWork, &b);
    b.returned.store(true, std::memory_order_release);
    // All done when Run returns; as no index ran twice (StressWork), every
    // one ran once.
    ASSERT_EQ(b.done.load(std::memory_order_acquire), b.count) << "batch " << n;
    off_caller += b.off_caller.load(std::memory_order_relaxed);
    items += b.count;
  }
  for (const auto& record : records) record->ExpectEachOnce(batches);
  // The threads took part: the hand-off was exercised, not only the caller.
  EXPECT_GT(off_caller, 0u) << "of " << items << " items";
}

INSTANTIATE_TEST_SUITE_P(Threads, FlushPoolStress, testing::Values(1u, 2u, 3u, 4u, 8u, 16u));

// Pools made and stopped in turn, some never given a batch, some stopped
// right after one: the threads end, whatever they were doing.
TEST(FlushPoolLifetime, StartsAndStopsCleanly) {
  for (unsigned round = 0; round < 50; ++round) {
    detail::FlushPool pool(1 + round % 8);
    ASSERT_EQ(pool.threads(), 1 + round % 8);
    if (round % 3 == 0) continue;
    StressBatch b(1000);
    b.Start(round, 1000, round % 2 == 0 ? 100 : 0);
    pool.Run(b.count, StressWork, &b);
    b.returned.store(true);
    b.ExpectEachOnce(round);
  }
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
