// The threads that share a flush with the loop thread: how the flush runs
// (inline on the loop thread, or spread over a few threads) is chosen once
// per process from the number of cores and SVCKIT32_FLUSH, and the pool
// runs one batch of work at a time, returning only when all of it is done.
//
// The pool's threads run nothing but the function they are handed for that
// batch; the output layer hands them only send calls on descriptors, so
// every socket, record and buffer stays the loop thread's, and nothing the
// loop does can overlap a flush.
#pragma once

#include <cstddef>

namespace winsock::detail {

enum class FlushMode { kInline, kParallel };

// SVCKIT32_FLUSH=inline or parallel forces one; otherwise a machine with
// more than kInlineUpToCores cores flushes in parallel. A pool that cannot
// start a thread flushes inline.
constexpr unsigned kInlineUpToCores = 2;
// Threads besides the loop's, at most; SVCKIT32_FLUSH_THREADS sets the
// number (1 to kMaxFlushThreads) in place of one fewer than the cores.
constexpr unsigned kMaxFlushThreads = 16;

// The mode this process flushes in, decided on first use.
FlushMode ChosenFlushMode();

// Threads of the pool besides the caller's (0 when inline).
unsigned FlushThreads();

// Runs work(context, begin, end) over [0, count) in pieces, on the pool and
// the calling thread together, and returns once every piece has finished.
// Inline it is one call on the calling thread. Not reentrant: one batch at
// a time, from the loop thread.
using FlushWork = void (*)(void* context, size_t begin, size_t end);
void RunSpread(size_t count, FlushWork work, void* context);

}  // namespace winsock::detail
