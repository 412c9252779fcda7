// bench/loadgen's command line: the settings of a run, read from a table of
// options that gives each its usage line, its range and where it goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace load {

struct Options {
  int port = 0;
  int clients = 1;
  int64_t lines = 1000;
  pid_t pid = 0;
  int window = 32;
  int line_bytes = 32;
  int stall = 0;
  int threads = 4;
  int burst = 512;
  int timeout_s = 30;
  std::string workload = "echo";
  bool chat = false;
  int rounds = 2000;
  int idle_s = 10;
  bool count_syscalls = false;
  int sources = -1;  // -1 until given: chosen from the number of clients
};

// The options of argv; a bad one ends the program with its reason and the
// usage (exit status 2), --help with the usage (status 0).
Options ParseOptions(int argc, char** argv);

// Clients one source address is given: the default port range
// (32768-60999) holds 28,232, and the rest is slack for ports in TIME_WAIT
// or used by others.
constexpr int kClientsPerSource = 25000;
constexpr int kMaxSources = 200;

}  // namespace load
