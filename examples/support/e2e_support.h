// What the examples' end-to-end tests share: a sandbox with the installed kit
// registered in a registry of its own and a host configuration, the service
// program under test, and line clients on loopback. The child processes and
// sockets under them are the tree's test support (tests/support), included
// by a relative path. Header-only, for test programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/child_process.h"
#include "../../tests/support/loopback_client.h"
#include "../../tests/support/sandbox.h"

namespace examples {

namespace fs = std::filesystem;
using testsupport::Clock;
using testsupport::Env;
using testsupport::FreePort;
using testsupport::HeldPort;

#ifdef KIT_PATH
// A registry with the installed kit in it (KIT_PATH, registered by
// REGSVR_PATH), and a host configuration.
class Sandbox : public testsupport::Sandbox {
 public:
  explicit Sandbox(const std::string& host_config = "")
      : testsupport::Sandbox(REGSVR_PATH, KIT_PATH, host_config, "example-test") {}
};
#endif

// A service program, its log lines read from its standard output.
class ServiceProgram : public testsupport::RunningProgram {
 public:
  // `program` is the executable, run with `env` in place of those variables
  // of the test's own environment; it says "NAME: listening on port N" once
  // it listens, NAME being `log_name` or else its file name.
  ServiceProgram(const std::string& program, std::vector<std::string> args, const Env& env,
                 const std::string& log_name = "")
      : RunningProgram(WithProgram(program, std::move(args)), env),
        name_(log_name.empty() ? fs::path(program).filename().string() : log_name) {}
#ifdef KIT_PATH
  ServiceProgram(const Sandbox& sandbox, const std::string& program,
                 std::vector<std::string> args = {})
      : ServiceProgram(program, std::move(args), sandbox.Environment()) {}
#endif

  // Waits for a log line equal to `line`.
  bool WaitForLog(const std::string& line, int timeout_ms = 5000) {
    return WaitForLine(line, 0, timeout_ms).has_value();
  }

  // The port of "NAME: listening on port N"; -1 when it did not come.
  int Port() {
    const std::string prefix = name_ + ": listening on port ";
    const std::optional<size_t> at =
        WaitForLineThat([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return at ? std::stoi(Lines()[*at].substr(prefix.size())) : -1;
  }

  // Stops it with `sig` (none when 0: waits for its end); its exit status
  // and everything it wrote to standard error.
  int Stop(int sig, std::string* errors = nullptr) {
    const int status = RunningProgram::Stop(sig);
    if (errors) *errors = Errors();
    return status;
  }

 private:
  static std::vector<std::string> WithProgram(const std::string& program,
                                              std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }

  std::string name_;
};

// A user on a loopback connection, speaking in lines.
class User {
 public:
  explicit User(int port) : client_(port) {}

  void Say(const std::string& line) { client_.Send(line + "\r\n"); }

  // The next line without its CR LF; nothing when none came in time or the
  // connection ended.
  std::optional<std::string> Hear(int timeout_ms = 5000) { return client_.ReadLine(timeout_ms); }

  // The next line that is not `skip`.
  std::optional<std::string> HearBesides(const std::string& skip) {
    std::optional<std::string> line;
    while ((line = Hear()) && *line == skip) {
    }
    return line;
  }

  // Nothing more arrives and the connection ends.
  bool HearsTheEnd(int timeout_ms = 5000) { return !Hear(timeout_ms) && client_.Closed(); }

  // No line arrives for `ms`, and the connection stays open.
  bool QuietFor(int ms) { return !Hear(ms) && !client_.Closed(); }

 private:
  testsupport::Client client_;
};

// A user who has heard the service's `greeting`.
inline std::unique_ptr<User> Greeted(int port, const std::string& greeting) {
  auto user = std::make_unique<User>(port);
  EXPECT_EQ(user->Hear(), greeting);
  return user;
}

// One line a user says and the reply that user hears, for a conversation
// written as a table.
struct Exchange {
  User* who;
  std::string say;
  std::string hear;
};

// Each user says their line in turn and hears their reply before the next.
inline void Converse(const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    e.who->Say(e.say);
    EXPECT_EQ(e.who->Hear(), e.hear) << e.say;
  }
}

}  // namespace examples
