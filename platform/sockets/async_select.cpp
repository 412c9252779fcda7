// Asynchronous select over the message loop's epoll set.
//
// Each event is posted once and then disarmed until its re-enabling call:
// FD_READ by recv, FD_WRITE by a send that would block, FD_ACCEPT by accept.
// The loop watches a descriptor (level-triggered) only for the events that
// are armed, and takes it out of the epoll set when none is, so nothing
// fires again and again for an event nobody will take. A socket that holds
// output (output.h) is watched for writability until it has drained,
// whatever is selected, and is given what it holds (write_out.h) whenever
// the system takes data again.
//
// FD_CLOSE comes after the data that preceded it: while FD_READ is selected
// the close is only noticed once a read event finds nothing left to read.
// Peer FIN reports error 0, a reset WSAECONNRESET, the application's own
// shutdown of the receive side WSAECONNABORTED (posted by shutdown itself).
//
// Messages already queued when a socket is closed or re-selected are left in
// the window's queue; their wp then names a handle that is no longer open
// (calls on it fail with WSAENOTSOCK), and handles are not reused soon, so a
// stale message never reaches another socket.
#include "platform/sockets/async_select.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/sockets/write_out.h"
#include "platform/sockets/wsa_errors.h"

namespace winsock::detail {
namespace {

constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;
constexpr uint32_t kPeerClosed = EPOLLRDHUP;
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

bool Selected(const SocketEntry& e, long event) {
  return (e.events & event) != 0;
}

void Post(const SocketEntry& e, long event, int error) {
  uint32_t lp = static_cast<uint32_t>(event) | (static_cast<uint32_t>(error) << 16);
  win::PostMessage(e.hwnd, e.msg, e.handle, static_cast<win::LPARAM>(lp));
}

bool ReadWatching(const SocketEntry& e) {
  if (e.state != SocketState::kConnected || e.close_known || e.recv_shut) return false;
  if (Selected(e, FD_READ)) return e.read_armed;
  return Selected(e, FD_CLOSE) && !e.close_posted;
}

// A socket whose flush failed gets no FD_WRITE again, so its writability,
// which a broken connection reports at every wait, is not asked.
bool WriteWatching(const SocketEntry& e) {
  return e.state == SocketState::kConnected && !e.send_shut && Selected(e, FD_WRITE) &&
         e.write_armed && e.flush_error == 0;
}

uint32_t WantedInterest(const SocketEntry& e) {
  const uint32_t drain = e.state == SocketState::kConnected && !e.unsent.empty() ? kOut : 0;
  if (e.events == 0) return drain;
  switch (e.state) {
    case SocketState::kFresh:
      return 0;
    case SocketState::kListening:
      return Selected(e, FD_ACCEPT) && e.accept_armed && e.accept_backoff == 0 ? kIn : 0;
    case SocketState::kConnecting:
      return kOut;
    case SocketState::kConnected: {
      uint32_t want = 0;
      // Without FD_READ only the end of the connection is of interest, not
      // the data, which would otherwise be reported on every pump.
      if (ReadWatching(e)) want |= Selected(e, FD_READ) ? kIn | kPeerClosed : kPeerClosed;
      if (WriteWatching(e)) want |= kOut;
      return want | drain;
    }
  }
  return 0;
}

void OnSocketEvents(SOCKET s, uint32_t ev);

// Returns false when the loop refused the descriptor.
[[nodiscard]] bool UpdateInterest(SocketEntry& e) {
  uint32_t want = WantedInterest(e);
  if (!e.watched) {
    if (want == 0) return true;
    SOCKET s = e.handle;
    if (!win::WatchFd(e.fd, want, [s](uint32_t ev) { OnSocketEvents(s, ev); })) return false;
    e.watched = true;
  } else if (want != e.interest && !win::ChangeFdEvents(e.fd, want)) {
    return false;
  }
  e.interest = want;
  return true;
}

void PostCloseIfDue(SocketEntry& e) {
  if (e.close_known && !e.close_posted && Selected(e, FD_CLOSE)) {
    e.close_posted = true;
    Post(e, FD_CLOSE, e.close_error);
  }
}

void NoteClose(SocketEntry& e, int error) {
  if (e.close_known) return;
  e.close_known = true;
  e.close_error = error;
  PostCloseIfDue(e);
}

// Brings the socket's interest up to date. When the system refuses to watch
// the descriptor no event could ever come for it, so the socket ends
// instead: its close is reported (FD_CLOSE with WSAENOBUFS) and its calls
// fail with that error, and the caller's close path runs.
void Rearm(SocketEntry& e) {
  if (UpdateInterest(e)) return;
  e.conn_error = WSAENOBUFS;
  NoteClose(e, WSAENOBUFS);
}

// The errno value SO_ERROR holds for the descriptor (and clears), 0 for none.
int TakeSocketErrno(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

int PendingSocketError(const SocketEntry& e) {
  const int err = TakeSocketErrno(e.fd);
  return err == 0 ? e.conn_error : WsaErrorFromErrno(err);
}

void OnReadSide(SocketEntry& e, uint32_t ev) {
  const uint32_t ended = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  if (!ReadWatching(e) || (ev & (EPOLLIN | ended)) == 0) return;
  if (!Selected(e, FD_READ)) {
    NoteClose(e, PendingSocketError(e));
    return;
  }
  if ((ev & ended) == 0) {
    e.read_armed = false;
    Post(e, FD_READ, 0);
    return;
  }
  // The peer finished or failed: data still waiting goes first.
  char byte;
  ssize_t n = ::recv(e.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    e.read_armed = false;
    Post(e, FD_READ, 0);
  } else if (n == 0) {
    NoteClose(e, e.conn_error);
  } else if (errno != EAGAIN && errno != EINTR) {
    NoteClose(e, WsaErrorFromErrno(errno));
  } else if ((ev & (EPOLLHUP | EPOLLERR)) != 0) {
    NoteClose(e, PendingSocketError(e));  // over, though nothing says so on the read side
  }
}

// Room again after a refused send: the system takes data, and the layer's
// buffer (output.h) has drained below half, so the writer can refill it in
// big pieces.
bool WriteDue(const SocketEntry& e) {
  return WriteWatching(e) && e.unsent.size() < SendBuffer::kLowWater;
}

void OnWriteSide(SocketEntry& e, uint32_t ev) {
  if (!WriteDue(e) || (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0) return;
  e.write_armed = false;
  Post(e, FD_WRITE, 0);
}

// A connect that succeeded: every event of a connection starts armed.
void BecomeConnected(SocketEntry& e) {
  e.state = SocketState::kConnected;
  e.read_armed = true;
  e.write_armed = true;
  if (Selected(e, FD_CONNECT)) Post(e, FD_CONNECT, 0);
}

void OnConnectDone(SocketEntry& e, uint32_t ev) {
  if ((ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0) return;
  if (const int err = TakeSocketErrno(e.fd); err != 0) {
    e.state = SocketState::kFresh;  // the attempt failed; the socket is not connected
    if (Selected(e, FD_CONNECT)) Post(e, FD_CONNECT, WsaErrorFromErrno(err));
    return;
  }
  BecomeConnected(e);
  OnWriteSide(e, ev);
}

void OnSocketEvents(SOCKET s, uint32_t ev) {
  SocketEntry* e = Sockets().Find(s);
  if (e == nullptr) return;
  if (!e->unsent.empty() && (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    AfterSend(*e, FlushUnsent(*e));
  }
  if (e->events == 0) {
    Rearm(*e);
    return;
  }
  switch (e->state) {
    case SocketState::kListening:
      if (Selected(*e, FD_ACCEPT) && e->accept_armed && e->accept_backoff == 0) {
        e->accept_armed = false;
        Post(*e, FD_ACCEPT, 0);
      }
      break;
    case SocketState::kConnecting:
      OnConnectDone(*e, ev);
      break;
    case SocketState::kConnected:
      OnReadSide(*e, ev);
      OnWriteSide(*e, ev);
      break;
    case SocketState::kFresh:
      break;
  }
  Rearm(*e);
}

bool IsOutOfDescriptors(int wsa_error) {
  return wsa_error == WSAEMFILE || wsa_error == WSAENOBUFS;
}

bool IsConnectionError(int wsa_error) {
  return wsa_error == WSAECONNRESET || wsa_error == WSAECONNABORTED || wsa_error == WSAENETRESET ||
         wsa_error == WSAETIMEDOUT;
}

// The back-off is over: FD_ACCEPT is armed again. Forget stops the timer of
// a listener that is closed first.
void EndAcceptBackoff(SOCKET s) {
  SocketEntry* e = Sockets().Find(s);
  if (e == nullptr || e->accept_backoff == 0) return;
  win::KillLoopTimer(e->accept_backoff);
  e->accept_backoff = 0;
  e->accept_armed = true;
  Rearm(*e);
}

}  // namespace

int SelectEvents(SocketEntry& e, win::HWND hwnd, win::UINT msg, long events) {
  if ((events & ~kAllEvents) != 0) return WSAEINVAL;
  if (events != 0 && !win::IsWindow(hwnd)) return WSAEINVAL;
  int flags = fcntl(e.fd, F_GETFL);
  if (flags < 0 || fcntl(e.fd, F_SETFL, flags | O_NONBLOCK) != 0) return WsaErrorFromErrno(errno);
  e.nonblocking = true;
  e.hwnd = events != 0 ? hwnd : 0;
  e.msg = msg;
  e.events = events;
  // A new selection starts every event afresh: what already holds is posted.
  e.read_armed = true;
  e.accept_armed = true;
  e.write_armed = e.state == SocketState::kConnected;
  PostCloseIfDue(e);
  return UpdateInterest(e) ? 0 : WSAENOBUFS;
}

void InheritSelection(const SocketEntry& listener, SocketEntry& accepted) {
  accepted.state = SocketState::kConnected;
  accepted.nonblocking = listener.nonblocking;
  if (listener.events == 0) return;
  accepted.hwnd = listener.hwnd;
  accepted.msg = listener.msg;
  accepted.events = listener.events;
  accepted.read_armed = true;
  accepted.write_armed = true;
  Rearm(accepted);
}

void AfterListen(SocketEntry& e) {
  e.state = SocketState::kListening;
  e.accept_armed = true;
  Rearm(e);
}

void AfterAccept(SocketEntry& listener, int wsa_error) {
  if (listener.events == 0) return;
  if (IsOutOfDescriptors(wsa_error)) {
    // Re-arming now would report the same waiting connection on every
    // pump; wait a little for descriptors to come free.
    if (listener.accept_backoff == 0) {
      const SOCKET s = listener.handle;
      listener.accept_backoff = win::SetLoopTimer(kAcceptBackoffMs, [s] { EndAcceptBackoff(s); });
    }
  } else if (listener.accept_backoff == 0) {
    listener.accept_armed = true;
  }
  Rearm(listener);
}

void AfterConnect(SocketEntry& e, bool connected) {
  if (!connected) {
    e.state = SocketState::kConnecting;
  } else {
    BecomeConnected(e);
  }
  Rearm(e);
}

void AfterRecv(SocketEntry& e, int wsa_error) {
  if (IsConnectionError(wsa_error)) e.conn_error = wsa_error;
  if (e.events == 0) return;
  e.read_armed = true;
  Rearm(e);
}

void AfterSend(SocketEntry& e, int wsa_error) {
  if (IsConnectionError(wsa_error)) e.conn_error = wsa_error;
  if (e.events == 0 || wsa_error != WSAEWOULDBLOCK) return;
  e.write_armed = true;
  Rearm(e);
}

void AfterFlush(SocketEntry& e, int wsa_error) {
  AfterSend(e, wsa_error);
  if (WriteDue(e)) {
    e.write_armed = false;
    Post(e, FD_WRITE, 0);
  }
  Rearm(e);
}

void AfterShutdown(SocketEntry& e, int how) {
  if (e.state != SocketState::kConnected) return;
  if (how == SD_SEND || how == SD_BOTH) e.send_shut = true;
  if (how == SD_RECEIVE || how == SD_BOTH) {
    e.recv_shut = true;
    NoteClose(e, WSAECONNABORTED);
  }
  Rearm(e);
}

void Forget(SocketEntry& e) {
  if (e.accept_backoff != 0) win::KillLoopTimer(e.accept_backoff);
  e.accept_backoff = 0;
  if (e.watched) win::UnwatchFd(e.fd);
  e.watched = false;
  e.interest = 0;
  e.events = 0;
}

}  // namespace winsock::detail
