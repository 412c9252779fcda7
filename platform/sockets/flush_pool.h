// The threads that may share a flush with the loop thread: how the flush
// runs (inline on the loop thread, or spread over a few threads) is chosen
// once per process from SVCKIT32_FLUSH and SVCKIT32_FLUSH_THREADS, and the
// pool runs one batch of work at a time, returning only when all of it is
// done.
//
// The pool's threads run nothing but the function they are handed for that
// batch; the output layer hands them only send calls on descriptors, so
// every socket, record and buffer stays the loop thread's, and nothing the
// loop does can overlap a flush.
#pragma once

#include <cstddef>
#include <memory>

namespace winsock::detail {

enum class FlushMode { kInline, kParallel };

// Threads besides the loop's, at most; SVCKIT32_FLUSH_THREADS sets the
// number (1 to kMaxFlushThreads) in place of one fewer than the cores.
constexpr unsigned kMaxFlushThreads = 16;

// How a process flushes: on the pool unless SVCKIT32_FLUSH=inline asks for
// the loop thread alone, or `cores` is 1 (SVCKIT32_FLUSH=parallel, or
// empty, is the default; parallel forces the pool on one core too). The
// pool has SVCKIT32_FLUSH_THREADS threads, or one fewer than `cores` (at
// least 1, at most kMaxFlushThreads). A value
// that is none of these is named on standard error (control bytes shown as
// \xNN, so that it cannot forge lines) and the default is used.
struct FlushChoice {
  FlushMode mode;
  unsigned threads;  // 0 when inline
};
FlushChoice ChooseFlush(unsigned cores);

// The mode this process flushes in, decided on first use. A pool that
// cannot start a thread flushes inline.
FlushMode ChosenFlushMode();

// Threads of the pool besides the caller's (0 when inline).
unsigned FlushThreads();

using FlushWork = void (*)(void* context, size_t begin, size_t end);

// A batch is cut into about this many pieces per thread (the caller's
// included), so a thread slow to start or to finish a send leaves its share
// to the others; a piece holds at most kMaxPiece items, so the last pieces
// of a large batch end close together.
constexpr size_t kPiecesPerThread = 4;
constexpr size_t kMaxPiece = 16;
// Items a sleeping thread should have at least for it to be woken: its
// wake-up and its sleep cost two system calls and some microseconds, which
// this many sends make small beside them (a lockstep round of 100 clients
// wakes one thread, a fan-out to thousands every one).
constexpr size_t kItemsPerThread = 64;

// The items in a piece of a batch of `count` on a pool of `threads`.
size_t PieceSize(size_t count, unsigned threads);

// A set of threads that runs one batch at a time together with the caller.
// The process has one (see RunSpread); tests make their own.
class FlushPool {
 public:
  // Starts up to `threads` threads; threads() says how many did.
  explicit FlushPool(unsigned threads);
  // Stops and joins the threads. Not while Run is running.
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  unsigned threads() const;

  // Runs work(context, begin, end) over [0, count) in pieces, each index
  // exactly once, on the pool's threads and the calling thread together,
  // and returns once every piece has finished; no piece of this batch runs
  // after it returns. Not reentrant: one caller, one batch at a time. The
  // work must not throw.
  void Run(size_t count, FlushWork work, void* context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Run on the process's pool, or, inline, as one call on the calling thread.
void RunSpread(size_t count, FlushWork work, void* context);

}  // namespace winsock::detail
