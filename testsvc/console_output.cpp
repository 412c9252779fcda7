// ConsoleOutput: choosing how the console's descriptor is written, the
// writes themselves, the loop's writability watch, and the drain at the end.
#include "console_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/windows/windows.h"

namespace testsvc {

namespace {

// A description of our own on the pipe or terminal behind fd, non-blocking;
// -1 when the system gives none (no /proc, or a named pipe nobody reads,
// which a non-blocking open refuses).
int ReopenNonBlocking(int fd, const struct stat& original) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = open(path.c_str(), kFlags);
  if (own < 0 && isatty(fd)) {
    const char* name = ttyname(fd);
    if (name != nullptr) own = open(name, kFlags);
  }
  if (own < 0) return -1;
  struct stat reopened;
  if (fstat(own, &reopened) != 0 || reopened.st_dev != original.st_dev ||
      reopened.st_ino != original.st_ino) {
    close(own);
    return -1;
  }
  return own;
}

}  // namespace

ConsoleOutput::ConsoleOutput(int fd, size_t capacity, Reopen reopen)
    : out_fd_(fd), buffer_(capacity) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;  // no output at all: each write fails at once
  if (S_ISSOCK(st.st_mode)) {
    method_ = Method::kSend;
  } else if (S_ISFIFO(st.st_mode) || isatty(fd)) {
    if (reopen == Reopen::kAllowed) own_fd_ = ReopenNonBlocking(fd, st);
    method_ = own_fd_ >= 0 ? Method::kReopened : Method::kPolled;
    if (own_fd_ >= 0) out_fd_ = own_fd_;
  }
  if (method_ == Method::kDirect) return;
  // Watched for writability once, so that a descriptor epoll refuses is
  // known now; then only while lines wait.
  watched_ = win::WatchFd(out_fd_, EPOLLOUT, [this](uint32_t) {
    Flush();
    WatchWhileWaiting();
  });
  if (watched_) win::ChangeFdEvents(out_fd_, 0);
}

ConsoleOutput::~ConsoleOutput() {
  if (watched_) win::UnwatchFd(out_fd_);
  if (own_fd_ >= 0) close(own_fd_);
}

void ConsoleOutput::Write(std::string_view line) {
  buffer_.Push(line);
  // While the loop watches for writability, lines wait behind the ones
  // before them; otherwise this is the moment to write.
  if (armed_) return;
  Flush();
  WatchWhileWaiting();
}

bool ConsoleOutput::Finish(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  buffer_.AnnounceDrops();
  if (watched_) win::UnwatchFd(out_fd_);
  watched_ = armed_ = false;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    Flush();
    // A direct write that did not finish has nothing to wait for.
    if (buffer_.Empty() || method_ == Method::kDirect) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd writable{out_fd_, POLLOUT, 0};
    const int ready = poll(&writable, 1, static_cast<int>(left));
    if (ready == 0 || (ready < 0 && errno != EINTR)) break;
  }
  return buffer_.Empty();
}

void ConsoleOutput::Flush() {
  while (!buffer_.Empty()) {
    const long taken = WriteSome(buffer_.NextWrite(PIPE_BUF));
    if (taken > 0) {
      buffer_.Consume(static_cast<size_t>(taken));
    } else if (taken < 0 && errno == EINTR) {
      continue;
    } else if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // The output failed (EPIPE, EIO, no space...): what waits is lost, as
      // a blocking write's lines would be; later lines try again.
      lines_lost_ += buffer_.Discard();
      return;
    }
  }
}

void ConsoleOutput::WatchWhileWaiting() {
  const bool waiting = !buffer_.Empty();
  if (!watched_ || waiting == armed_) return;
  armed_ = win::ChangeFdEvents(out_fd_, waiting ? uint32_t{EPOLLOUT} : uint32_t{0}) && waiting;
}

long ConsoleOutput::WriteSome(std::string_view bytes) {
  switch (method_) {
    case Method::kSend:
      return send(out_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Method::kPolled: {
      // Error and hang-up states go on to the write, which reports them.
      pollfd writable{out_fd_, POLLOUT, 0};
      const int ready = poll(&writable, 1, 0);
      if (ready < 0) return -1;
      if (ready == 0) {
        errno = EAGAIN;
        return -1;
      }
      return write(out_fd_, bytes.data(), bytes.size());
    }
    case Method::kDirect:
    case Method::kReopened:
      break;
  }
  return write(out_fd_, bytes.data(), bytes.size());
}

}  // namespace testsvc
