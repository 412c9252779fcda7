// The sends of held bytes, and their results taken on the loop's thread.
#include "platform/sockets/write_out.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/sockets/wsa_errors.h"

namespace winsock::detail {

void WriteOut(std::span<FlushJob> jobs) {
  for (FlushJob& job : jobs) {
    do {
      // MSG_DONTWAIT keeps a full system buffer from stalling the caller even on a blocking
      // socket; MSG_NOSIGNAL makes a broken connection an EPIPE result instead of a signal.
      job.sent = ::send(job.fd, job.bytes.data(), job.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (job.sent < 0 && errno == EINTR);
    // errno is per thread and a later send may overwrite it, so the job carries it to TakeResult.
    job.err = job.sent < 0 ? errno : 0;
  }
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

int TakeResult(const FlushJob& job) {
  SocketEntry& e = *job.entry;
  int failed = 0;
  // With 1000 bytes held and 400 sent, 600 stay for a later flush; a send that would block leaves
  // all 1000.
  if (job.sent >= 0) {
    e.unsent.Consume(static_cast<size_t>(job.sent));
    if (e.unsent.empty() && HeldTotal() > kMaxKeptTotal) e.unsent.Clear();
  } else if (!WouldBlock(job.err)) {
    failed = WsaErrorFromErrno(job.err);
    e.flush_error = failed;
    e.flush_error_read = false;
    e.unsent.Clear();
    // The buffer is now empty, so a flag left set would trigger the shutdown below on a failed
    // connection.
    e.shutdown_waits = false;
  }
  if (e.unsent.empty() && e.shutdown_waits) {
    e.shutdown_waits = false;
    ::shutdown(e.fd, SHUT_WR);
  }
  return failed;
}

int FlushUnsent(SocketEntry& e) {
  if (e.unsent.empty()) return 0;
  FlushJob job{&e, e.fd, e.unsent.View()};
  WriteOut({&job, 1});
  return TakeResult(job);
}

}  // namespace winsock::detail
