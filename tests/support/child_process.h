// Child processes for tests that run the programs for real: an environment
// built from the test's own, a program run to its end with its output, and a
// running program whose standard output is taken in as lines and whose
// standard error is kept. Header-only; both the tree's tests and the
// examples' (which include it by a relative path) use it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;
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

// Starts argv[0] (a path) with the environment MakeEnvironment(env); its
// standard output and error come back through pipes.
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

// Everything from a descriptor until its end; the descriptor is closed.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The exit status, or 128 + the signal that ended it; -1 when it cannot be had.
inline int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; its exit status, and its output (standard
// output, then standard error) in `output`.
inline int Run(const std::vector<std::string>& argv, const Env& env, std::string* output) {
  Child child = Spawn(argv, env);
  std::string out = ReadToEnd(child.out);
  out += ReadToEnd(child.err);
  if (output) *output = out;
  return WaitExit(child.pid);
}

// A program running as a child: its standard output split into lines, its
// standard error kept as it came. Killed if it still runs when this goes.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const Env& env) : child_(Spawn(argv, env)) {
    fcntl(child_.out, F_SETFL, O_NONBLOCK);
    fcntl(child_.err, F_SETFL, O_NONBLOCK);
  }
  ~RunningProgram() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
    close(child_.out);
    close(child_.err);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return child_.pid; }

  // The lines written so far.
  const std::vector<std::string>& Lines() {
    Drain(0);
    return lines_;
  }
  const std::string& Errors() {
    Drain(0);
    return errors_;
  }

  // Waits until there are at least `count` lines.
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

  // Waits for a line that `matches`, at index `from` or later; its index.
  std::optional<size_t> WaitForLineThat(const std::function<bool(const std::string&)>& matches,
                                        size_t from = 0, int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = from;; ++i) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!WaitForLines(i + 1, static_cast<int>(std::max<int64_t>(left.count(), 0))))
        return std::nullopt;
      if (matches(lines_[i])) return i;
    }
  }

  // Waits for a line equal to `line` at index `from` or later; its index.
  std::optional<size_t> WaitForLine(const std::string& line, size_t from = 0,
                                    int timeout_ms = 5000) {
    return WaitForLineThat([&line](const std::string& l) { return l == line; }, from, timeout_ms);
  }

  // Sends `sig` (none when 0) and waits for the program to end; its exit
  // status. What it wrote is all in Lines() and Errors() then.
  int Stop(int sig) {
    if (sig) kill(child_.pid, sig);
    return Wait();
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

}  // namespace testsupport
