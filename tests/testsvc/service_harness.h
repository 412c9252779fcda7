// Test support for running the test service for real: a temporary directory
// with a registry (libsvckit32.so registered by regsvr) and a host
// configuration, the kittest program as a child process whose console lines
// are read from its standard output, and loopback TCP clients. Header-only;
// the child processes and clients are tests/support's, named here.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/sandbox.h"

namespace harness {

namespace fs = std::filesystem;

// The directory the programs and libraries were built into (this test's own).
inline fs::path BinDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

using testsupport::Client;
using testsupport::Clock;
using testsupport::Env;
using testsupport::Run;
using testsupport::WriteFile;

// A registry holding libsvckit32.so and a host configuration, in a temp dir.
class Sandbox : public testsupport::Sandbox {
 public:
  explicit Sandbox(const std::string& host_config)
      : testsupport::Sandbox((BinDir() / "regsvr").string(), (BinDir() / "libsvckit32.so").string(),
                             host_config, "kittest") {}
  // The registry and configuration, and no display: kittest stays headless
  // unless a test gives it one.
  Env Environment() const {
    Env env = testsupport::Sandbox::Environment();
    env.insert(env.end(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    return env;
  }
};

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
class Service : public testsupport::RunningProgram {
 public:
  explicit Service(const Sandbox& setup, std::vector<std::string> args = {"--headless"},
                   const Env& env = {})
      : RunningProgram(Command(std::move(args)), Environment(setup, env)) {}

  // The port of "Listening on port N"; -1 when the start failed or timed out.
  int Port(int timeout_ms = 5000) {
    if (!WaitForLines(2, timeout_ms)) return -1;
    const std::string prefix = "Listening on port ";
    const std::string& line = Lines()[1];
    if (line.rfind(prefix, 0) != 0) return -1;
    return std::stoi(line.substr(prefix.size()));
  }

 private:
  static std::vector<std::string> Command(std::vector<std::string> args) {
    std::vector<std::string> argv = ServiceCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static Env Environment(const Sandbox& setup, const Env& env) {
    Env environment = setup.Environment();
    for (const auto& [name, value] : env) {
      auto same = [&name](const auto& entry) { return entry.first == name; };
      std::erase_if(environment, same);
      environment.emplace_back(name, value);
    }
    return environment;
  }
};

}  // namespace harness
