// The per-thread last error and the errno to WSA number mapping.
#include "platform/sockets/wsa_errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/sockets/winsock.h"

namespace winsock {
namespace {

// Maps errno values to WSA numbers and keeps the latest failure per thread. One table is searched
// both ways, by errno in WsaErrorFromErrno and by WSA number in WSAErrorText. FailErrno maps and
// hands over to Fail, which stores the number; nothing here resets it on success.
thread_local int last_error = 0;

struct Mapping {
  int err;
  int wsa;
};

// Row order matters where several errno values share a WSA number: the text comes from the first
// match, so WSAEACCES is described by EACCES, not EPERM.
constexpr Mapping kMappings[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // the connection is gone; a local shutdown is caught before the call
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EHOSTDOWN, WSAEHOSTUNREACH},
};

}  // namespace

int WSAGetLastError() {
  return last_error;
}
void WSASetLastError(int error) {
  last_error = error;
}

std::string WSAErrorText(int error) {
  std::string text;
  // No table row yields this number, so it needs its own words.
  if (error == WSANOTINITIALISED) {
    text = "the socket layer is not started";
  } else {
    for (const auto& m : kMappings) {
      if (m.wsa == error) {
        text = std::strerror(m.err);
        break;
      }
    }
  }
  const std::string number = "WSA error " + std::to_string(error);
  // A number without a row, such as 10091, gives just "WSA error 10091".
  return text.empty() ? number : text + " (" + number + ")";
}

namespace detail {

// An errno without a row becomes WSAEINVAL, and so does 0, so callers must rule out success first.
int WsaErrorFromErrno(int err) {
  for (const auto& m : kMappings) {
    if (m.err == err) return m.wsa;
  }
  return WSAEINVAL;
}

// The returned SOCKET_ERROR equals INVALID_SOCKET, so calls that return a handle can return this
// result too.
int Fail(int wsa_error) {
  last_error = wsa_error;
  return SOCKET_ERROR;
}

int FailErrno(int err) {
  return Fail(WsaErrorFromErrno(err));
}

}  // namespace detail
}  // namespace winsock
