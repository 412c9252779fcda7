// bench/loadgen's probes of the server process: /proc and perf stat.
#include "load_probes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "load_util.h"

namespace load {
namespace {

constexpr int kSampleMs = 10;       // how often the server's memory is sampled
constexpr int kPerfAttachMs = 300;  // perf stat's time to attach before the phase starts

std::string TaskDir(pid_t pid, const std::string& tid) {
  return "/proc/" + std::to_string(pid) + "/task/" + tid;
}

int64_t SchedstatNs(const std::string& task_dir) {
  std::ifstream sched(task_dir + "/schedstat");
  int64_t ns = -1;
  // A number that fails to parse would leave 0 in `ns`, which reads as a thread that never ran; -1
  // keeps "not known" apart, for a thread that has ended as well.
  if (!(sched >> ns)) return -1;
  return ns;
}

int64_t Switches(const std::string& task_dir) {
  std::ifstream status(task_dir + "/status");
  std::string line;
  int64_t switches = 0;
  while (std::getline(status, line)) {
    // rfind from position 0 is a test for a prefix, so "voluntary" does not match inside
    // "nonvoluntary"; the two counts are added up.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      switches += std::atoll(line.c_str() + line.find(':') + 1);
    }
  }
  return switches;
}

}  // namespace

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atoll skips the blanks after the colon and stops before the unit. A line that is missing
    // leaves its field as Memory sets it.
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atoll(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atoll(line.c_str() + 6);
  }
  return m;
}

int64_t ThreadCpuNs(pid_t pid, pid_t tid) {
  return SchedstatNs(TaskDir(pid, std::to_string(tid)));
}

CpuTimes ReadCpuTimes(pid_t pid) {
  CpuTimes t;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks; fields go on after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return t;
  // Skips the ")" and the blank after it, so the first field read is the state, number 3 in the
  // numbering of /proc's stat; user and system time are 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) t.user_ticks = std::atoll(field.c_str());
    if (n == 15) t.system_ticks = std::atoll(field.c_str());
  }
  DIR* tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) return t;
  // Set to 0 only once the thread list is open, as CpuBetween takes a negative total for no
  // measurement.
  t.total_ns = 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string task_dir = TaskDir(pid, task->d_name);
    const int64_t ns = SchedstatNs(task_dir);
    // A thread that ends during the walk gives -1, which must not be taken off the sum.
    if (ns > 0) t.total_ns += ns;
    t.switches += Switches(task_dir);
  }
  closedir(tasks);
  return t;
}

CpuUse CpuBetween(const CpuTimes& before, const CpuTimes& after) {
  CpuUse use;
  if (before.total_ns < 0 || after.total_ns < 0) return use;
  use.total_ns = static_cast<double>(after.total_ns - before.total_ns);
  use.switches = static_cast<double>(after.switches - before.switches);
  const int64_t user = after.user_ticks - before.user_ticks;
  // The nanosecond total has no split into user and system time, so the ticks supply the ratio: 30
  // user ticks of 40 make 300 ms of a 400 ms total. With no tick in between there is no ratio, and
  // user_ns is left as it was.
  const int64_t ticks = user + after.system_ticks - before.system_ticks;
  if (ticks > 0)
    use.user_ns = use.total_ns * static_cast<double>(user) / static_cast<double>(ticks);
  return use;
}

MemorySampler::MemorySampler(pid_t pid) : pid_(pid) {
  if (pid_ == 0) return;
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const int64_t rss = ReadMemory(pid_).rss_kib;
      int64_t peak = peak_kib_.load();
      // A failed exchange loads the current peak into `peak`, so the loop ends when the sample is
      // stored or no longer higher.
      while (rss > peak && !peak_kib_.compare_exchange_weak(peak, rss)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    }
  });
}

MemorySampler::~MemorySampler() {
  // The flag comes before the join, or the thread would not end; the wait is about one sampling
  // period at most.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SyscallCounter::Start(pid_t pid) {
  char path[] = "/tmp/loadgen-perf-XXXXXX";
  const int fd = mkstemp(path);
  // Only the unique name is needed: perf opens the file itself by its path.
  if (fd < 0) Fail(Errno("mkstemp"));
  close(fd);
  path_ = path;
  child_ = fork();
  if (child_ < 0) Fail(Errno("fork"));
  if (child_ == 0) {
    const std::string target = std::to_string(pid);
    execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p", target.c_str(),
           "-o", path_.c_str(), static_cast<char*>(nullptr));
    // _exit, not exit: the child must not flush the stdio buffers or run the exit handlers it
    // copied from the parent. The status 127 reaches Stop through waitpid.
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kPerfAttachMs));
}

int64_t SyscallCounter::Stop() {
  // On SIGINT perf stat stops counting and writes its result; the file is complete only after the
  // waitpid below.
  kill(child_, SIGINT);
  int status = 0;
  waitpid(child_, &status, 0);
  std::ifstream out(path_);
  std::string line;
  int64_t count = -1;
  while (std::getline(out, line)) {
    // With "-x ," a line starts with the count, so one for an event that perf could not count has
    // no leading digit and leaves -1.
    if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() &&
        line[0] >= '0' && line[0] <= '9') {
      count = std::atoll(line.c_str());
    }
  }
  // Removed before the check, since Fail does not come back to do it.
  unlink(path_.c_str());
  if (count < 0) {
    Fail(
        "perf stat counted no system calls (is perf installed, and may it trace the server? "
        "exit status " +
        std::to_string(WEXITSTATUS(status)) + ")");
  }
  return count;
}

}  // namespace load
