// The flush pool: the mode chosen once per process, the threads, and the
// hand-over of one batch at a time.
//
// A batch is published as a generation number, to as many threads as it
// keeps busy, each through a word of its own; work is claimed from one
// cursor that holds the generation with the next index, so a thread that
// wakes late for a batch already finished claims nothing from the next one
// by mistake. The caller works too and then waits only for pieces already
// claimed: sends do not block, so that wait is short and spun. The threads
// poll a little after each batch, as flushes come in bursts, and then
// sleep on their word.
#include "platform/sockets/flush_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace winsock::detail {
namespace {

// How long a thread keeps polling for the next batch before it sleeps:
// flushes come in bursts, and waking a sleeping thread costs tens of
// microseconds; much longer would take cores from the rest of the machine.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(20);
// Polls of the finished count the caller makes before it also yields.
constexpr int kSpinBeforeYield = 1000;
// Pieces per thread a batch is cut into, so a thread that is slow to start
// or to finish a send leaves its share to the others; and at most this many
// items a piece, so the last pieces of a large batch end close together.
constexpr size_t kPiecesPerThread = 4;
constexpr size_t kMaxPiece = 16;
// Items a thread should have at least for it to be woken for a batch.
constexpr size_t kItemsPerThread = 8;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class Pool {
 public:
  // Starts up to `threads` threads; returns how many did start.
  unsigned Start(unsigned threads) {
    slots_ = std::make_unique<Slot[]>(threads);
    // Signals stay with the program's own threads: these never take one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        Slot* slot = &slots_[i];
        std::thread t([this, slot] { Serve(*slot); });
        pthread_setname_np(t.native_handle(), "svckit-flush");
        t.detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return threads_;
  }

  unsigned threads() const { return threads_; }

  void Run(size_t count, FlushWork work, void* context) {
    const uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
    work_ = work;
    context_ = context;
    const size_t pieces = (threads_ + 1) * kPiecesPerThread;
    grain_.store(static_cast<uint32_t>(std::clamp<size_t>(count / pieces, 1, kMaxPiece)),
                 std::memory_order_relaxed);
    count_.store(static_cast<uint32_t>(count), std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    cursor_.store(uint64_t{generation} << 32, std::memory_order_release);
    generation_.store(generation, std::memory_order_relaxed);
    // Only as many threads as the batch keeps busy; the others sleep on.
    const size_t wanted = std::min<size_t>(threads_, count / kItemsPerThread);
    for (size_t i = 0; i < wanted; ++i) {
      slots_[i].generation.store(generation, std::memory_order_release);
      slots_[i].generation.notify_one();
    }
    Claim(generation);
    for (int spins = 0; done_.load(std::memory_order_acquire) != count; ++spins) {
      if (spins < kSpinBeforeYield) {
        Relax();
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  // The word a thread waits on, alone on its cache line, so waking one
  // thread neither wakes nor slows the others.
  struct alignas(64) Slot {
    std::atomic<uint32_t> generation{0};
  };

  void Serve(Slot& slot) {
    uint32_t seen = 0;
    for (;;) {
      uint32_t now = slot.generation.load(std::memory_order_acquire);
      if (now == seen) {
        const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        while (now == seen && std::chrono::steady_clock::now() < until) {
          Relax();
          now = slot.generation.load(std::memory_order_acquire);
        }
      }
      if (now == seen) {
        slot.generation.wait(seen, std::memory_order_acquire);
        continue;
      }
      seen = now;
      Claim(now);
    }
  }

  void Claim(uint32_t generation) {
    uint64_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
      if (cursor >> 32 != generation) return;
      const auto begin = static_cast<uint32_t>(cursor);
      const uint32_t count = count_.load(std::memory_order_relaxed);
      if (begin >= count) return;
      const uint32_t end = std::min(count, begin + grain_.load(std::memory_order_relaxed));
      // Fails when another thread claimed first or the batch has changed;
      // either way the cursor is read again.
      if (!cursor_.compare_exchange_weak(cursor, (uint64_t{generation} << 32) | end,
                                         std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;
      }
      work_(context_, begin, end);
      done_.fetch_add(end - begin, std::memory_order_release);
      cursor = cursor_.load(std::memory_order_acquire);
    }
  }

  unsigned threads_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint32_t> generation_{0};  // the latest batch, for the caller
  std::atomic<uint64_t> cursor_{0};      // generation << 32 | next index
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> grain_{1};
  std::atomic<size_t> done_{0};
  // Written by the caller before it publishes a batch and read only by a
  // thread that has claimed a piece of that batch.
  FlushWork work_ = nullptr;
  void* context_ = nullptr;
};

// Cleared in a forked child, which has the loop thread but none of these.
std::atomic<Pool*> the_pool{nullptr};

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void Warn(const char* variable, const char* value, const char* expected) {
  std::fprintf(stderr, "svckit32: %s=%s is not %s; the default is used\n", variable, value,
               expected);
}

unsigned ThreadsWanted(unsigned cores) {
  const unsigned by_cores = std::clamp(cores, 2u, kMaxFlushThreads + 1) - 1;
  const char* text = std::getenv("SVCKIT32_FLUSH_THREADS");
  if (text == nullptr || *text == '\0') return by_cores;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n < 1 || n > kMaxFlushThreads || text[0] == '-') {
    Warn("SVCKIT32_FLUSH_THREADS", text, "a number from 1 to 16");
    return by_cores;
  }
  return static_cast<unsigned>(n);
}

FlushMode Decide() {
  const unsigned cores = UsableCores();
  bool parallel = cores > kInlineUpToCores;
  if (const char* forced = std::getenv("SVCKIT32_FLUSH"); forced != nullptr && *forced != '\0') {
    const std::string_view mode(forced);
    if (mode == "inline") {
      parallel = false;
    } else if (mode == "parallel") {
      parallel = true;
    } else {
      Warn("SVCKIT32_FLUSH", forced, "inline or parallel");
    }
  }
  if (!parallel) return FlushMode::kInline;
  auto* pool = new Pool;
  if (pool->Start(ThreadsWanted(cores)) == 0) {
    // Nothing started (the system is out of threads): inline is correct too.
    delete pool;
    return FlushMode::kInline;
  }
  the_pool.store(pool, std::memory_order_release);
  pthread_atfork(nullptr, nullptr, [] { the_pool.store(nullptr, std::memory_order_relaxed); });
  return FlushMode::kParallel;
}

}  // namespace

FlushMode ChosenFlushMode() {
  static const FlushMode mode = Decide();
  return the_pool.load(std::memory_order_acquire) != nullptr ? mode : FlushMode::kInline;
}

unsigned FlushThreads() {
  if (ChosenFlushMode() != FlushMode::kParallel) return 0;
  return the_pool.load(std::memory_order_acquire)->threads();
}

void RunSpread(size_t count, FlushWork work, void* context) {
  if (count == 0) return;
  Pool* pool = ChosenFlushMode() == FlushMode::kParallel ? the_pool.load(std::memory_order_acquire)
                                                         : nullptr;
  if (pool == nullptr || count == 1) {
    work(context, 0, count);
    return;
  }
  pool->Run(count, work, context);
}

}  // namespace winsock::detail
