// The flush pool: the mode chosen once per process, the threads, and the
// hand-off of one batch at a time.
//
// The hand-off. One word, `state`, holds the batch's generation number,
// whether it is open, and how many threads are registered for it (active);
// every change to it is one atomic read-modify-write or, for a new batch,
// one store. The batch itself (work, context, count, piece size) sits
// beside it in plain fields, and its items are claimed with fetch_add on
// `cursor`. Each thread has a slot where it is handed generations.
//
//   Caller (Run):  with active == 0 and the batch closed: write the batch,
//                  cursor = 0, then store state = (generation + 1, open,
//                  active 0). Hand the generation to the slots of as many
//                  threads as the batch keeps busy, waking those asleep.
//                  Claim pieces and run them until the cursor is past the
//                  end.
//                  Close: clear `open` in state. Wait until active == 0.
//   Thread:        Wait for a generation in its slot that it has not seen.
//                  Register: compare and swap active + 1 into state, only
//                  while state holds that generation and is open; if not,
//                  wait again. Read the batch.
//                  Claim pieces and run them until the cursor is past the
//                  end.
//                  Deregister: active - 1. If that made it 0 and the batch
//                  is closed, wake the caller.
//
// Why it cannot hang or mix batches:
// - Registering and closing are read-modify-writes of one word, so one
//   comes first: a thread registered before the close is counted in the
//   active the caller then waits for; after the close, registering fails.
// - A registered thread holds the caller in Run (active > 0), so the batch
//   it registered for stays the current one until it deregisters: its
//   claims and the batch it read are that batch's. The batch and the cursor
//   are written only while active == 0 and closed, when no thread can read
//   them, and a successful registration (acquire) sees them complete.
// - fetch_add hands each piece to one claimant only, and the caller claims
//   until the cursor is past the end, so every index runs exactly once.
//   When active reaches 0 after the close, every piece a thread claimed
//   has finished, so nothing of the batch runs after Run returns.
// - The caller waits only for threads already registered, each of which
//   finishes the pieces it claimed (sends do not block) and deregisters.
//   No thread is needed for progress: what nobody has claimed the caller
//   runs itself.
// - Sleeping uses mutexes and condition variables only. A thread sleeps
//   until its slot changes, the caller until active is 0; each checks its
//   condition under the mutex, and whoever changes the condition takes
//   that mutex before notifying, so no wake-up is lost and a spurious one
//   only rechecks. The caller takes a slot's mutex only when the slot says
//   its thread is asleep: the thread sets that flag before it checks the
//   slot, the caller writes the slot before it reads the flag, all four
//   sequentially consistent, so one of the two sees the other. Nobody
//   polls: a look at the condition before the mutex is taken only saves
//   the sleep when it already holds.
// tests/model/flush_pool.pml checks this hand-off over every interleaving.
#include "platform/sockets/flush_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/codepage/shown.h"

namespace winsock::detail {
namespace {}  // namespace

size_t PieceSize(size_t count, unsigned threads) {
  const size_t pieces = (size_t{threads} + 1) * kPiecesPerThread;
  return std::clamp<size_t>(count / pieces, 1, kMaxPiece);
}

struct FlushPool::State {
  struct Batch {
    FlushWork work = nullptr;
    void* context = nullptr;
    size_t count = 0;
    size_t piece = 1;
  };

  // The fields of `state`.
  static constexpr uint64_t kActive = 0xFFFF;  // threads registered
  static constexpr uint64_t kOpen = uint64_t{1} << 16;
  static constexpr int kGenerationShift = 32;
  static uint64_t Active(uint64_t s) { return s & kActive; }
  static uint32_t Generation(uint64_t s) { return static_cast<uint32_t>(s >> kGenerationShift); }

  // Where a thread is handed the generation of a batch to join, and sleeps
  // when there is none; alone on its cache line, so handing one thread a
  // batch neither wakes nor slows the others.
  struct alignas(64) Slot {
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> asleep{false};
    std::mutex mutex;
    std::condition_variable wake;
  };

  // Claims pieces of `batch` and runs them until the cursor is past its end.
  void Take(const Batch& b) {
    for (;;) {
      const size_t begin = cursor.fetch_add(b.piece, std::memory_order_relaxed);
      if (begin >= b.count) return;
      b.work(b.context, begin, std::min(b.count, begin + b.piece));
    }
  }

  // The next generation handed to `slot` after `seen`, slept for; nothing
  // when the pool stops. No polling: a thread that waits costs nothing, and
  // the batches it is woken for are large enough that the wake-up is
  // small beside them.
  std::optional<uint32_t> Await(Slot& slot, uint32_t seen) {
    uint32_t g = slot.generation.load(std::memory_order_acquire);
    if (g != seen) return g;
    std::unique_lock lock(slot.mutex);
    // Either Run sees this flag and notifies, or this thread sees Run's
    // generation: both are sequentially consistent.
    slot.asleep.store(true, std::memory_order_seq_cst);
    slot.wake.wait(lock, [&] {
      g = slot.generation.load(std::memory_order_seq_cst);
      return g != seen || stopping.load(std::memory_order_relaxed);
    });
    slot.asleep.store(false, std::memory_order_relaxed);
    if (stopping.load(std::memory_order_relaxed)) return std::nullopt;
    return g;
  }

  // Registers for batch `generation` if it is still open; true if it did.
  bool Register(uint32_t generation) {
    uint64_t s = state.load(std::memory_order_relaxed);
    while (Generation(s) == generation && (s & kOpen) != 0) {
      if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void Serve(Slot& slot) {
    uint32_t seen = 0;
    while (const std::optional<uint32_t> generation = Await(slot, seen)) {
      seen = *generation;
      if (!Register(seen)) continue;
      const Batch mine = batch;
      Take(mine);
      const uint64_t before = state.fetch_sub(1, std::memory_order_release);
      if (Active(before) == 1 && (before & kOpen) == 0) {
        std::lock_guard lock(idle_mutex);
        idle.notify_one();
      }
    }
  }

  void Run(size_t count, FlushWork work, void* context) {
    // Only as many threads as the batch keeps busy; the others sleep on.
    const size_t wanted = std::min(threads.size(), count / kItemsPerThread);
    if (wanted == 0) {
      work(context, 0, count);
      return;
    }
    // Closed with no thread registered since the previous Run returned:
    // no thread reads the batch or the cursor now.
    batch = {work, context, count, PieceSize(count, static_cast<unsigned>(threads.size()))};
    cursor.store(0, std::memory_order_relaxed);
    const uint32_t generation = Generation(state.load(std::memory_order_relaxed)) + 1;
    state.store((uint64_t{generation} << kGenerationShift) | kOpen, std::memory_order_release);
    for (size_t i = 0; i < wanted; ++i) {
      Slot& slot = slots[i];
      slot.generation.store(generation, std::memory_order_seq_cst);
      if (slot.asleep.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(slot.mutex);
        slot.wake.notify_one();
      }
    }
    Take(batch);
    if (Active(state.fetch_and(~kOpen, std::memory_order_acq_rel)) == 0) return;
    std::unique_lock lock(idle_mutex);
    idle.wait(lock, [&] { return Active(state.load(std::memory_order_acquire)) == 0; });
  }

  void Stop() {
    stopping.store(true, std::memory_order_relaxed);
    for (size_t i = 0; i < threads.size(); ++i) {
      std::lock_guard lock(slots[i].mutex);
      slots[i].wake.notify_one();
    }
    for (std::thread& t : threads) t.join();
  }

  // The generation, whether the batch is open, and the threads registered.
  alignas(64) std::atomic<uint64_t> state{0};
  // Written only while the batch is closed and nobody is registered.
  Batch batch;
  // The next index of the batch, alone on its cache line.
  alignas(64) std::atomic<size_t> cursor{0};
  // The caller sleeps here for the last registered thread.
  alignas(64) std::mutex idle_mutex;
  std::condition_variable idle;
  std::atomic<bool> stopping{false};
  std::unique_ptr<Slot[]> slots;
  std::vector<std::thread> threads;
};

FlushPool::FlushPool(unsigned threads) : state_(std::make_unique<State>()) {
  state_->slots = std::make_unique<State::Slot[]>(threads);
  // Signals stay with the program's own threads: these never take one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  state_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      State::Slot* slot = &state_->slots[i];
      state_->threads.emplace_back([state = state_.get(), slot] { state->Serve(*slot); });
      pthread_setname_np(state_->threads.back().native_handle(), "svckit-flush");
    } catch (const std::system_error&) {
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

FlushPool::~FlushPool() {
  state_->Stop();
}

unsigned FlushPool::threads() const {
  return static_cast<unsigned>(state_->threads.size());
}

void FlushPool::Run(size_t count, FlushWork work, void* context) {
  if (count == 0) return;
  state_->Run(count, work, context);
}

namespace {

// Cleared in a forked child, which has the loop thread but none of these.
std::atomic<FlushPool*> the_pool{nullptr};

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void Warn(const char* variable, const char* value, const char* expected) {
  std::fprintf(stderr, "svckit32: %s=\"%s\" is not %s; the default is used\n", variable,
               codepage::ShownOnOneLine(value).c_str(), expected);
}

unsigned ThreadsWanted(unsigned cores) {
  const unsigned by_cores = std::clamp(cores, 2u, kMaxFlushThreads + 1) - 1;
  const char* text = std::getenv("SVCKIT32_FLUSH_THREADS");
  if (text == nullptr || *text == '\0') return by_cores;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n < 1 || n > kMaxFlushThreads || text[0] < '0' || text[0] > '9') {
    Warn("SVCKIT32_FLUSH_THREADS", text, "a number from 1 to 16");
    return by_cores;
  }
  return static_cast<unsigned>(n);
}

FlushMode Decide() {
  const FlushChoice choice = ChooseFlush(UsableCores());
  if (choice.mode == FlushMode::kInline) return FlushMode::kInline;
  auto* pool = new FlushPool(choice.threads);
  if (pool->threads() == 0) {
    // Nothing started (the system is out of threads): inline is correct too.
    delete pool;
    return FlushMode::kInline;
  }
  // Kept for the life of the process; its threads sleep when idle.
  the_pool.store(pool, std::memory_order_release);
  pthread_atfork(nullptr, nullptr, [] { the_pool.store(nullptr, std::memory_order_relaxed); });
  return FlushMode::kParallel;
}

}  // namespace

FlushChoice ChooseFlush(unsigned cores) {
  // The pool unless asked otherwise, wherever there is a core for a flush
  // thread: it is woken only for flushes large enough to pay for the
  // wake-up (kItemsPerThread a thread) and sleeps otherwise, so a flush it
  // does not help runs on the loop thread as inline, and one it does
  // finishes many times sooner.
  bool parallel = cores >= 2;
  if (const char* forced = std::getenv("SVCKIT32_FLUSH"); forced != nullptr && *forced != '\0') {
    const std::string_view mode(forced);
    if (mode == "inline" || mode == "parallel") {
      parallel = mode == "parallel";
    } else {
      Warn("SVCKIT32_FLUSH", forced, "inline or parallel");
    }
  }
  if (!parallel) return {FlushMode::kInline, 0};
  return {FlushMode::kParallel, ThreadsWanted(cores)};
}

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
  FlushPool* pool = ChosenFlushMode() == FlushMode::kParallel
                        ? the_pool.load(std::memory_order_acquire)
                        : nullptr;
  if (pool == nullptr || count == 1) {
    work(context, 0, count);
    return;
  }
  pool->Run(count, work, context);
}

}  // namespace winsock::detail
