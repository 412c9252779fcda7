// Error numbers of the socket layer: the per-thread last error and the
// mapping from POSIX errno values to the platform's WSA numbers.
#pragma once

namespace winsock::detail {

// The WSA number for a POSIX errno value; an errno with no counterpart of
// its own maps to WSAEINVAL.
int WsaErrorFromErrno(int err);

// Records `wsa_error` as the last error and returns SOCKET_ERROR, for the
// failure paths of the calls that return an int.
int Fail(int wsa_error);
// The same for errno.
int FailErrno(int err);

}  // namespace winsock::detail
