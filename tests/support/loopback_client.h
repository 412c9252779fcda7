// TCP on loopback for tests: a line client of a service, and a port held by
// a socket of the test's own. Header-only; both the tree's tests and the
// examples' (which include it by a relative path) use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace testsupport {

// A loopback TCP client. Waiting runs `idle` (by default a 10 ms poll of the
// socket; in-process tests pump the message loop instead).
class Client {
 public:
  using Clock = std::chrono::steady_clock;
  using Idle = std::function<void(int fd)>;

  // mss > 0: the segment size announced to the service (set before connecting).
  explicit Client(int port, Idle idle = {}, int mss = 0) : idle_(std::move(idle)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (mss > 0) {
      setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
      int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int error = errno;
      close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (!idle_)
      idle_ = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
      };
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    if (!SendUnlessDropped(bytes)) throw std::runtime_error("send failed");
  }
  // Sends all of `bytes`; false when the service ended the connection first
  // (what it sent before is still there to read). Throws when the service
  // takes nothing for 10 s.
  bool SendUnlessDropped(const std::string& bytes) {
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (Clock::now() >= deadline) throw std::runtime_error("send did not finish");
        idle_(fd_);
      } else {
        return false;
      }
    }
    return true;
  }

  // The next line without its CR LF; empty when none came in time or the
  // connection ended first. `arrived`: when the kernel took in the last
  // piece of it (nanoseconds on the system clock).
  std::optional<std::string> ReadLine(int timeout_ms = 5000, int64_t* arrived = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (const size_t end = buffer_.find("\r\n", head_); end != std::string::npos) {
        std::string line = buffer_.substr(head_, end - head_);
        head_ = end + 2;
        // Lines are taken by moving head_; the taken front goes now and then,
        // so reading many short lines costs no more than receiving them.
        if (head_ >= 65536 && head_ * 2 >= buffer_.size()) {
          buffer_.erase(0, head_);
          head_ = 0;
        }
        if (arrived) *arrived = arrived_;
        return line;
      }
      if (closed_ || Clock::now() >= deadline) return std::nullopt;
      if (!Receive()) idle_(fd_);
    }
  }

  // Waits for the service to close the connection; what came before the end
  // and was not read yet is in Unread().
  bool WaitClosed(int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_) {
      if (Clock::now() >= deadline) return false;
      if (!Receive()) idle_(fd_);
    }
    return true;
  }

  // Nothing arrives for `ms` (the connection may stay open or close).
  bool QuietFor(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (!Receive()) idle_(fd_);
    }
    return buffer_.size() == head_;
  }

  // Waits until the peer's kernel has acknowledged every byte sent, so that
  // all of it is waiting at the service even while the service is stopped.
  bool WaitAcknowledged(int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int unacked = 1; Clock::now() < deadline;) {
      if (ioctl(fd_, SIOCOUTQ, &unacked) != 0) return false;
      if (unacked == 0) return true;
      poll(nullptr, 0, 2);
    }
    return false;
  }

  // Ends the connection from this side: an orderly close, or with a reset
  // (SO_LINGER {1, 0}, then close). Nothing more is read after it.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = true;
  }
  void Reset() {
    if (fd_ >= 0) {
      linger hard{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Close();
  }

  std::string Unread() const { return buffer_.substr(head_); }
  bool Closed() const { return closed_; }
  int fd() const { return fd_; }
  // The connection ended with a reset rather than an orderly close.
  bool WasReset() const { return reset_; }

 private:
  // Takes in what waits; false when nothing did.
  bool Receive() {
    char buf[65536];
    bool got = false;
    for (;;) {
      iovec io{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &msg, 0);
      if (n > 0) {
        buffer_.append(buf, static_cast<size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            arrived_ = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
          }
        }
        got = true;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          reset_ = n < 0 && errno == ECONNRESET;
          closed_ = true;
          got = true;
        }
        return got;
      }
    }
  }

  int fd_ = -1;
  Idle idle_;
  std::string buffer_;
  size_t head_ = 0;  // where the unread part of buffer_ begins
  int64_t arrived_ = 0;
  bool closed_ = false;
  bool reset_ = false;
};

// A loopback socket bound to a port the kernel chose, holding it as long as
// it lives: listening, so that a service that tries the port finds it in
// use, or only bound, for a port to let go (FreePort).
class HeldPort {
 public:
  explicit HeldPort(bool listening = true) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && listen(fd_, 1) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int error = errno;
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(error));
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback port that nothing holds now: one the kernel gave and took back.
inline int FreePort() {
  return HeldPort(false).port();
}

}  // namespace testsupport
