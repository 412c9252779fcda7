// What bench/loadgen reads of the server process (and of its own threads):
// memory from /proc/PID/status, CPU time from every thread's schedstat, the
// context switches from every thread's status, and the system calls counted
// by perf stat.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace load {

struct Memory {
  int64_t rss_kib = -1;
  int64_t hwm_kib = -1;
};

// VmRSS and VmHWM; -1 each when unreadable (no such process).
Memory ReadMemory(pid_t pid);

// A thread's time on a core so far, from /proc/.../task/TID/schedstat; -1
// when it cannot be read.
int64_t ThreadCpuNs(pid_t pid, pid_t tid);

// The server's CPU time: exact in total (the sum of every thread's
// schedstat), split into user and system in the proportion of the kernel's
// tick counts in /proc/PID/stat. A thread that ended between two readings
// takes its time with it.
struct CpuTimes {
  int64_t total_ns = -1;
  int64_t user_ticks = 0;
  int64_t system_ticks = 0;
  int64_t switches = 0;  // context switches, voluntary or not, of every thread
};

CpuTimes ReadCpuTimes(pid_t pid);

// What was used between two readings; -1 each where a reading failed.
struct CpuUse {
  double total_ns = -1;
  double user_ns = -1;
  double switches = -1;
};

CpuUse CpuBetween(const CpuTimes& before, const CpuTimes& after);

// Samples the server's VmRSS every kSampleMs while it lives and keeps the
// largest value; pid 0 samples nothing.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid);
  ~MemorySampler();
  int64_t PeakKib() const { return peak_kib_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_kib_{-1};
  std::thread thread_;
};

// perf stat counting the server's system calls while a phase runs.
class SyscallCounter {
 public:
  // Starts perf and gives it time to attach; ends the program when it cannot.
  void Start(pid_t pid);
  // The count since Start; ends the program when perf counted nothing.
  int64_t Stop();

 private:
  pid_t child_ = -1;
  std::string path_;
};

}  // namespace load
