// Giving held bytes to the system: the one send per socket that every flush
// makes (the flush before the loop waits, the flush when a socket turns
// writable, the drain of a closed socket), and what that send did, applied
// to the socket's buffer.
//
// It sits below asynchronous select and the send path: it posts nothing and
// changes no interest. Its callers pass what it returns on to
// asynchronous select, so each of them decides when the socket's events
// are brought up to date.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/sockets/socket_table.h"

namespace winsock::detail {

// At most this much storage is held by the send buffers of all open
// sockets together (HeldTotal in socket_table.h), counted as allocated
// rather than filled: 256 sockets at SendBuffer::kBound, or thousands with
// a few lines each.
constexpr size_t kMaxHeldTotal = 16 * 1024 * 1024;
// A buffer that has drained keeps its storage (up to
// SendBuffer::kKeptStorage) only while the open sockets hold no more than
// this, so storage kept by idle sockets never takes the whole total from
// the sockets being written to.
constexpr size_t kMaxKeptTotal = kMaxHeldTotal / 2;

// One socket's part of a flush: what to write, then what send did. entry is
// the open socket the bytes are held for, null for a closed socket's drain.
struct FlushJob {
  SocketEntry* entry;
  int fd;
  std::string_view bytes;
  ssize_t sent = 0;
  int err = 0;  // errno when sent < 0
};

// The sends and nothing else: reads only fd and bytes and writes only sent
// and err, so that disjoint parts of one flush can run on the flush pool's
// threads while every socket stays the loop thread's.
void WriteOut(std::span<FlushJob> jobs);

// errno of a send that only found the system's buffer full.
bool WouldBlock(int err);

// On the loop's thread, what the job's send did to its socket: the bytes
// taken leave the buffer. A send that failed for good drops what is held,
// and the error waits for the socket's next call (flush_error). A shutdown
// that waited for the held bytes is done once they are out. Returns the WSA
// error of a failure for good, 0 otherwise.
int TakeResult(const FlushJob& job);

// One send of the socket's held bytes now, and its result taken; 0 or the
// WSA error of a failure for good, as TakeResult.
int FlushUnsent(SocketEntry& e);

}  // namespace winsock::detail
