// Output coalescing: while the message loop dispatches, send on a connected
// socket under asynchronous select gives the system only the first piece of
// each round at once and holds the rest in the socket's SendBuffer; the loop
// flushes every socket with held bytes once (one send each) before it
// waits. Outside a dispatch send goes straight to the system, as before, so
// a caller that sends and then blocks on its peer is never kept waiting.
//
// What all open sockets hold together is bounded too (kMaxHeldTotal in
// write_out.h): a
// send that would take the total past it is not held but unbatched, given
// to the system at once for what it takes, as outside a dispatch.
//
// Nothing a caller can see changes: bytes go out in the order sent; send
// refuses (WSAEWOULDBLOCK) only when the system refuses and the socket's
// buffer is at its bound or the total at its own, and FD_WRITE follows once
// the system takes data again and the socket's buffer has drained below
// half; a flush that fails is reported by the next call on the socket;
// shutdown of the send side and closesocket let the held bytes go first,
// unless SO_LINGER {1, 0} asked for an abortive close, which discards them
// (closesocket's part is in draining.h).
#pragma once

#include <cstddef>

#include "platform/sockets/flush_pool.h"
#include "platform/sockets/socket_table.h"
#include "platform/sockets/write_out.h"

namespace winsock::detail {

// Storage the buffers give back goes to the allocator, which keeps it for
// the process; once the open sockets hold this much less than they did at
// their highest, the allocator is asked to return its free memory to the
// system, so a burst of full buffers does not stay with the process after
// it has drained.
constexpr size_t kTrimAfterRelease = kMaxHeldTotal / 2;

// With the parallel flush, the pieces of one round that go out at once
// before the rest is held for the flush; enough for a reply or two without
// delay, few enough that a fan-out is left to the flush.
constexpr size_t kDirectPerRound = 8;
// A flush of fewer sockets than this runs on the loop thread alone: handing
// it over would cost more than it saves (the pool wakes a thread for this
// many sockets only).
constexpr size_t kMinSpreadJobs = kItemsPerThread;

// The flush of the held bytes before the loop waits (the loop's before-wait
// hook): installed by the first WSAStartup, taken away by the last
// WSACleanup once every socket is closed.
void InstallFlush();
void RemoveFlush();

// The work of send on an open socket: the bytes go to the system now, or are
// held for the round's flush (batching), or both; the count taken (sent or
// held), or SOCKET_ERROR with the last error set. The caller has checked the
// arguments and the send side.
int SendOrHold(SocketEntry& e, const char* buf, int len, int posix_flags);

// shutdown of the send side: true when the system's shutdown may run now;
// false when held bytes remain, and the layer shuts the send side itself
// once they have gone out.
bool ShutdownSendNow(SocketEntry& e);

}  // namespace winsock::detail
