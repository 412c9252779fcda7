// The telnet mode of a connection (telnet_codec.h) where the socket calls
// meet the descriptor: recv returns what the peer typed, decoded from what
// it sent, and send puts out what it is given with 0xFF doubled, the
// answers the decoder owes the peer going out between whole pieces of
// output. A connection has the mode when it was accepted on a listener
// that SetTelnetMode switched on; every other socket is untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/sockets/socket_table.h"

namespace winsock::detail {

// The most one recv on a telnet connection reads from the system while what
// arrives holds only commands; then it answers WSAEWOULDBLOCK and FD_READ
// comes again for the rest, so a peer sending nothing but commands costs one
// read event no more than one sending text.
constexpr size_t kMaxTelnetReadPerRecv = 64 * 1024;
// The most of the caller's bytes one send on a telnet connection takes (a
// short count, as the system's send may give, for the rest), so the wire
// form it builds stays small.
constexpr size_t kMaxTelnetSendPerCall = 1024 * 1024;

// recv with flags 0 on a telnet connection, as ::recv returns (errno set on
// -1; 0 at the end of the stream). Other flags fail with EOPNOTSUPP: a peek
// or out-of-band read has no decoded form. A stream the decoder cannot go
// on with aborts the connection: its reason on standard error, FD_CLOSE
// with WSAECONNABORTED, and a reset when the socket is closed; this recv
// and those after it return 0.
ssize_t TelnetReceive(SocketEntry& e, char* buf, size_t len, int posix_flags);

// send on a telnet connection, as SendOrHold returns, counted in the
// caller's bytes: a 0xFF counts once both its bytes went (the second is
// owed first when only one did).
int TelnetSend(SocketEntry& e, const char* buf, int len, int posix_flags);

}  // namespace winsock::detail
