// Telnet connections: reads decoded, sends encoded, owed answers first.
#include "platform/sockets/telnet_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/sockets/async_select.h"
#include "platform/sockets/output.h"
#include "platform/sockets/wsa_errors.h"

namespace winsock::detail {
namespace {

// The wire form's storage kept between sends: a line's worth is, a large
// send's is given back.
constexpr size_t kKeptWire = 64 * 1024;

// What the decoder owes the peer goes out as far as the send path takes it
// now; the rest waits for the next recv or send on the socket.
void SendOwed(SocketEntry& e) {
  std::string& owed = e.telnet->replies();
  if (owed.empty()) return;
  if (e.send_shut) {
    owed.clear();  // nothing goes out after a shutdown of the send side
    return;
  }
  const int n = SendOrHold(e, owed.data(), static_cast<int>(owed.size()), 0);
  if (n > 0) owed.erase(0, static_cast<size_t>(n));
}

// The peer's stream cannot be decoded any further: the connection ends the
// way one over a kit limit does, reported as closed and reset when closed.
void Abort(SocketEntry& e) {
  std::fprintf(stderr, "svckit32: socket %d: %s; the connection is aborted\n", e.handle,
               e.telnet->failure().c_str());
  const linger reset{1, 0};
  ::setsockopt(e.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  e.abortive = true;
  ::shutdown(e.fd, SHUT_RD);
  AfterShutdown(e, SD_RECEIVE);
}

}  // namespace

ssize_t TelnetReceive(SocketEntry& e, char* buf, size_t len, int posix_flags) {
  if (posix_flags != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (len == 0 || e.telnet->failed()) return 0;
  SendOwed(e);
  // Decoding never adds bytes, so what one read takes decodes into buf.
  std::array<char, 4096> raw;
  const size_t want = std::min(len, raw.size());
  for (size_t read = 0; read < kMaxTelnetReadPerRecv;) {
    const ssize_t n = ::recv(e.fd, raw.data(), want, 0);
    if (n <= 0) return n;
    read += static_cast<size_t>(n);
    size_t decoded = 0;
    const bool ok =
        e.telnet->Decode(std::string_view(raw.data(), static_cast<size_t>(n)), buf, &decoded);
    SendOwed(e);
    if (!ok) {
      Abort(e);
      return static_cast<ssize_t>(decoded);
    }
    if (decoded > 0) return static_cast<ssize_t>(decoded);
  }
  errno = EAGAIN;
  return -1;
}

int TelnetSend(SocketEntry& e, const char* buf, int len, int posix_flags) {
  std::string& owed = e.telnet->replies();
  if (!owed.empty()) {
    const int n = SendOrHold(e, owed.data(), static_cast<int>(owed.size()), posix_flags);
    if (n < 0) return n;
    owed.erase(0, static_cast<size_t>(n));
    if (!owed.empty()) {
      AfterSend(e, WSAEWOULDBLOCK);
      return Fail(WSAEWOULDBLOCK);
    }
  }
  const std::string_view bytes(buf, std::min(static_cast<size_t>(len), kMaxTelnetSendPerCall));
  // Kept from one send to the next (and never destroyed, like the layer's
  // other tables); the layer's calls run on one thread, as its table of
  // sockets has no lock.
  static auto* const wire = new std::string;
  wire->clear();
  e.telnet->Encode(bytes, wire);
  const int n = SendOrHold(e, wire->data(), static_cast<int>(wire->size()), posix_flags);
  if (n < 0) return n;
  bool split = false;
  const size_t carried = TelnetCodec::BytesCarried(bytes, static_cast<size_t>(n), &split);
  if (split) owed.insert(0, 1, '\xff');
  if (wire->capacity() > kKeptWire) std::string().swap(*wire);
  return static_cast<int>(carried);
}

}  // namespace winsock::detail
