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
// Beside this file: its options (load_options), what it reads of the server
// (load_probes), the base of its two client engines (load_clients) and the
// lines it sends (load_lines).
#include <netinet/tcp.h>
#include <poll.h>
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
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_clients.h"
#include "load_lines.h"
#include "load_options.h"
#include "load_probes.h"
#include "load_util.h"

namespace {

using namespace load;

constexpr std::string_view kEchoPrefix = "ECHO:L";
constexpr int kEchoOverhead = 7;  // "ECHO:" before the line, CR LF after it
constexpr int kPollMs = 100;
constexpr auto kDropGrace = std::chrono::seconds(2);  // drops still coming after the last line
constexpr int kSpareDescriptors = 64;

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

std::string MiB(int64_t kib) {
  if (kib < 0) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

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

Memory MemoryOf(pid_t pid) {
  return pid != 0 ? ReadMemory(pid) : Memory{};
}

CpuTimes CpuTimesOf(pid_t pid) {
  return pid != 0 ? ReadCpuTimes(pid) : CpuTimes{};
}

// ---- The echo phases ----

// The sequence number of an echoed line, or -1 when it is not one.
int64_t EchoSeq(std::string_view line) {
  if (line.substr(0, kEchoPrefix.size()) != kEchoPrefix) return -1;
  int64_t seq = 0;
  size_t i = kEchoPrefix.size();
  if (i == line.size() || line[i] < '0' || line[i] > '9') return -1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) seq = seq * 10 + (line[i] - '0');
  return seq;
}

// What the echo phases' threads share besides the tally: the sender's
// progress and the drops of the clients that stopped reading.
struct Shared : Tally {
  using Tally::Tally;
  std::atomic<int> dropped{0};  // stalled clients whose connection the service ended
  std::atomic<int64_t> lines_sent{0};
  std::atomic<int64_t> dropped_after_lines{0};  // sum over drops of lines_sent at the time
  std::atomic<int64_t> last_drop_lines{0};      // lines_sent at the latest drop
};

// One receiving client.
struct Client : Connection {
  bool stalled = false;
  int64_t next_seq = 0;
};

// A thread that connects its share of the receiving clients, takes their
// greetings and then counts the echo lines they get, checking each client
// sees every line once and in order.
class Receiver : public ClientThread<Client> {
 public:
  Receiver(Shared& shared, const std::vector<int>& indexes, int burst)
      : ClientThread(shared, indexes, burst, kPollMs, false), shared_(shared) {
    for (Client& c : conns_) c.stalled = c.index < shared.options.stall;
  }

 private:
  void OnEvents(Client& c, uint32_t events) override {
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
    const int64_t delivered = ReadAvailable(c);
    if (delivered > 0) CountDeliveries(delivered);
    // Only the end: a reset (EPOLLHUP, EPOLLERR) or a plain close (EPOLLRDHUP).
    if (c.greeted && c.stalled && !c.closed) Interest(c, EPOLLRDHUP);
  }

  // The greeting came; stop reading from here on.
  bool KeepReading(const Client& c) const override { return !(c.greeted && c.stalled); }

  // 1 for an echo line, 0 for the greeting; a fault for anything else.
  int OnLine(Client& c, std::string_view line) override {
    if (!c.greeted) {
      if (line != kWelcome) return Unexpected(c, "the greeting", line);
      Greet(c);
      return 0;
    }
    const int64_t seq = EchoSeq(line);
    if (seq != c.next_seq) Unexpected(c, "echo of line " + std::to_string(c.next_seq), line);
    c.next_seq = seq + 1;
    return 1;
  }

  Shared& shared_;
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
    for (const std::vector<int>& share : Shares(receiving, threads)) {
      if (share.empty()) continue;
      receivers_.push_back(std::make_unique<Receiver>(shared_, share, options.burst / threads));
    }
  }

  int Run() {
    std::printf("loadgen: %d client%s on 127.0.0.1:%d, %zu receiving thread%s\n", options_.clients,
                options_.clients == 1 ? "" : "s", options_.port, receivers_.size(),
                receivers_.size() == 1 ? "" : "s");
    const Memory at_start = MemoryOf(options_.pid);
    ConnectAll();
    const Memory greeted = MemoryOf(options_.pid);

    const PhaseResult single = Echo(1, "one line at a time");
    const PhaseResult piped =
        Echo(options_.window, std::to_string(options_.window) +
                                  (options_.window == 1 ? " line in flight" : " lines in flight"));
    if (options_.stall > 0) AwaitDrops();
    const Memory after = MemoryOf(options_.pid);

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
  int64_t TimeoutNs() const { return static_cast<int64_t>(options_.timeout_s) * 1'000'000'000; }

  void ConnectAll() {
    const int64_t start = NowNs();
    for (auto& r : receivers_) r->Start();
    AwaitGreetings(shared_, options_.clients - 1);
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
    const CpuTimes cpu_before = CpuTimesOf(options_.pid);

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
    const CpuUse cpu = CpuBetween(cpu_before, CpuTimesOf(options_.pid));
    if (cpu.total_ns >= 0) result.server_cpu = cpu.total_ns / 1e9 / result.seconds;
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
constexpr int64_t kSpinCheck = 1 << 14;  // spins between looks at the clock
constexpr auto kNap = std::chrono::microseconds(50);  // between looks where the wait naps
// Rounds of up to this many copies last a fraction of a millisecond: their
// wait spins.
constexpr int kSpinUpToCopies = 1000;

// What a comparison's threads share besides the tally.
struct Fleet : Tally {
  using Tally::Tally;
  std::atomic<int64_t> first_copy_ns{0};  // the round's first delivery; 0 until it comes
  std::atomic<bool> sending{false};       // bulk: the senders may write
};

struct Member : Connection {
  bool writing = false;
  std::string out;  // bulk: what the member still has to send
  size_t out_head = 0;
  std::vector<int64_t> next;  // per sender: the index of the line expected next
};

// A thread with a share of the clients: it connects them, takes their
// greetings, reads and checks every line they get, and in bulk writes
// their lines.
class Crew : public ClientThread<Member> {
 public:
  // The lines name their senders from 0 up.
  Crew(Fleet& fleet, const std::vector<int>& indexes, int senders, int burst)
      : ClientThread(fleet, indexes, burst, kCrewPollMs, true), fleet_(fleet), senders_(senders) {
    for (Member& m : conns_) m.next.assign(static_cast<size_t>(senders), 0);
  }

  // The member with that index; nullptr when it is not here.
  Member* Find(int index) {
    for (Member& m : conns_)
      if (m.index == index) return &m;
    return nullptr;
  }
  void SetOutput(int index, std::string out) { Find(index)->out = std::move(out); }

 private:
  void BeforeWait() override {
    if (writing_ || !fleet_.sending.load()) return;
    writing_ = true;
    for (Member& m : conns_) {
      if (m.out.empty() || m.closed) continue;
      m.writing = true;
      Interest(m, EPOLLIN | EPOLLOUT);
    }
  }

  void OnEvents(Member& m, uint32_t events) override {
    if ((events & EPOLLOUT) != 0 && m.writing) Write(m);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) == 0 || m.closed) return;
    const int64_t delivered = ReadAvailable(m);
    if (delivered > 0) {
      const int64_t now = CountDeliveries(delivered);
      // Looked at before the exchange, which would take the cache line from
      // every other crew at every delivery.
      int64_t none = 0;
      if (fleet_.first_copy_ns.load(std::memory_order_relaxed) == 0)
        fleet_.first_copy_ns.compare_exchange_strong(none, now);
    }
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

  // 1 for an echo line, 0 for the greeting and announcements; a fault for
  // anything else, or a line out of order.
  int OnLine(Member& m, std::string_view line) override {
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

  Fleet& fleet_;
  int senders_;
  bool writing_ = false;
};

// One comparison workload from connecting to the RESULT line.
class Comparison {
 public:
  explicit Comparison(const Options& options) : options_(options), fleet_(options) {
    // In bulk every client sends; otherwise the last one.
    const bool bulk = options.workload == "bulk";
    const int senders = bulk ? options.clients : 1;
    const int threads = std::min(options.threads, options.clients);
    for (const std::vector<int>& share : Shares(options.clients, threads))
      crews_.push_back(std::make_unique<Crew>(fleet_, share, senders, options.burst / threads));
    per_line_ = options.chat ? options.clients - 1 : options.clients;
  }

  int Run() {
    const Memory at_start = MemoryOf(options_.pid);
    ConnectAll();
    const Memory greeted = MemoryOf(options_.pid);
    const CpuTimes cpu_before = CpuTimesOf(options_.pid);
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
    const CpuTimes cpu_after = CpuTimesOf(options_.pid);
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
    if (faults > 0) std::printf("FAULTS: %d; the first: %s\n", faults, fleet_.FirstFault().c_str());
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
  int64_t TimeoutNs() const { return static_cast<int64_t>(options_.timeout_s) * 1'000'000'000; }

  void ConnectAll() {
    const int64_t start = NowNs();
    for (auto& c : crews_) c->Start();
    AwaitGreetings(fleet_, options_.clients);
    accept_per_s_ = options_.clients / (static_cast<double>(NowNs() - start) / 1e9);
    // Announcements of the last connections may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Waits until `expected` lines have been delivered; false on a fault or
  // when nothing moved for the time-out. It spins where a round lasts a
  // fraction of a millisecond (a line to few clients), as a sleep's wake-up
  // would be a visible part of the round; elsewhere (bulk, a line to many)
  // it naps between looks, so as not to take a core from the receiving
  // threads and the server. The round's end is the crews' last delivery
  // either way (RoundEndNs).
  bool AwaitDeliveries(int64_t expected, bool spin) {
    int64_t seen = fleet_.delivered.load();
    int64_t progress_at = NowNs();
    for (int64_t spins = 0; seen < expected; ++spins) {
      if (spin && spins % kSpinCheck != 0) {
        seen = fleet_.delivered.load(std::memory_order_relaxed);
        continue;
      }
      if (!spin) std::this_thread::sleep_for(kNap);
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

  // When the latest delivery so far was counted; no earlier than `floor`.
  int64_t RoundEndNs(int64_t floor) const {
    int64_t end = floor;
    for (auto& c : crews_) end = std::max(end, c->LastDeliveryNs());
    return end;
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
    complete_ = AwaitDeliveries(before + expected, false);
    const int64_t end = RoundEndNs(start);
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
    const bool spin = per_line_ <= kSpinUpToCopies;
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
      complete_ = AwaitDeliveries(expected, spin);
      last_copy.push_back(RoundEndNs(sent_at) - sent_at);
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
