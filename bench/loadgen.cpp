// loadgen: a load generator for the test service over real TCP on loopback.
//
// It connects N clients to 127.0.0.1:PORT and waits for each "Welcome!"
// (the accept rate), then lets one client, the sender, send numbered lines
// that the service echoes to every client, and measures the echo lines
// delivered per second and the round trip of a line to its sender: first one
// line at a time (the cost of one fan-out), then with a window of lines in
// flight (the throughput). The sender connects last, so it has the highest
// client handle and its own echo is the last of every fan-out. With --pid it
// reads the server's memory (VmRSS, VmHWM) and CPU time from /proc.
//
// With --stall K the first K clients stop reading after their greeting: the
// service should drop each of them once its queued output passes its limit,
// while every other client still gets every line, in order.
//
// With --workload it runs one of the comparison workloads instead, against
// the test service or any server that relays lines (bench/compare.sh runs it
// against kittest, bench/relay and ncat --chat):
//  - bulk: every client sends --lines lines as fast as it can while reading;
//    every line reaches every client (with --protocol chat every other one);
//  - lockstep: the last client sends one line and waits until every client
//    has it, --rounds times;
//  - fanout: the same with many clients, reporting the first and the last
//    copy of each line;
//  - idle: the clients stay connected and silent for --idle-seconds while
//    the server's CPU time is measured.
// Each checks that every client gets every line once and in order, and
// reports with --pid the server's CPU time and memory per client, and with
// --count-syscalls its system calls in the measured phase (perf stat).
//
// Past about 28,000 clients one source address runs out of ephemeral ports
// (net.ipv4.ip_local_port_range), so the clients are spread over the source
// addresses 127.0.0.2, 127.0.0.3, ... (--sources, chosen from --clients when
// not given); every address of 127/8 is the loopback's own, so nothing has
// to be configured for them.
//
// Plain C++ over POSIX sockets and epoll; nothing of the kit is linked in.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_lines.h"

namespace {

using load::kEchoMark;
using load::kSeqStride;
using load::kWelcome;
using load::MakeLine;

constexpr const char* kUsage =
    "usage: loadgen --port N [--clients N] [--lines N] [--pid PID] [options]\n"
    "  --port N        TCP port of the service on 127.0.0.1 (required, 1 to 65535)\n"
    "  --clients N     clients to connect, the sender included (1 to 1000000; default 1)\n"
    "  --lines N       lines the sender sends in each echo phase (1 to 100000000; default 1000)\n"
    "  --pid PID       the server's process id: report its memory and CPU time from /proc\n"
    "  --window N      lines in flight in the pipelined phase (1 to 100000; default 32)\n"
    "  --line-bytes N  bytes per line sent, line end not counted (12 to 60000; default 32)\n"
    "  --stall N       the first N clients stop reading after their greeting (default 0;\n"
    "                  less than --clients)\n"
    "  --threads N     receiving threads (1 to 64; default 4)\n"
    "  --burst N       connections under way at once while connecting (1 to 100000;\n"
    "                  default 512)\n"
    "  --timeout S     give up when nothing moves for S seconds (1 to 3600; default 30)\n"
    "  --sources N     bind the clients in turn to 127.0.0.2 ... 127.0.0.(N+1) (0 to 200);\n"
    "                  0: connect from 127.0.0.1; default: 0 up to 20,000 clients, else one\n"
    "                  address per 25,000 clients\n"
    "comparison workloads (see the top of loadgen.cpp):\n"
    "  --workload W    echo (the default: the phases above), bulk, lockstep, fanout or idle\n"
    "  --protocol P    echo: a greeting, then ECHO:line to every client (kittest, relay);\n"
    "                  chat: ncat --chat (announcements, <userN> prefixes, not to the sender)\n"
    "  --rounds N      lines sent one at a time in lockstep and fanout (default 2000)\n"
    "  --idle-seconds S  how long the idle workload measures (1 to 3600; default 10)\n"
    "  --count-syscalls  with --pid: count the server's system calls in the measured phase\n";

constexpr std::string_view kEchoPrefix = "ECHO:L";
constexpr int kEchoOverhead = 7;  // "ECHO:" before the line, CR LF after it
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kPollMs = 100;
constexpr int kSampleMs = 10;                         // how often the server's memory is sampled
constexpr auto kDropGrace = std::chrono::seconds(2);  // drops still coming after the last line
constexpr int kSpareDescriptors = 64;
// Clients one source address is given: the default port range
// (32768-60999) holds 28,232, and the rest is slack for ports in TIME_WAIT
// or used by others.
constexpr int kClientsPerSource = 25000;
constexpr int kMaxSources = 200;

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

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void UsageError(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n%s", what.c_str(), kUsage);
  std::exit(2);
}

std::string Errno(const std::string& call) {
  return call + ": " + std::strerror(errno);
}

int64_t ParseNumber(const char* name, const char* text, int64_t min, int64_t max) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE || value < min || value > max) {
    UsageError(std::string(name) + " takes a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg.substr(0, 2) != "--") UsageError("unexpected argument '" + std::string(arg) + "'");
    if (arg == "--count-syscalls") {
      o.count_syscalls = true;
      continue;
    }
    if (i + 1 >= argc) UsageError(std::string(arg) + " needs a value");
    const char* value = argv[++i];
    if (arg == "--port") {
      o.port = static_cast<int>(ParseNumber("--port", value, 1, 65535));
      have_port = true;
    } else if (arg == "--clients") {
      o.clients = static_cast<int>(ParseNumber("--clients", value, 1, 1000000));
    } else if (arg == "--lines") {
      o.lines = ParseNumber("--lines", value, 1, 100000000);
    } else if (arg == "--pid") {
      o.pid = static_cast<pid_t>(ParseNumber("--pid", value, 1, INT32_MAX));
    } else if (arg == "--window") {
      o.window = static_cast<int>(ParseNumber("--window", value, 1, 100000));
    } else if (arg == "--line-bytes") {
      o.line_bytes = static_cast<int>(ParseNumber("--line-bytes", value, 12, 60000));
    } else if (arg == "--stall") {
      o.stall = static_cast<int>(ParseNumber("--stall", value, 0, 1000000));
    } else if (arg == "--threads") {
      o.threads = static_cast<int>(ParseNumber("--threads", value, 1, 64));
    } else if (arg == "--burst") {
      o.burst = static_cast<int>(ParseNumber("--burst", value, 1, 100000));
    } else if (arg == "--sources") {
      o.sources = static_cast<int>(ParseNumber("--sources", value, 0, kMaxSources));
    } else if (arg == "--timeout") {
      o.timeout_s = static_cast<int>(ParseNumber("--timeout", value, 1, 3600));
    } else if (arg == "--workload") {
      o.workload = value;
      if (o.workload != "echo" && o.workload != "bulk" && o.workload != "lockstep" &&
          o.workload != "fanout" && o.workload != "idle") {
        UsageError("--workload takes echo, bulk, lockstep, fanout or idle, not '" + o.workload +
                   "'");
      }
    } else if (arg == "--protocol") {
      const std::string_view protocol = value;
      if (protocol != "echo" && protocol != "chat")
        UsageError("--protocol takes echo or chat, not '" + std::string(protocol) + "'");
      o.chat = protocol == "chat";
    } else if (arg == "--rounds") {
      o.rounds = static_cast<int>(ParseNumber("--rounds", value, 1, 100000000));
    } else if (arg == "--idle-seconds") {
      o.idle_s = static_cast<int>(ParseNumber("--idle-seconds", value, 1, 3600));
    } else {
      UsageError("unknown option '" + std::string(arg) + "'");
    }
  }
  if (!have_port) UsageError("--port is required");
  if (o.stall >= o.clients) UsageError("--stall must be less than --clients (the sender reads)");
  if (o.count_syscalls && o.pid == 0) UsageError("--count-syscalls needs --pid");
  if (o.sources < 0) {
    o.sources = o.clients <= 20000 ? 0 : (o.clients + kClientsPerSource - 1) / kClientsPerSource;
    if (o.sources > kMaxSources) UsageError("--clients: more than --sources can carry");
  }
  // Each source address (or 127.0.0.1 alone) has the ephemeral ports to give.
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  int64_t low = 0, high = 0;
  if (range_file >> low >> high && high >= low) {
    const int addresses = std::max(o.sources, 1);
    const int64_t per_address = (o.clients + addresses - 1) / addresses;
    if (per_address > high - low + 1) {
      UsageError(std::to_string(o.clients) + " clients over " + std::to_string(addresses) +
                 " source addresses need more ports than the ephemeral range holds (" +
                 std::to_string(high - low + 1) + "): give --sources more");
    }
  }
  if (o.chat && o.workload == "echo") UsageError("--protocol chat needs a comparison --workload");
  if (o.chat && o.clients < 2) UsageError("--protocol chat needs two clients at least");
  return o;
}

// Every client needs a descriptor. The soft limit goes up to the hard one,
// and when that is too low the hard one goes up as well, which only a
// privileged process may do and only up to fs.nr_open.
void RaiseDescriptorLimit(int clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(Errno("getrlimit"));
  const rlim_t needed = static_cast<rlim_t>(clients) + kSpareDescriptors;
  if (limit.rlim_max < needed) {
    rlimit raised{needed, needed};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      std::fprintf(stderr, "loadgen: raised the descriptor limit from %llu to %llu\n",
                   static_cast<unsigned long long>(limit.rlim_max),
                   static_cast<unsigned long long>(needed));
      return;
    }
    std::ifstream nr_open_file("/proc/sys/fs/nr_open");
    long long nr_open = -1;
    nr_open_file >> nr_open;
    Fail("needs " + std::to_string(needed) + " descriptors for " + std::to_string(clients) +
         " clients, but the hard limit is " + std::to_string(limit.rlim_max) +
         " and cannot be raised (" + std::strerror(errno) + "; fs.nr_open is " +
         std::to_string(nr_open) +
         "): that takes root with CAP_SYS_RESOURCE, or a hard limit raised beforehand "
         "(ulimit -Hn, prlimit)");
  }
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(Errno("setrlimit"));
  }
}

// Binds a client's socket to its source address (client `index` to the
// index-th in turn), leaving the port to connect(): with
// IP_BIND_ADDRESS_NO_PORT the port need only be free for that one
// destination, not for every address of the machine. No-op without sources.
bool BindSource(int fd, int index, int sources, std::string* error) {
  if (sources == 0) return true;
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(index % sources));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0) return true;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
  *error = Errno(std::string("bind to ") + text);
  return false;
}

// The server process, from /proc.
struct Memory {
  int64_t rss_kib = -1;
  int64_t hwm_kib = -1;
};

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atoll(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atoll(line.c_str() + 6);
  }
  return m;
}

// User plus system CPU time in seconds; negative when it cannot be read.
double ReadCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks; fields go on after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

std::string MiB(int64_t kib) {
  if (kib < 0) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

// Samples the server's VmRSS while it runs and keeps the largest value.
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid) : pid_(pid) {
    if (pid_ == 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const int64_t rss = ReadMemory(pid_).rss_kib;
        int64_t peak = peak_kib_.load();
        while (rss > peak && !peak_kib_.compare_exchange_weak(peak, rss)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
      }
    });
  }
  ~MemorySampler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t PeakKib() const { return peak_kib_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_kib_{-1};
  std::thread thread_;
};

double Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return static_cast<double>(values[rank - 1]);
}

double Ms(double ns) {
  return ns / 1e6;
}

sockaddr_in ServiceAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A client's connection started: a non-blocking socket bound to its source
// address, connecting to the service and watched by epoll_fd under `token`.
// The descriptor (its connect start in *connect_ns), or -1 with the reason.
int StartConnect(int index, int sources, int port, bool no_delay, int epoll_fd, uint32_t token,
                 int64_t* connect_ns, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  if (no_delay) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const sockaddr_in addr = ServiceAddress(port);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u32 = token;
  if (!BindSource(fd, index, sources, error)) {
    close(fd);
    return -1;
  }
  *connect_ns = NowNs();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    *error = Errno("connect");
  } else if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    *error = Errno("epoll_ctl");
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// The sequence number of an echoed line, or -1 when it is not one.
int64_t EchoSeq(std::string_view line) {
  if (line.substr(0, kEchoPrefix.size()) != kEchoPrefix) return -1;
  int64_t seq = 0;
  size_t i = kEchoPrefix.size();
  if (i == line.size() || line[i] < '0' || line[i] > '9') return -1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) seq = seq * 10 + (line[i] - '0');
  return seq;
}

// Takes the complete lines (ended by CR LF) off the front of `pending`.
template <class OnLine>
void TakeLines(std::string& pending, OnLine&& on_line) {
  size_t start = 0;
  for (;;) {
    const size_t end = pending.find("\r\n", start);
    if (end == std::string::npos) break;
    on_line(std::string_view(pending).substr(start, end - start));
    start = end + 2;
  }
  pending.erase(0, start);
}

// What the threads share: counts the main thread watches, the first fault.
struct Shared {
  explicit Shared(const Options& o) : options(o) {}

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (first_fault.empty()) first_fault = what;
    faults.fetch_add(1);
  }
  std::string FirstFault() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_fault;
  }

  const Options& options;
  std::atomic<int> greeted{0};
  std::atomic<int64_t> delivered{0};  // echo lines received by the receiving clients
  std::atomic<int> dropped{0};        // stalled clients whose connection the service ended
  std::atomic<int64_t> lines_sent{0};
  std::atomic<int64_t> dropped_after_lines{0};  // sum over drops of lines_sent at the time
  std::atomic<int64_t> last_drop_lines{0};      // lines_sent at the latest drop
  std::atomic<int> faults{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string first_fault;
};

// One receiving client.
struct Client {
  int index = 0;
  int fd = -1;
  bool stalled = false;
  bool greeted = false;
  bool closed = false;
  int64_t connect_ns = 0;
  int64_t next_seq = 0;
  std::string pending;
};

// A thread that connects its share of the receiving clients, takes their
// greetings and then counts the echo lines they get, checking each client
// sees every line once and in order.
class Receiver {
 public:
  Receiver(Shared& shared, std::vector<int> indexes, int burst)
      : shared_(shared), burst_(std::max(1, burst)) {
    clients_.resize(indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
      clients_[i].index = indexes[i];
      clients_[i].stalled = indexes[i] < shared.options.stall;
    }
  }
  ~Receiver() {
    for (Client& c : clients_)
      if (c.fd >= 0) close(c.fd);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int64_t LastDeliveryNs() const { return last_delivery_ns_.load(); }
  const std::vector<int64_t>& GreetingNs() const { return greeting_ns_; }

 private:
  void Run() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return shared_.Fault(Errno("epoll_create1"));
    buffer_.resize(kReadChunk);
    std::vector<epoll_event> events(1024);
    size_t next_to_connect = 0;
    while (!shared_.stop.load()) {
      while (next_to_connect < clients_.size() && in_flight_ < burst_) {
        if (!Connect(clients_[next_to_connect++])) return;
      }
      const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kPollMs);
      if (n < 0 && errno != EINTR) return shared_.Fault(Errno("epoll_wait"));
      for (int i = 0; i < n; ++i) OnEvents(clients_[events[i].data.u32], events[i].events);
    }
  }

  bool Connect(Client& c) {
    std::string error;
    c.fd = StartConnect(c.index, shared_.options.sources, shared_.options.port, false, epoll_fd_,
                        static_cast<uint32_t>(&c - clients_.data()), &c.connect_ns, &error);
    if (c.fd < 0) {
      shared_.Fault(error);
      return false;
    }
    ++in_flight_;
    return true;
  }

  void OnEvents(Client& c, uint32_t events) {
    if (c.closed) return;
    if (c.greeted && c.stalled) {
      // Not reading: only the end of the connection is of interest.
      if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
        const int64_t lines = shared_.lines_sent.load();
        shared_.dropped_after_lines.fetch_add(lines);
        int64_t last = shared_.last_drop_lines.load();
        while (lines > last && !shared_.last_drop_lines.compare_exchange_weak(last, lines)) {
        }
        shared_.dropped.fetch_add(1);
        Close(c);
      }
      return;
    }
    int64_t delivered = 0;
    for (;;) {
      const ssize_t n = recv(c.fd, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        c.pending.append(buffer_.data(), static_cast<size_t>(n));
        TakeLines(c.pending, [&](std::string_view line) { delivered += OnLine(c, line); });
        if (c.greeted && c.stalled) break;  // the greeting came; stop reading from here on
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      shared_.Fault("client " + std::to_string(c.index) + ": the service closed the connection" +
                    (n < 0 ? " (" + std::string(std::strerror(errno)) + ")" : ""));
      Close(c);
      break;
    }
    if (delivered > 0) {
      last_delivery_ns_.store(NowNs());
      shared_.delivered.fetch_add(delivered);
    }
    if (c.greeted && c.stalled && !c.closed) {
      epoll_event ev{};  // no events: EPOLLHUP and EPOLLERR still come
      ev.data.u32 = static_cast<uint32_t>(&c - clients_.data());
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }

  // 1 for an echo line, 0 for the greeting; a fault for anything else.
  int OnLine(Client& c, std::string_view line) {
    if (!c.greeted) {
      if (line != kWelcome) {
        shared_.Fault("client " + std::to_string(c.index) + ": expected the greeting, got '" +
                      std::string(line.substr(0, 80)) + "'");
        return 0;
      }
      c.greeted = true;
      greeting_ns_.push_back(NowNs() - c.connect_ns);
      --in_flight_;
      shared_.greeted.fetch_add(1);
      return 0;
    }
    const int64_t seq = EchoSeq(line);
    if (seq != c.next_seq) {
      shared_.Fault("client " + std::to_string(c.index) + ": expected echo of line " +
                    std::to_string(c.next_seq) + ", got '" + std::string(line.substr(0, 80)) + "'");
    }
    c.next_seq = seq + 1;
    return 1;
  }

  void Close(Client& c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.closed = true;
  }

  Shared& shared_;
  int burst_;
  int in_flight_ = 0;
  int epoll_fd_ = -1;
  std::vector<Client> clients_;
  std::vector<char> buffer_;
  std::vector<int64_t> greeting_ns_;
  std::atomic<int64_t> last_delivery_ns_{0};
  std::thread thread_;
};

// The client that sends the lines, on the main thread: a blocking socket
// with Nagle off, so a line goes out the moment it is written.
class Sender {
 public:
  explicit Sender(const Options& options) : options_(options) {}
  ~Sender() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects and waits for the greeting; returns the time it took.
  int64_t Connect() {
    const int64_t start = NowNs();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail(Errno("socket"));
    const sockaddr_in addr = ServiceAddress(options_.port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      Fail(Errno("connect to 127.0.0.1:" + std::to_string(options_.port)));
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string line;
    if (!ReadLine(line, NowNs() + static_cast<int64_t>(options_.timeout_s) * 1'000'000'000))
      Fail("the sender got no greeting within " + std::to_string(options_.timeout_s) + " s");
    if (line != kWelcome) Fail("the sender expected the greeting, got '" + line + "'");
    return NowNs() - start;
  }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(Errno("send"));
      done += static_cast<size_t>(n);
    }
  }

  // The next line, waiting until the deadline; false when it passed.
  bool ReadLine(std::string& line, int64_t deadline_ns) {
    for (;;) {
      const size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 2);
        return true;
      }
      const int64_t left_ms = (deadline_ns - NowNs()) / 1'000'000;
      if (left_ms < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, kPollMs)) + 1);
      if (ready < 0 && errno != EINTR) Fail(Errno("poll"));
      if (ready <= 0) continue;
      char area[kReadChunk];
      const ssize_t n = recv(fd_, area, sizeof area, MSG_DONTWAIT);
      if (n == 0) Fail("the service closed the sender's connection");
      if (n < 0 && errno != EAGAIN && errno != EINTR) Fail(Errno("recv"));
      if (n > 0) pending_.append(area, static_cast<size_t>(n));
    }
  }

 private:
  const Options& options_;
  int fd_ = -1;
  std::string pending_;
};

struct PhaseResult {
  int64_t lines = 0;
  int64_t deliveries = 0;
  double seconds = 0;
  double lines_per_s = 0;  // echo lines delivered, to all clients together
  double p50_ms = 0;
  double p99_ms = 0;
  double server_cpu = -1;  // share of one core the server used
  bool complete = false;
};

class LoadGenerator {
 public:
  explicit LoadGenerator(const Options& options)
      : options_(options), shared_(options), sender_(options), sampler_(options.pid) {
    const int receiving = options.clients - 1;
    const int threads = std::min(options.threads, std::max(receiving, 1));
    std::vector<std::vector<int>> shares(static_cast<size_t>(threads));
    for (int i = 0; i < receiving; ++i) shares[static_cast<size_t>(i % threads)].push_back(i);
    for (auto& share : shares) {
      if (share.empty()) continue;
      receivers_.push_back(
          std::make_unique<Receiver>(shared_, std::move(share), options.burst / threads));
    }
  }

  int Run() {
    std::printf("loadgen: %d client%s on 127.0.0.1:%d, %zu receiving thread%s\n", options_.clients,
                options_.clients == 1 ? "" : "s", options_.port, receivers_.size(),
                receivers_.size() == 1 ? "" : "s");
    const Memory at_start = Measure();
    ConnectAll();
    const Memory greeted = Measure();

    const PhaseResult single = Echo(1, "one line at a time");
    const PhaseResult piped =
        Echo(options_.window, std::to_string(options_.window) +
                                  (options_.window == 1 ? " line in flight" : " lines in flight"));
    if (options_.stall > 0) AwaitDrops();
    const Memory after = Measure();

    shared_.stop = true;
    for (auto& r : receivers_) r->Join();

    if (options_.pid != 0) {
      std::printf(
          "server memory: VmRSS %s at start, %s with the clients greeted, %s after the "
          "echo; largest sampled %s; VmHWM %s\n",
          MiB(at_start.rss_kib).c_str(), MiB(greeted.rss_kib).c_str(), MiB(after.rss_kib).c_str(),
          MiB(sampler_.PeakKib()).c_str(), MiB(after.hwm_kib).c_str());
    }
    const bool drops_ok = ReportStall();
    const int faults = shared_.faults.load();
    if (faults > 0) {
      std::printf("FAULTS: %d; the first: %s\n", faults, shared_.FirstFault().c_str());
    }
    std::printf(
        "RESULT clients=%d stall=%d accept_per_s=%.0f greet_p50_ms=%.3f "
        "greet_p99_ms=%.3f single_lines_per_s=%.0f single_p50_ms=%.3f "
        "single_p99_ms=%.3f lines_per_s=%.0f p50_ms=%.3f p99_ms=%.3f cpu=%.2f "
        "rss_start_kib=%" PRId64 " rss_kib=%" PRId64 " rss_peak_kib=%" PRId64 " hwm_kib=%" PRId64
        " dropped=%d faults=%d\n",
        options_.clients, options_.stall, accept_per_s_, greet_p50_ms_, greet_p99_ms_,
        single.lines_per_s, single.p50_ms, single.p99_ms, piped.lines_per_s, piped.p50_ms,
        piped.p99_ms, piped.server_cpu, at_start.rss_kib, greeted.rss_kib, sampler_.PeakKib(),
        after.hwm_kib, shared_.dropped.load(), faults);
    return faults == 0 && single.complete && piped.complete && drops_ok ? 0 : 1;
  }

 private:
  Memory Measure() const { return options_.pid != 0 ? ReadMemory(options_.pid) : Memory{}; }

  int64_t TimeoutNs() const { return static_cast<int64_t>(options_.timeout_s) * 1'000'000'000; }

  void ConnectAll() {
    const int receiving = options_.clients - 1;
    const int64_t start = NowNs();
    for (auto& r : receivers_) r->Start();
    int last = 0;
    int64_t progress_at = start;
    while (shared_.greeted.load() < receiving && shared_.faults.load() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int now_greeted = shared_.greeted.load();
      if (now_greeted != last) {
        last = now_greeted;
        progress_at = NowNs();
      } else if (NowNs() - progress_at > TimeoutNs()) {
        Fail(std::to_string(now_greeted) + " of " + std::to_string(receiving) +
             " clients greeted; nothing more for " + std::to_string(options_.timeout_s) + " s");
      }
    }
    if (shared_.faults.load() != 0) Fail("while connecting: " + shared_.FirstFault());
    const int64_t sender_ns = sender_.Connect();
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;

    std::vector<int64_t> greeting_ns{sender_ns};
    for (auto& r : receivers_)
      greeting_ns.insert(greeting_ns.end(), r->GreetingNs().begin(), r->GreetingNs().end());
    accept_per_s_ = options_.clients / seconds;
    greet_p50_ms_ = Ms(Percentile(greeting_ns, 0.50));
    greet_p99_ms_ = Ms(Percentile(greeting_ns, 0.99));
    std::printf(
        "connect: %d greeted in %.3f s: %.0f connections/s; connect to greeting p50 %.3f "
        "ms, p99 %.3f ms\n",
        options_.clients, seconds, accept_per_s_, greet_p50_ms_, greet_p99_ms_);
  }

  // The sender sends `lines` lines with at most `window` unanswered, reading
  // its own echoes; the phase ends when every reading client has every line.
  PhaseResult Echo(int window, const std::string& title) {
    PhaseResult result;
    const int reading = options_.clients - 1 - options_.stall;
    const int64_t lines = options_.lines;
    const int64_t first_seq = next_seq_;
    const int64_t expected = shared_.delivered.load() + static_cast<int64_t>(reading) * lines;
    std::vector<int64_t> sent_at(static_cast<size_t>(lines));
    std::vector<int64_t> round_trip;
    round_trip.reserve(static_cast<size_t>(lines));
    const double cpu_before = options_.pid != 0 ? ReadCpuSeconds(options_.pid) : -1;

    const int64_t start = NowNs();
    int64_t sent = 0;
    int64_t answered = 0;
    int64_t last_echo_ns = start;
    std::string line;
    std::string batch;
    while (answered < lines) {
      batch.clear();
      for (; sent < lines && sent - answered < window; ++sent) {
        batch += MakeLine(first_seq + sent, options_.line_bytes);
        sent_at[static_cast<size_t>(sent)] = NowNs();
      }
      if (!batch.empty()) {
        sender_.Send(batch);
        shared_.lines_sent.store(first_seq + sent);
      }
      if (!sender_.ReadLine(line, NowNs() + TimeoutNs())) {
        shared_.Fault("sender: no echo of line " + std::to_string(first_seq + answered) +
                      " within " + std::to_string(options_.timeout_s) + " s");
        break;
      }
      const int64_t seq = EchoSeq(line);
      if (seq != first_seq + answered) {
        shared_.Fault("sender: expected echo of line " + std::to_string(first_seq + answered) +
                      ", got '" + line.substr(0, 80) + "'");
        break;
      }
      last_echo_ns = NowNs();
      round_trip.push_back(last_echo_ns - sent_at[static_cast<size_t>(answered)]);
      ++answered;
    }
    next_seq_ = first_seq + lines;

    // The sender's echo is the last of each fan-out, but the receiving
    // threads may not have read theirs yet.
    int64_t seen = shared_.delivered.load();
    int64_t progress_at = NowNs();
    while (seen < expected && shared_.faults.load() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int64_t now_seen = shared_.delivered.load();
      if (now_seen != seen) {
        seen = now_seen;
        progress_at = NowNs();
      } else if (NowNs() - progress_at > TimeoutNs()) {
        shared_.Fault(title + ": " + std::to_string(expected - seen) + " echo lines never came");
        break;
      }
    }
    int64_t end = last_echo_ns;
    for (auto& r : receivers_) end = std::max(end, r->LastDeliveryNs());

    result.lines = answered;
    result.deliveries = answered + std::min(seen, expected) - (expected - reading * lines);
    result.seconds = static_cast<double>(end - start) / 1e9;
    result.lines_per_s = static_cast<double>(result.deliveries) / result.seconds;
    result.p50_ms = Ms(Percentile(round_trip, 0.50));
    result.p99_ms = Ms(Percentile(round_trip, 0.99));
    result.complete = answered == lines && seen >= expected;
    if (options_.pid != 0) {
      const double cpu_after = ReadCpuSeconds(options_.pid);
      if (cpu_before >= 0 && cpu_after >= 0)
        result.server_cpu = (cpu_after - cpu_before) / result.seconds;
    }
    std::printf("echo, %s: %" PRId64 " lines, %" PRId64
                " echo lines delivered in %.3f s: %.0f "
                "lines/s delivered (%.0f lines/s sent); round trip to the sender p50 %.3f ms, "
                "p99 %.3f ms",
                title.c_str(), result.lines, result.deliveries, result.seconds, result.lines_per_s,
                static_cast<double>(result.lines) / result.seconds, result.p50_ms, result.p99_ms);
    if (result.server_cpu >= 0) std::printf("; server CPU %.0f%%", result.server_cpu * 100);
    std::printf("%s\n", result.complete ? "" : " (INCOMPLETE)");
    return result;
  }

  // A drop can trail the last line by a moment: the service notices the
  // overflow as it queues, then closes the connection at its next event.
  void AwaitDrops() {
    const auto until = std::chrono::steady_clock::now() + kDropGrace;
    while (shared_.dropped.load() < options_.stall && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool ReportStall() {
    if (options_.stall == 0) return true;
    const int dropped = shared_.dropped.load();
    const int64_t echo_bytes = kEchoOverhead + options_.line_bytes;
    std::printf("stall: %d of %d clients that stopped reading were dropped by the service", dropped,
                options_.stall);
    if (dropped > 0) {
      const double lines_at_drop =
          static_cast<double>(shared_.dropped_after_lines.load()) / dropped;
      std::printf(", on average after %.0f lines (%.2f MiB) had been echoed to each", lines_at_drop,
                  lines_at_drop * static_cast<double>(echo_bytes) / (1024.0 * 1024.0));
    }
    if (shared_.faults.load() == 0) {
      std::printf("; the %d reading clients got every line in order, the %" PRId64
                  " after the last drop included\n",
                  options_.clients - options_.stall,
                  next_seq_ - (dropped > 0 ? shared_.last_drop_lines.load() : 0));
    } else {
      std::printf("; some reading clients did not get every line (see FAULTS)\n");
    }
    if (dropped < options_.stall) {
      std::printf("stall: %d clients were never dropped: %" PRId64
                  " lines of %d bytes may be too few to fill the kernel's buffers and the "
                  "service's queue\n",
                  options_.stall - dropped, next_seq_, options_.line_bytes);
      return false;
    }
    return true;
  }

  const Options& options_;
  Shared shared_;
  Sender sender_;
  MemorySampler sampler_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  int64_t next_seq_ = 0;
  double accept_per_s_ = 0;
  double greet_p50_ms_ = 0;
  double greet_p99_ms_ = 0;
};

// ---- Comparison workloads ----

constexpr std::string_view kChatReady = "<announce> already connected:";
constexpr std::string_view kChatAnnounce = "<announce>";
constexpr int kCrewPollMs = 5;           // how soon a receiving thread notices a change of phase
constexpr int kPerfAttachMs = 300;       // perf stat's time to attach before the phase starts
constexpr int64_t kSpinCheck = 1 << 14;  // spins between looks at the clock

// The server's CPU time: exact in total (schedstat of every thread), split
// into user and system in the proportion of the kernel's tick counts.
struct CpuTimes {
  int64_t total_ns = -1;
  int64_t user_ticks = 0;
  int64_t system_ticks = 0;
  int64_t switches = 0;  // context switches, voluntary or not
};

// A thread's time on a core so far, from its schedstat; -1 when unreadable.
int64_t ThreadCpuNs(const std::string& task_dir) {
  std::ifstream sched(task_dir + "/schedstat");
  int64_t ns = -1;
  if (!(sched >> ns)) return -1;
  return ns;
}

int64_t ThreadSwitches(const std::string& task_dir) {
  std::ifstream status(task_dir + "/status");
  std::string line;
  int64_t switches = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      switches += std::atoll(line.c_str() + line.find(':') + 1);
    }
  }
  return switches;
}

CpuTimes ReadCpuTimes(pid_t pid) {
  CpuTimes t;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) t.user_ticks = std::atoll(field.c_str());
    if (n == 15) t.system_ticks = std::atoll(field.c_str());
  }
  DIR* tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) return t;
  t.total_ns = 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string task_dir = dir + "/task/" + task->d_name;
    const int64_t ns = ThreadCpuNs(task_dir);
    if (ns > 0) t.total_ns += ns;
    t.switches += ThreadSwitches(task_dir);
  }
  closedir(tasks);
  return t;
}

struct CpuUse {
  double total_ns = -1;
  double user_ns = -1;
  double switches = -1;
};

CpuUse CpuBetween(const CpuTimes& a, const CpuTimes& b) {
  CpuUse use;
  if (a.total_ns < 0 || b.total_ns < 0) return use;
  use.total_ns = static_cast<double>(b.total_ns - a.total_ns);
  use.switches = static_cast<double>(b.switches - a.switches);
  const int64_t user = b.user_ticks - a.user_ticks;
  const int64_t ticks = user + b.system_ticks - a.system_ticks;
  if (ticks > 0)
    use.user_ns = use.total_ns * static_cast<double>(user) / static_cast<double>(ticks);
  return use;
}

// perf stat counting the server's system calls while a phase runs.
class SyscallCounter {
 public:
  void Start(pid_t pid) {
    char path[] = "/tmp/loadgen-perf-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) Fail(Errno("mkstemp"));
    close(fd);
    path_ = path;
    child_ = fork();
    if (child_ < 0) Fail(Errno("fork"));
    if (child_ == 0) {
      const std::string target = std::to_string(pid);
      execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p",
             target.c_str(), "-o", path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPerfAttachMs));
  }

  // The count since Start; fails when perf could not count.
  int64_t Stop() {
    kill(child_, SIGINT);
    int status = 0;
    waitpid(child_, &status, 0);
    std::ifstream out(path_);
    std::string line;
    int64_t count = -1;
    while (std::getline(out, line)) {
      if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() &&
          line[0] >= '0' && line[0] <= '9') {
        count = std::atoll(line.c_str());
      }
    }
    unlink(path_.c_str());
    if (count < 0) {
      Fail(
          "perf stat counted no system calls (is perf installed, and may it trace the server? "
          "exit status " +
          std::to_string(WEXITSTATUS(status)) + ")");
    }
    return count;
  }

 private:
  pid_t child_ = -1;
  std::string path_;
};

// What the connected clients of a comparison share with the main thread.
struct Fleet {
  explicit Fleet(const Options& o) : options(o) {}

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (first_fault.empty()) first_fault = what;
    faults.fetch_add(1);
  }

  const Options& options;
  std::atomic<int> greeted{0};
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> first_copy_ns{0};  // the round's first delivery; 0 until it comes
  std::atomic<bool> sending{false};       // bulk: the senders may write
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::mutex mutex;
  std::string first_fault;
};

struct Member {
  int index = 0;
  int fd = -1;
  bool greeted = false;
  bool writing = false;
  bool closed = false;
  int64_t connect_ns = 0;
  std::string partial;  // the start of a line whose end has not come
  std::string out;      // bulk: what the member still has to send
  size_t out_head = 0;
  std::vector<int64_t> next;  // per sender: the index of the line expected next
};

// A thread with a share of the clients: it connects them, takes their
// greetings, reads and checks every line they get, and in bulk writes
// their lines.
class Crew {
 public:
  // The lines name their senders from 0 up.
  Crew(Fleet& fleet, std::vector<int> indexes, int senders, int burst)
      : fleet_(fleet), senders_(senders), burst_(std::max(1, burst)) {
    members_.resize(indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
      members_[i].index = indexes[i];
      members_[i].next.assign(static_cast<size_t>(senders), 0);
    }
  }
  ~Crew() {
    for (Member& m : members_)
      if (m.fd >= 0) close(m.fd);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int64_t LastDeliveryNs() const { return last_delivery_ns_.load(); }
  const std::vector<int64_t>& GreetingNs() const { return greeting_ns_; }
  // The thread's time on a core so far; -1 before it started or unreadable.
  int64_t CpuNs() const {
    const pid_t tid = tid_.load();
    return tid == 0 ? -1 : ThreadCpuNs("/proc/self/task/" + std::to_string(tid));
  }
  // The member with that index, once connected; nullptr when it is not here.
  Member* Find(int index) {
    for (Member& m : members_)
      if (m.index == index) return &m;
    return nullptr;
  }
  void SetOutput(int index, std::string out) { Find(index)->out = std::move(out); }

 private:
  void Run() {
    tid_ = gettid();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return fleet_.Fault(Errno("epoll_create1"));
    buffer_.resize(kReadChunk);
    std::vector<epoll_event> events(1024);
    size_t next_to_connect = 0;
    bool writing = false;
    while (!fleet_.stop.load()) {
      while (next_to_connect < members_.size() && in_flight_ < burst_) {
        if (!Connect(members_[next_to_connect++])) return;
      }
      if (!writing && fleet_.sending.load()) {
        writing = true;
        for (Member& m : members_) {
          if (m.out.empty() || m.closed) continue;
          m.writing = true;
          Interest(m, EPOLLIN | EPOLLOUT);
        }
      }
      const int n =
          epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kCrewPollMs);
      if (n < 0 && errno != EINTR) return fleet_.Fault(Errno("epoll_wait"));
      for (int i = 0; i < n; ++i) {
        Member& m = members_[events[i].data.u32];
        if ((events[i].events & EPOLLOUT) != 0 && m.writing) Write(m);
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) Read(m);
      }
    }
  }

  void Interest(Member& m, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(&m - members_.data());
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, m.fd, &ev);
  }

  bool Connect(Member& m) {
    std::string error;
    m.fd = StartConnect(m.index, fleet_.options.sources, fleet_.options.port, true, epoll_fd_,
                        static_cast<uint32_t>(&m - members_.data()), &m.connect_ns, &error);
    if (m.fd < 0) {
      fleet_.Fault(error);
      return false;
    }
    ++in_flight_;
    return true;
  }

  void Write(Member& m) {
    while (m.out_head < m.out.size()) {
      const size_t piece = std::min(m.out.size() - m.out_head, kReadChunk);
      const ssize_t n = send(m.fd, m.out.data() + m.out_head, piece, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        fleet_.Fault("client " + std::to_string(m.index) + ": " + Errno("send"));
        m.writing = false;
        return;
      }
      m.out_head += static_cast<size_t>(n);
    }
    m.writing = false;
    std::string().swap(m.out);
    Interest(m, EPOLLIN | EPOLLRDHUP);
  }

  void Read(Member& m) {
    if (m.closed) return;
    int64_t delivered = 0;
    for (;;) {
      const ssize_t n = recv(m.fd, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        delivered += TakeLines(m, std::string_view(buffer_.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (!fleet_.stop.load()) {
        fleet_.Fault("client " + std::to_string(m.index) + ": the server closed the connection" +
                     (n < 0 ? " (" + std::string(std::strerror(errno)) + ")" : ""));
      }
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, m.fd, nullptr);
      m.closed = true;
      break;
    }
    if (delivered > 0) {
      const int64_t now = NowNs();
      int64_t none = 0;
      fleet_.first_copy_ns.compare_exchange_strong(none, now);
      last_delivery_ns_.store(now);
      fleet_.delivered.fetch_add(delivered);
    }
  }

  // The complete lines of a piece just read; the number of echo lines.
  int64_t TakeLines(Member& m, std::string_view piece) {
    int64_t lines = 0;
    while (!piece.empty()) {
      const size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        m.partial.append(piece);
        break;
      }
      if (m.partial.empty()) {
        lines += OnLine(m, piece.substr(0, end));
      } else {
        m.partial.append(piece.substr(0, end));
        lines += OnLine(m, m.partial);
        m.partial.clear();
      }
      piece.remove_prefix(end + 1);
    }
    return lines;
  }

  // 1 for an echo line, 0 for the greeting and announcements; a fault for
  // anything else, or a line out of order.
  int OnLine(Member& m, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fleet_.options.chat) {
      // ncat relays bytes, not lines: pieces of different senders' lines
      // can interleave, so only the line ends are counted.
      if (line.substr(0, kChatAnnounce.size()) == kChatAnnounce) {
        if (!m.greeted && line.substr(0, kChatReady.size()) == kChatReady) Greet(m);
        return 0;
      }
      return m.greeted ? 1 : Unexpected(m, "an announcement", line);
    }
    if (!m.greeted) {
      if (line != kWelcome) return Unexpected(m, "the greeting", line);
      Greet(m);
      return 0;
    } else if (line.substr(0, kEchoMark.size()) != kEchoMark) {
      return Unexpected(m, "an echo line", line);
    } else {
      line.remove_prefix(kEchoMark.size());
    }
    if (line.size() < 2 || line[0] != 'L' || line[1] < '0' || line[1] > '9')
      return Unexpected(m, "a line of the load", line);
    int64_t seq = 0;
    for (size_t i = 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      seq = seq * 10 + (line[i] - '0');
    const int64_t sender = seq / kSeqStride;
    const int64_t number = seq % kSeqStride;
    if (sender >= senders_) {
      return Unexpected(m, "a line of another client", line);
    }
    int64_t& next = m.next[static_cast<size_t>(sender)];
    if (number != next) {
      return Unexpected(m, "line " + std::to_string(next) + " of client " + std::to_string(sender),
                        line);
    }
    ++next;
    return 1;
  }

  int Unexpected(const Member& m, const std::string& expected, std::string_view line) {
    fleet_.Fault("client " + std::to_string(m.index) + ": expected " + expected + ", got '" +
                 std::string(line.substr(0, 80)) + "'");
    return 0;
  }

  void Greet(Member& m) {
    m.greeted = true;
    greeting_ns_.push_back(NowNs() - m.connect_ns);
    --in_flight_;
    fleet_.greeted.fetch_add(1);
  }

  Fleet& fleet_;
  int senders_;
  int burst_;
  int in_flight_ = 0;
  int epoll_fd_ = -1;
  std::vector<Member> members_;
  std::vector<char> buffer_;
  std::vector<int64_t> greeting_ns_;
  std::atomic<int64_t> last_delivery_ns_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// One comparison workload from connecting to the RESULT line.
class Comparison {
 public:
  explicit Comparison(const Options& options) : options_(options), fleet_(options) {
    // In bulk every client sends; otherwise the last one.
    const bool bulk = options.workload == "bulk";
    const int senders = bulk ? options.clients : 1;
    const int threads = std::min(options.threads, options.clients);
    std::vector<std::vector<int>> shares(static_cast<size_t>(threads));
    for (int i = 0; i < options.clients; ++i) shares[static_cast<size_t>(i % threads)].push_back(i);
    for (auto& share : shares) {
      crews_.push_back(
          std::make_unique<Crew>(fleet_, std::move(share), senders, options.burst / threads));
    }
    per_line_ = options.chat ? options.clients - 1 : options.clients;
  }

  int Run() {
    const Memory at_start = Measure();
    ConnectAll();
    const Memory greeted = Measure();
    const CpuTimes cpu_before = options_.pid != 0 ? ReadCpuTimes(options_.pid) : CpuTimes{};
    SyscallCounter syscalls;
    if (options_.count_syscalls) syscalls.Start(options_.pid);
    std::vector<int64_t> crew_cpu_before;
    for (auto& c : crews_) crew_cpu_before.push_back(c->CpuNs());

    const std::string& w = options_.workload;
    if (w == "bulk") {
      Bulk();
    } else if (w == "idle") {
      Idle();
    } else {
      Lockstep();
    }

    const int64_t calls = options_.count_syscalls ? syscalls.Stop() : -1;
    const CpuTimes cpu_after = options_.pid != 0 ? ReadCpuTimes(options_.pid) : CpuTimes{};
    // How busy loadgen's busiest receiving thread was: near 100 % it, not
    // the server, may be what the figures measure.
    double busiest_ns = -1;
    for (size_t i = 0; i < crews_.size(); ++i) {
      const int64_t after = crews_[i]->CpuNs();
      if (after >= 0 && crew_cpu_before[i] >= 0)
        busiest_ns = std::max(busiest_ns, static_cast<double>(after - crew_cpu_before[i]));
    }
    fleet_.stop = true;
    for (auto& c : crews_) c->Join();

    const CpuUse cpu = CpuBetween(cpu_before, cpu_after);
    const double per_client_kib =
        greeted.rss_kib >= 0 && at_start.rss_kib >= 0
            ? static_cast<double>(greeted.rss_kib - at_start.rss_kib) / options_.clients
            : -1;
    const double deliveries = static_cast<double>(deliveries_);
    const int faults = fleet_.faults.load();
    if (faults > 0) std::printf("FAULTS: %d; the first: %s\n", faults, FirstFault().c_str());
    std::printf("RESULT workload=%s protocol=%s clients=%d lines=%" PRId64
                " rounds=%d deliveries=%" PRId64
                " seconds=%.6f deliveries_per_s=%.0f p50_ms=%.4f p99_ms=%.4f first_p50_ms=%.4f "
                "server_cpu_ms=%.3f server_user_ms=%.3f user_ns_per_delivery=%.1f "
                "cpu_ns_per_delivery=%.1f cpu_percent=%.4f syscalls=%" PRId64
                " syscalls_per_delivery=%.5f rss_start_kib=%" PRId64 " rss_kib=%" PRId64
                " kib_per_client=%.3f accept_per_s=%.0f faults=%d switches_per_delivery=%.4f"
                " loadgen_busiest_cpu_ms=%.3f loadgen_busiest_percent=%.1f\n",
                w.c_str(), options_.chat ? "chat" : "echo", options_.clients, options_.lines,
                options_.rounds, deliveries_, seconds_, seconds_ > 0 ? deliveries / seconds_ : 0,
                p50_ms_, p99_ms_, first_p50_ms_, cpu.total_ns / 1e6, cpu.user_ns / 1e6,
                deliveries > 0 && cpu.user_ns >= 0 ? cpu.user_ns / deliveries : -1,
                deliveries > 0 && cpu.total_ns >= 0 ? cpu.total_ns / deliveries : -1,
                seconds_ > 0 && cpu.total_ns >= 0 ? 100 * cpu.total_ns / 1e9 / seconds_ : -1, calls,
                deliveries > 0 && calls >= 0 ? static_cast<double>(calls) / deliveries : -1,
                at_start.rss_kib, greeted.rss_kib, per_client_kib, accept_per_s_, faults,
                deliveries > 0 && cpu.switches >= 0 ? cpu.switches / deliveries : -1,
                busiest_ns >= 0 ? busiest_ns / 1e6 : -1,
                seconds_ > 0 && busiest_ns >= 0 ? 100 * busiest_ns / 1e9 / seconds_ : -1);
    return faults == 0 && complete_ ? 0 : 1;
  }

 private:
  Memory Measure() const { return options_.pid != 0 ? ReadMemory(options_.pid) : Memory{}; }
  int64_t TimeoutNs() const { return static_cast<int64_t>(options_.timeout_s) * 1'000'000'000; }
  std::string FirstFault() {
    std::lock_guard<std::mutex> lock(fleet_.mutex);
    return fleet_.first_fault;
  }

  void ConnectAll() {
    const int64_t start = NowNs();
    for (auto& c : crews_) c->Start();
    int last = 0;
    int64_t progress_at = start;
    while (fleet_.greeted.load() < options_.clients && fleet_.faults.load() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const int now_greeted = fleet_.greeted.load();
      if (now_greeted != last) {
        last = now_greeted;
        progress_at = NowNs();
      } else if (NowNs() - progress_at > TimeoutNs()) {
        Fail(std::to_string(now_greeted) + " of " + std::to_string(options_.clients) +
             " clients greeted; nothing more for " + std::to_string(options_.timeout_s) + " s");
      }
    }
    if (fleet_.faults.load() != 0) Fail("while connecting: " + FirstFault());
    accept_per_s_ = options_.clients / (static_cast<double>(NowNs() - start) / 1e9);
    // Announcements of the last connections may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Waits until `expected` lines have been delivered; false on a fault or
  // when nothing moved for the time-out.
  bool AwaitDeliveries(int64_t expected) {
    int64_t seen = fleet_.delivered.load();
    int64_t progress_at = NowNs();
    for (int64_t spins = 0; seen < expected; ++spins) {
      if (spins % kSpinCheck != 0) {
        seen = fleet_.delivered.load(std::memory_order_relaxed);
        continue;
      }
      if (fleet_.faults.load() != 0) return false;
      const int64_t now_seen = fleet_.delivered.load();
      if (now_seen != seen) {
        seen = now_seen;
        progress_at = NowNs();
      } else if (NowNs() - progress_at > TimeoutNs()) {
        fleet_.Fault(std::to_string(expected - seen) + " deliveries never came");
        return false;
      }
    }
    return true;
  }

  void Bulk() {
    for (int i = 0; i < options_.clients; ++i) {
      std::string out;
      out.reserve(static_cast<size_t>(options_.lines) * (options_.line_bytes + 2));
      for (int64_t n = 0; n < options_.lines; ++n)
        out += MakeLine(i * kSeqStride + n, options_.line_bytes);
      Owner(i).SetOutput(i, std::move(out));
    }
    const int64_t expected = options_.lines * options_.clients * per_line_;
    const int64_t before = fleet_.delivered.load();
    const int64_t start = NowNs();
    fleet_.sending = true;
    complete_ = AwaitDeliveries(before + expected);
    int64_t end = start;
    for (auto& c : crews_) end = std::max(end, c->LastDeliveryNs());
    deliveries_ = fleet_.delivered.load() - before;
    seconds_ = static_cast<double>(end - start) / 1e9;
    std::printf("bulk: %d clients each sent %" PRId64 " lines; %" PRId64
                " deliveries in %.3f s: %.0f lines/s delivered%s\n",
                options_.clients, options_.lines, deliveries_, seconds_, deliveries_ / seconds_,
                complete_ ? "" : " (INCOMPLETE)");
  }

  // The last client sends each line and waits until every client has it.
  void Lockstep() {
    const int sender = options_.clients - 1;
    Member* m = Owner(sender).Find(sender);
    std::vector<int64_t> last_copy, first_copy;
    last_copy.reserve(static_cast<size_t>(options_.rounds));
    first_copy.reserve(static_cast<size_t>(options_.rounds));
    const int64_t start = NowNs();
    complete_ = true;
    for (int64_t r = 0; r < options_.rounds && complete_; ++r) {
      const std::string line = MakeLine(r, options_.line_bytes);  // sender 0 of the lines
      const int64_t expected = fleet_.delivered.load() + per_line_;
      fleet_.first_copy_ns.store(0);
      const int64_t sent_at = NowNs();
      for (size_t done = 0; done < line.size();) {
        const ssize_t n = send(m->fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) Fail(Errno("send"));
        done += static_cast<size_t>(n);
      }
      complete_ = AwaitDeliveries(expected);
      const int64_t now = NowNs();
      last_copy.push_back(now - sent_at);
      first_copy.push_back(fleet_.first_copy_ns.load() - sent_at);
      deliveries_ += per_line_;
    }
    seconds_ = static_cast<double>(NowNs() - start) / 1e9;
    p50_ms_ = Ms(Percentile(last_copy, 0.50));
    p99_ms_ = Ms(Percentile(last_copy, 0.99));
    first_p50_ms_ = Ms(Percentile(first_copy, 0.50));
    std::printf("%s: %d clients, %zu lines one at a time; %" PRId64
                " deliveries in %.3f s: %.0f deliveries/s; until every client had the line p50 "
                "%.3f ms, p99 %.3f ms; first copy p50 %.3f ms%s\n",
                options_.workload.c_str(), options_.clients, last_copy.size(), deliveries_,
                seconds_, deliveries_ / seconds_, p50_ms_, p99_ms_, first_p50_ms_,
                complete_ ? "" : " (INCOMPLETE)");
  }

  void Idle() {
    const int64_t start = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(options_.idle_s));
    seconds_ = static_cast<double>(NowNs() - start) / 1e9;
    complete_ = fleet_.faults.load() == 0;
    std::printf("idle: %d clients connected and silent for %.1f s\n", options_.clients, seconds_);
  }

  Crew& Owner(int index) { return *crews_[static_cast<size_t>(index) % crews_.size()]; }

  const Options& options_;
  Fleet fleet_;
  std::vector<std::unique_ptr<Crew>> crews_;
  int per_line_ = 0;  // deliveries of one line
  bool complete_ = false;
  int64_t deliveries_ = 0;
  double seconds_ = 0;
  double p50_ms_ = 0, p99_ms_ = 0, first_p50_ms_ = 0;
  double accept_per_s_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  RaiseDescriptorLimit(options.clients);
  if (options.pid != 0 && ReadMemory(options.pid).rss_kib < 0) {
    Fail("cannot read /proc/" + std::to_string(options.pid) + "/status (no such process?)");
  }
  if (options.workload != "echo") return Comparison(options).Run();
  LoadGenerator generator(options);
  return generator.Run();
}
