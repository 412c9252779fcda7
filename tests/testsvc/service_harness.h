// Test support for running the test service for real: a temporary directory
// with a registry (libsvckit32.so registered by regsvr) and a host
// configuration, the kittest program as a child process whose console lines
// are read from its standard output, and loopback TCP clients. Header-only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

// The directory the programs and libraries were built into (this test's own).
inline fs::path BinDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

using Env = std::vector<std::pair<std::string, std::string>>;

// The current environment with `set` applied; an empty value removes the name.
inline std::vector<std::string> MakeEnvironment(const Env& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [n, v] : set)
    if (!v.empty()) out.push_back(n + "=" + v);
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

inline Child Spawn(const std::vector<std::string>& argv, const Env& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> environment = MakeEnvironment(env);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  return {pid, out_pipe[0], err_pipe[0]};
}

// Everything from a descriptor until its end.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; its exit status, and its output in `output`.
inline int Run(const std::vector<std::string>& argv, const Env& env, std::string* output) {
  Child child = Spawn(argv, env);
  std::string out = ReadToEnd(child.out);
  out += ReadToEnd(child.err);
  if (output) *output = out;
  return WaitExit(child.pid);
}

// A registry holding libsvckit32.so and a host configuration, in a temp dir.
class Sandbox {
 public:
  explicit Sandbox(const std::string& host_config) {
    WriteFile(config(), host_config);
    std::string output;
    const int status = Run({(BinDir() / "regsvr").string(), (BinDir() / "libsvckit32.so").string()},
                           {{"AUTOMATION_REGISTRY", registry().string()}}, &output);
    if (status != 0)
      throw std::runtime_error("regsvr failed (" + std::to_string(status) + "): " + output);
  }
  fs::path registry() const { return dir_.path() / "registry"; }
  fs::path config() const { return dir_.path() / "host.conf"; }
  Env Environment() const {
    return {{"AUTOMATION_REGISTRY", registry().string()},
            {"MXHOST_CONF", config().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
  }

 private:
  testsupport::TempDir dir_{"kittest"};
};

using Clock = std::chrono::steady_clock;

// The program the protocol tests run: this tree's kittest, or the command
// that SVCKIT32_E2E_SERVICE names (a program and its first arguments,
// separated by blanks), so that another implementation of the protocol
// can be put through the same tests.
inline std::vector<std::string> ServiceCommand() {
  const char* given = std::getenv("SVCKIT32_E2E_SERVICE");
  if (!given || !*given) return {(BinDir() / "kittest").string()};
  std::vector<std::string> words;
  std::string word;
  for (const char* c = given;; ++c) {
    if (*c == ' ' || *c == '\t' || *c == '\0') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (*c == '\0') return words;
    } else {
      word += *c;
    }
  }
}

// kittest --headless as a child; its console lines come from its standard
// output. `env` adds to or replaces the sandbox's environment.
class Service {
 public:
  explicit Service(const Sandbox& setup, std::vector<std::string> args = {"--headless"},
                   const Env& env = {}) {
    std::vector<std::string> argv = ServiceCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    Env environment = setup.Environment();
    for (const auto& [name, value] : env) {
      auto same = [&name](const auto& entry) { return entry.first == name; };
      std::erase_if(environment, same);
      environment.emplace_back(name, value);
    }
    child_ = Spawn(argv, environment);
    fcntl(child_.out, F_SETFL, O_NONBLOCK);
    fcntl(child_.err, F_SETFL, O_NONBLOCK);
  }
  ~Service() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
    close(child_.out);
    close(child_.err);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return child_.pid; }

  // The console lines written so far.
  const std::vector<std::string>& Lines() {
    Drain(0);
    return lines_;
  }
  const std::string& Errors() {
    Drain(0);
    return errors_;
  }

  // Waits until the console has at least `count` lines.
  bool WaitForLines(size_t count, int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Drain(0), lines_.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ended_) return lines_.size() >= count;
      Drain(static_cast<int>(left.count()));
    }
    return true;
  }

  // Waits for a line equal to `line` at index `from` or later; its index.
  std::optional<size_t> WaitForLine(const std::string& line, size_t from = 0,
                                    int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = from;; ++i) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!WaitForLines(i + 1, static_cast<int>(std::max<int64_t>(left.count(), 0))))
        return std::nullopt;
      if (lines_[i] == line) return i;
    }
  }

  // The port of "Listening on port N"; -1 when the start failed or timed out.
  int Port(int timeout_ms = 5000) {
    if (!WaitForLines(2, timeout_ms)) return -1;
    const std::string prefix = "Listening on port ";
    if (lines_[1].rfind(prefix, 0) != 0) return -1;
    return std::stoi(lines_[1].substr(prefix.size()));
  }

  // Sends `sig` and waits for the program to end; its exit status.
  int Stop(int sig) {
    kill(child_.pid, sig);
    const int status = WaitExit(child_.pid);
    child_.pid = -1;
    Drain(0);
    return status;
  }
  void Signal(int sig) { kill(child_.pid, sig); }
  // Waits for the program to end by itself; its exit status.
  int Wait() {
    const int status = WaitExit(child_.pid);
    child_.pid = -1;
    Drain(0);
    return status;
  }

 private:
  // Reads what is there, waiting at most timeout_ms for something to come.
  void Drain(int timeout_ms) {
    pollfd fds[2] = {{child_.out, POLLIN, 0}, {child_.err, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(child_.out, buf, sizeof buf)) > 0)
      pending_.append(buf, static_cast<size_t>(n));
    if (n == 0) ended_ = true;
    while ((n = read(child_.err, buf, sizeof buf)) > 0) errors_.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }

  Child child_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::string errors_;
  bool ended_ = false;
};

// A loopback TCP client. Waiting runs `idle` (by default a 10 ms poll of the
// socket; in-process tests pump the message loop instead).
class Client {
 public:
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
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (!idle_)
      idle_ = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
      };
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    size_t done = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
        idle_(fd_);
      } else {
        throw std::runtime_error("send failed");
      }
    }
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

}  // namespace harness
