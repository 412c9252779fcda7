// The descriptors of closed sockets whose held bytes still go out: closesocket
// lets what the socket held go first, as the system does with its own buffer
// after a graceful close, within a time and a total of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets/socket_table.h"

namespace winsock::detail {

// How long bytes still held when a socket is closed are pushed out after
// it; what has not gone out by then is dropped with the descriptor.
constexpr uint32_t kDrainAtCloseMs = 20000;
// At most this much of closed sockets' output is held for draining at once;
// a close that would go past it drops its held bytes at once.
constexpr size_t kMaxDrainingBytes = 16 * 1024 * 1024;
// How often the draining sockets are checked against kDrainAtCloseMs (a
// loop timer, running only while a descriptor drains).
constexpr uint32_t kDrainCheckMs = 1000;

// closesocket, after Forget: closes the descriptor, or keeps it open while
// the held bytes drain (within kDrainAtCloseMs and kMaxDrainingBytes). The
// entry's buffer is left empty either way.
void CloseDescriptor(SocketEntry& e);

// WSACleanup: the descriptors still draining are closed now.
void AbandonDraining();

}  // namespace winsock::detail
