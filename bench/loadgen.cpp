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
// Plain C++ over POSIX sockets and epoll; nothing of the kit is linked in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

namespace {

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
    "  --timeout S     give up when nothing moves for S seconds (1 to 3600; default 30)\n";

constexpr std::string_view kWelcome = "Welcome!";
constexpr std::string_view kEchoPrefix = "ECHO:L";
constexpr int kEchoOverhead = 7;  // "ECHO:" before the line, CR LF after it
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kPollMs = 100;
constexpr int kSampleMs = 10;                         // how often the server's memory is sampled
constexpr auto kDropGrace = std::chrono::seconds(2);  // drops still coming after the last line
constexpr int kSpareDescriptors = 64;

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
    } else if (arg == "--timeout") {
      o.timeout_s = static_cast<int>(ParseNumber("--timeout", value, 1, 3600));
    } else {
      UsageError("unknown option '" + std::string(arg) + "'");
    }
  }
  if (!have_port) UsageError("--port is required");
  if (o.stall >= o.clients) UsageError("--stall must be less than --clients (the sender reads)");
  return o;
}

// Every client needs a descriptor; the soft limit goes up to the hard one.
void RaiseDescriptorLimit(int clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(Errno("getrlimit"));
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(Errno("setrlimit"));
  }
  const rlim_t needed = static_cast<rlim_t>(clients) + kSpareDescriptors;
  if (limit.rlim_cur < needed) {
    Fail("needs " + std::to_string(needed) + " descriptors for " + std::to_string(clients) +
         " clients, but the hard limit is " + std::to_string(limit.rlim_cur) +
         " (raise it with ulimit -Hn as root)");
  }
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

// A line as sent: "L<seq>" and padding up to the line length, then CR LF.
std::string MakeLine(int64_t seq, int line_bytes) {
  std::string line = "L" + std::to_string(seq) + " ";
  line.resize(static_cast<size_t>(line_bytes), '.');
  line += "\r\n";
  return line;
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
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      shared_.Fault(Errno("socket"));
      return false;
    }
    const sockaddr_in addr = ServiceAddress(shared_.options.port);
    c.connect_ns = NowNs();
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      shared_.Fault(Errno("connect"));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(&c - clients_.data());
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      shared_.Fault(Errno("epoll_ctl"));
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

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  RaiseDescriptorLimit(options.clients);
  if (options.pid != 0 && ReadMemory(options.pid).rss_kib < 0) {
    Fail("cannot read /proc/" + std::to_string(options.pid) + "/status (no such process?)");
  }
  LoadGenerator generator(options);
  return generator.Run();
}
