// The socket calls: startup counting, handle lookup, and each call passed on
// to its POSIX counterpart with errno turned into a WSA number. What a call
// means for asynchronous select is left to the hooks in async_select.h, the
// send path with its held output to output.h, and a close with held bytes
// to draining.h.
//
// The layer's files, and which of the others each includes and calls: only
// files further down the list, so no two depend on each other.
//
//   winsock.cpp   the calls            -> telnet_connection, output, draining,
//                                         async_select, posix_ioctl, socket_table
//   telnet_connection  recv and send of a connection in telnet mode
//                                      -> output, async_select
//   output        the send path, the flush before the loop waits
//                                      -> async_select, write_out, flush_pool
//   draining      closed sockets' descriptors until their bytes are out
//                                      -> write_out
//   async_select  events posted, the loop's interest, the accept back-off
//                                      -> write_out
//   write_out     the one send of held bytes, and its result on the buffer
//                                      -> socket_table
//   socket_table  handles, entries, the storage the buffers hold
//                                      -> send_buffer, telnet_codec
//   flush_pool, send_buffer, posix_ioctl: none
//   telnet_codec  telnet decoding and encoding: libtelnet, nothing of the layer
//
// wsa_errors (the last error, errno to WSA numbers) and winsock.h (the
// platform's types and numbers) serve every file; the message loop
// (platform/windows) is below them all: descriptor watches, posted
// messages, loop timers, and the before-wait hook installed by WSAStartup.
#include "platform/sockets/winsock.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sockets/async_select.h"
#include "platform/sockets/draining.h"
#include "platform/sockets/output.h"
#include "platform/sockets/posix_ioctl.h"
#include "platform/sockets/socket_table.h"
#include "platform/sockets/telnet_connection.h"
#include "platform/sockets/wsa_errors.h"

namespace winsock {
namespace {

using detail::Fail;
using detail::FailErrno;
using detail::SocketEntry;
using detail::Sockets;
using detail::WsaErrorFromErrno;

constexpr uint16_t kVersion = 0x0101;  // 1.1, as MAKEWORD(1, 1)
constexpr uint16_t kMaxUdpDatagram = 65507;

int startup_count = 0;

bool Started() {
  if (startup_count > 0) return true;
  Fail(WSANOTINITIALISED);
  return false;
}

// The open socket behind a handle; nullptr, with the last error set, when
// the layer is not started or the handle is not an open socket.
SocketEntry* Lookup(SOCKET s) {
  if (!Started()) return nullptr;
  SocketEntry* e = Sockets().Find(s);
  if (e == nullptr) Fail(WSAENOTSOCK);
  return e;
}

void Close(SocketEntry& e) {
  detail::Forget(e);
  detail::CloseDescriptor(e);
  Sockets().Remove(e.handle);
}

// recv and send flags: the platform's values, which happen to be the same
// bits as POSIX for these, except MSG_WAITALL.
bool ConvertFlags(int flags, bool receiving, int* posix) {
  constexpr int kOob = 1, kPeek = 2, kDontRoute = 4, kWaitAll = 8;
  int allowed = kOob | kDontRoute | (receiving ? kPeek | kWaitAll : 0);
  if ((flags & ~allowed) != 0) return false;
  *posix = ((flags & kOob) ? MSG_OOB : 0) | ((flags & kPeek) ? MSG_PEEK : 0) |
           ((flags & kDontRoute) ? MSG_DONTROUTE : 0) | ((flags & kWaitAll) ? MSG_WAITALL : 0);
  return true;
}

// recv on a socket the layer knows to be empty in this dispatch round (an
// earlier recv of the round returned less than it asked for) needs no system
// call to learn that it would block.
bool KnownEmpty(const SocketEntry& e, int posix_flags, int len) {
  return posix_flags == 0 && len > 0 && e.events != 0 && win::Dispatching() &&
         e.drained_round == win::DispatchRound();
}

void NoteReceived(SocketEntry& e, int posix_flags, int len, ssize_t got) {
  if (posix_flags == 0 && got > 0 && got < len && e.events != 0 && win::Dispatching()) {
    e.drained_round = win::DispatchRound();
  }
}

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// getsockname, getpeername.
template <typename Call>
int AddressCall(SOCKET s, sockaddr* name, int* namelen, Call call) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (name == nullptr || namelen == nullptr || *namelen < 0) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (call(e->fd, name, &len) != 0) return FailErrno(errno);
  *namelen = static_cast<int>(len);
  return 0;
}

}  // namespace

int WSAStartup(uint16_t version_requested, WSADATA* data) {
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wVersion = kVersion;
  data->wHighVersion = kVersion;
  std::strncpy(data->szDescription, "Sockets 1.1 over POSIX sockets, asynchronous select",
               sizeof data->szDescription - 1);
  std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  data->iMaxSockets = static_cast<uint16_t>(std::min<rlim_t>(files.rlim_cur, 0xFFFF));
  data->iMaxUdpDg = kMaxUdpDatagram;
  int major = version_requested & 0xFF;
  int minor = version_requested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (startup_count++ == 0) detail::InstallFlush();
  return 0;
}

int WSACleanup() {
  if (!Started()) return SOCKET_ERROR;
  if (--startup_count == 0) {
    for (SOCKET s : Sockets().Handles()) Close(*Sockets().Find(s));
    detail::AbandonDraining();
    detail::RemoveFlush();
  }
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailErrno(errno);
  SocketEntry& e = Sockets().Add(fd);
  e.nonblocking = (type & SOCK_NONBLOCK) != 0;
  return e.handle;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (name == nullptr || namelen < 0) return Fail(WSAEFAULT);
  if (::bind(e->fd, name, static_cast<socklen_t>(namelen)) != 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (::listen(e->fd, backlog) != 0) return FailErrno(errno);
  detail::AfterListen(*e);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  SocketEntry* listener = Lookup(s);
  if (listener == nullptr) return INVALID_SOCKET;
  if (addr != nullptr && (addrlen == nullptr || *addrlen < 0)) return Fail(WSAEFAULT);
  socklen_t len = addr != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
  int flags = SOCK_CLOEXEC | (listener->nonblocking ? SOCK_NONBLOCK : 0);
  int fd = ::accept4(listener->fd, addr, addr != nullptr ? &len : nullptr, flags);
  if (fd < 0) {
    int err = WsaErrorFromErrno(errno);
    detail::AfterAccept(*listener, err);
    return Fail(err);
  }
  SocketEntry& accepted = Sockets().Add(fd);  // entries do not move: listener stays valid
  if (listener->telnet_listener) accepted.telnet = std::make_unique<detail::TelnetCodec>();
  detail::InheritSelection(*listener, accepted);
  detail::AfterAccept(*listener, 0);
  if (addr != nullptr) *addrlen = static_cast<int>(len);
  return accepted.handle;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (name == nullptr || namelen < 0) return Fail(WSAEFAULT);
  if (::connect(e->fd, name, static_cast<socklen_t>(namelen)) == 0) {
    detail::AfterConnect(*e, true);
    return 0;
  }
  if (errno == EINPROGRESS) {
    detail::AfterConnect(*e, false);
    return Fail(WSAEWOULDBLOCK);  // the platform's answer for a connect under way
  }
  return FailErrno(errno);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  int posix_flags;
  if (!ConvertFlags(flags, true, &posix_flags)) return Fail(WSAEOPNOTSUPP);
  if (e->recv_shut) return 0;
  // A failed flush took the system's pending error, so this recv is the
  // only one to report it; it still re-enables FD_READ, as every recv does,
  // or the close behind it would never be noticed.
  if (e->flush_error != 0 && !e->flush_error_read) {
    e->flush_error_read = true;
    detail::AfterRecv(*e, e->flush_error);
    return Fail(e->flush_error);
  }
  if (KnownEmpty(*e, posix_flags, len)) {
    detail::AfterRecv(*e, WSAEWOULDBLOCK);
    return Fail(WSAEWOULDBLOCK);
  }
  if ((posix_flags & MSG_PEEK) != 0) e->drained_round = 0;  // data seen is data to read
  ssize_t n = e->telnet ? detail::TelnetReceive(*e, buf, static_cast<size_t>(len), posix_flags)
                        : ::recv(e->fd, buf, static_cast<size_t>(len), posix_flags);
  int err = n < 0 ? WsaErrorFromErrno(errno) : 0;
  // Decoded bytes fewer than asked say nothing of what the system still holds.
  if (!e->telnet) NoteReceived(*e, posix_flags, len, n);
  detail::AfterRecv(*e, err);
  return n < 0 ? Fail(err) : static_cast<int>(n);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  int posix_flags;
  if (!ConvertFlags(flags, false, &posix_flags)) return Fail(WSAEOPNOTSUPP);
  if (e->send_shut) return Fail(WSAESHUTDOWN);
  return e->telnet ? detail::TelnetSend(*e, buf, len, posix_flags)
                   : detail::SendOrHold(*e, buf, len, posix_flags);
}

// A connection the layer knows as connected counts as shut down even when
// the system answers ENOTCONN because a reset already ended it, so the
// application's close notification still comes.
int shutdown(SOCKET s, int how) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) return Fail(WSAEINVAL);
  int posix_how = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  // The send side waits for held output; the layer shuts it once that is out.
  if (how != SD_RECEIVE && !detail::ShutdownSendNow(*e)) posix_how = how == SD_BOTH ? SHUT_RD : -1;
  int result = posix_how < 0 ? 0 : ::shutdown(e->fd, posix_how);
  int err = errno;
  detail::AfterShutdown(*e, how);
  return result == 0 ? 0 : FailErrno(err);
}

int SetTelnetMode(SOCKET s, bool on) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (e->state != detail::SocketState::kListening) return Fail(WSAEINVAL);
  e->telnet_listener = on;
  return 0;
}

int closesocket(SOCKET s) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  Close(*e);
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, uint32_t* argp) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (argp == nullptr) return Fail(WSAEFAULT);
  if (cmd == FIONBIO) {
    bool on = *argp != 0;
    if (!on && e->events != 0) return Fail(WSAEINVAL);  // asynchronous select needs non-blocking
    if (!SetNonBlocking(e->fd, on)) return FailErrno(errno);
    e->nonblocking = on;
    return 0;
  }
  if (cmd == FIONREAD) {
    int waiting = 0;
    if (!e->recv_shut && !detail::BytesWaiting(e->fd, &waiting)) return FailErrno(errno);
    *argp = static_cast<uint32_t>(waiting);
    e->drained_round = 0;  // data seen is data to read
    return 0;
  }
  return Fail(WSAEINVAL);
}

size_t OutputInFlight(SOCKET s) {
  const SocketEntry* e = Sockets().Find(s);
  if (e == nullptr) return 0;
  int queued = 0;
  if (!detail::BytesUnsent(e->fd, &queued) || queued < 0) queued = 0;
  return e->unsent.size() + static_cast<size_t>(queued);
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  return AddressCall(s, name, namelen, ::getsockname);
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  return AddressCall(s, name, namelen, ::getpeername);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (optlen < 0 || (optval == nullptr && optlen > 0)) return Fail(WSAEFAULT);
  if (::setsockopt(e->fd, level, optname, optval, static_cast<socklen_t>(optlen)) != 0) {
    return FailErrno(errno);
  }
  if (level == SOL_SOCKET && optname == SO_LINGER && optlen >= static_cast<int>(sizeof(linger))) {
    linger l;
    std::memcpy(&l, optval, sizeof l);
    e->abortive = l.l_onoff != 0 && l.l_linger == 0;
  }
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  if (optval == nullptr || optlen == nullptr || *optlen < 0) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (::getsockopt(e->fd, level, optname, optval, &len) != 0) return FailErrno(errno);
  if (level == SOL_SOCKET && optname == SO_ERROR && len >= sizeof(int)) {
    int err;
    std::memcpy(&err, optval, sizeof err);
    if (err != 0) err = WsaErrorFromErrno(err);
    std::memcpy(optval, &err, sizeof err);
  }
  *optlen = static_cast<int>(len);
  return 0;
}

int WSAAsyncSelect(SOCKET s, win::HWND hwnd, win::UINT msg, long events) {
  SocketEntry* e = Lookup(s);
  if (e == nullptr) return SOCKET_ERROR;
  int err = detail::SelectEvents(*e, hwnd, msg, events);
  return err == 0 ? 0 : Fail(err);
}

}  // namespace winsock
