// What the examples' end-to-end tests share: a temporary directory, child
// processes, a sandbox with the installed kit registered in a registry of
// its own and a host configuration, the service program under test, and
// TCP clients on loopback. Header-only, for test programs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../tests/support/temp_dir.h"

extern char** environ;

namespace examples {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process with these variables set in place of the test's own;
// its standard output and error come back through pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

inline Child Spawn(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

inline std::string ReadAll(int fd) {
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

#ifdef KIT_PATH
// A registry with the installed kit in it (KIT_PATH, registered by
// REGSVR_PATH), and a host configuration.
class Sandbox {
 public:
  explicit Sandbox(const std::string& host_config = "") {
    std::ofstream(config()) << host_config;
    Child regsvr = Spawn({REGSVR_PATH, KIT_PATH}, {{"AUTOMATION_REGISTRY", registry()}});
    const std::string said = ReadAll(regsvr.out) + ReadAll(regsvr.err);
    if (WaitExit(regsvr.pid) != 0) throw std::runtime_error("regsvr failed: " + said);
  }
  std::string registry() const { return (dir_.path() / "registry").string(); }
  std::string config() const { return (dir_.path() / "host.conf").string(); }

 private:
  testsupport::TempDir dir_{"example-test"};
};
#endif

// A service program, its log lines read from its standard output.
class ServiceProgram {
 public:
  // `program` is the executable, run with `env` in place of those variables
  // of the test's own environment; it says "NAME: listening on port N" once
  // it listens, NAME being `log_name` or else its file name.
  ServiceProgram(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& log_name = "")
      : name_(log_name.empty() ? fs::path(program).filename().string() : log_name) {
    args.insert(args.begin(), program);
    child_ = Spawn(args, env);
    fcntl(child_.out, F_SETFL, O_NONBLOCK);
  }
#ifdef KIT_PATH
  ServiceProgram(const Sandbox& sandbox, const std::string& program,
                 std::vector<std::string> args = {})
      : ServiceProgram(
            program, std::move(args),
            {{"AUTOMATION_REGISTRY", sandbox.registry()}, {"MXHOST_CONF", sandbox.config()}}) {}
#endif
  ~ServiceProgram() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
    close(child_.out);
    close(child_.err);
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // Waits for a log line equal to `line`.
  bool WaitForLog(const std::string& line, int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = 0;; ++i) {
      while (i >= lines_.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) return false;
      }
      if (lines_[i] == line) return true;
    }
  }

  // The port of "NAME: listening on port N"; -1 when it did not come.
  int Port() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    const std::string prefix = name_ + ": listening on port ";
    for (size_t i = 0; Clock::now() < deadline;) {
      for (; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return std::stoi(lines_[i].substr(prefix.size()));
      if (!Read(100) && ended_) return -1;
    }
    return -1;
  }

  // Stops it with `sig`; its exit status and everything it wrote to standard error.
  int Stop(int sig, std::string* errors = nullptr) {
    if (sig) kill(child_.pid, sig);
    const int status = WaitExit(child_.pid);
    child_.pid = -1;
    const std::string said = ReadAll(child_.err);
    child_.err = -1;
    if (errors) *errors = said;
    return status;
  }

  const std::vector<std::string>& Lines() const {
    return lines_;
  }

 private:
  // Takes in what arrives within timeout_ms; false when nothing did.
  bool Read(int timeout_ms) {
    pollfd p{child_.out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(child_.out, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  std::string name_;
  Child child_;
  std::string pending_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A client on a loopback connection.
class User {
 public:
  explicit User(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~User() { close(fd_); }
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  void Say(const std::string& line) {
    const std::string bytes = line + "\r\n";
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send failed");
  }

  // The next line without its CR LF; nothing when none came in time or the
  // connection ended.
  std::optional<std::string> Hear(int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (const size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (closed_ || left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        buffer_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // The next line that is not `skip`.
  std::optional<std::string> HearBesides(const std::string& skip) {
    std::optional<std::string> line;
    while ((line = Hear()) && *line == skip) {
    }
    return line;
  }

  // Nothing more arrives and the connection ends.
  bool HearsTheEnd(int timeout_ms = 5000) {
    const std::optional<std::string> more = Hear(timeout_ms);
    return !more && closed_;
  }

  // Nothing arrives for `ms`.
  bool QuietFor(int ms) { return !Hear(ms) && !closed_; }

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace examples
