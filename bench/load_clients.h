// The base of bench/loadgen's two client engines (the echo phases' receivers
// and the comparison workloads' crews): a thread with a share of the
// clients, which connects them a burst at a time, waits for their events in
// an epoll of its own, frames what they read into lines and counts the
// deliveries; and what the threads share with the main thread.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_options.h"
#include "load_probes.h"
#include "load_util.h"

namespace load {

constexpr size_t kReadChunk = 64 * 1024;

// What a run's client threads share with the main thread: counts it
// watches, the first fault, and the word to stop.
class Tally {
 public:
  explicit Tally(const Options& o) : options(o) {}

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_fault_.empty()) first_fault_ = what;
    faults.fetch_add(1);
  }
  std::string FirstFault() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_fault_;
  }

  const Options& options;
  std::atomic<int> greeted{0};
  std::atomic<int64_t> delivered{0};  // lines of the load received, every client's together
  std::atomic<int> faults{0};
  std::atomic<bool> stop{false};

 private:
  std::mutex mutex_;
  std::string first_fault_;
};

// One client's connection as its thread keeps it.
struct Connection {
  int index = 0;
  int fd = -1;
  bool greeted = false;
  bool closed = false;
  int64_t connect_ns = 0;
  std::string partial;  // the start of a line whose end has not come
};

// The clients 0 .. clients-1 dealt out in turn to `threads` shares.
std::vector<std::vector<int>> Shares(int clients, int threads);

// The service's address: 127.0.0.1 and the port.
sockaddr_in ServiceAddress(int port);

// A client's connection started: a non-blocking socket bound to its source
// address, connecting to the service and watched by epoll_fd under `token`.
// The descriptor (its connect start in *connect_ns), or -1 with the reason.
int StartConnect(int index, const Options& options, bool no_delay, int epoll_fd, uint32_t token,
                 int64_t* connect_ns, std::string* error);

// Waits until `expected` clients have been greeted; ends the program on a
// fault, or when no greeting came for the time-out.
void AwaitGreetings(Tally& tally, int expected);

// The engine's part: OnEvents for each event, OnLine for each line read.
// Conn is the engine's record, a Connection.
template <class Conn>
class ClientThread {
 public:
  // poll_ms: how soon the thread notices a change the main thread makes.
  ClientThread(Tally& tally, const std::vector<int>& indexes, int burst, int poll_ms, bool no_delay)
      : tally_(tally), burst_(std::max(1, burst)), poll_ms_(poll_ms), no_delay_(no_delay) {
    conns_.resize(indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) conns_[i].index = indexes[i];
  }
  virtual ~ClientThread() {
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int64_t LastDeliveryNs() const { return last_delivery_ns_.load(); }
  const std::vector<int64_t>& GreetingNs() const { return greeting_ns_; }
  // The thread's time on a core so far; -1 before it started.
  int64_t CpuNs() const {
    const pid_t tid = tid_.load();
    return tid == 0 ? -1 : ThreadCpuNs(getpid(), tid);
  }

 protected:
  // Before each wait, on the thread.
  virtual void BeforeWait() {}
  virtual void OnEvents(Conn& c, uint32_t events) = 0;
  // The deliveries that one complete line (its line end taken off) makes.
  virtual int OnLine(Conn& c, std::string_view line) = 0;
  // Whether to read on after the lines of one recv.
  virtual bool KeepReading(const Conn&) const { return true; }

  // Reads what the connection has, line by line; the deliveries. Its end is
  // a fault unless the run is ending.
  int64_t ReadAvailable(Conn& c) {
    int64_t delivered = 0;
    while (!c.closed) {
      const ssize_t n = recv(c.fd, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        delivered += TakeLines(c, std::string_view(buffer_.data(), static_cast<size_t>(n)));
        // A short read emptied the socket: the epoll is level-triggered, so
        // what comes next is another event, not a recv that fails here.
        if (!KeepReading(c) || static_cast<size_t>(n) < buffer_.size()) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (!tally_.stop.load()) {
        tally_.Fault("client " + std::to_string(c.index) + ": the server closed the connection" +
                     (n < 0 ? " (" + std::string(std::strerror(errno)) + ")" : ""));
      }
      Close(c);
    }
    return delivered;
  }

  // Adds deliveries to the tally; the time they were counted.
  int64_t CountDeliveries(int64_t delivered) {
    const int64_t now = NowNs();
    last_delivery_ns_.store(now);
    tally_.delivered.fetch_add(delivered);
    return now;
  }

  void Greet(Conn& c) {
    c.greeted = true;
    greeting_ns_.push_back(NowNs() - c.connect_ns);
    --in_flight_;
    tally_.greeted.fetch_add(1);
  }

  int Unexpected(const Conn& c, const std::string& expected, std::string_view line) {
    tally_.Fault("client " + std::to_string(c.index) + ": expected " + expected + ", got '" +
                 std::string(line.substr(0, 80)) + "'");
    return 0;
  }

  void Interest(Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(&c - conns_.data());
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Close(Conn& c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.closed = true;
  }

  Tally& tally_;
  std::vector<Conn> conns_;

 private:
  void Run() {
    tid_ = static_cast<pid_t>(gettid());
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return tally_.Fault(Errno("epoll_create1"));
    buffer_.resize(kReadChunk);
    std::vector<epoll_event> events(1024);
    size_t next_to_connect = 0;
    while (!tally_.stop.load()) {
      while (next_to_connect < conns_.size() && in_flight_ < burst_) {
        if (!Connect(conns_[next_to_connect++])) return;
      }
      BeforeWait();
      const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), poll_ms_);
      if (n < 0 && errno != EINTR) return tally_.Fault(Errno("epoll_wait"));
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u32];
        if (!c.closed) OnEvents(c, events[i].events);
      }
    }
  }

  bool Connect(Conn& c) {
    std::string error;
    c.fd = StartConnect(c.index, tally_.options, no_delay_, epoll_fd_,
                        static_cast<uint32_t>(&c - conns_.data()), &c.connect_ns, &error);
    if (c.fd < 0) {
      tally_.Fault(error);
      return false;
    }
    ++in_flight_;
    return true;
  }

  // The complete lines of a piece just read, each without its LF and the
  // CR before it; the deliveries they made.
  int64_t TakeLines(Conn& c, std::string_view piece) {
    int64_t lines = 0;
    while (!piece.empty()) {
      const size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        c.partial.append(piece);
        break;
      }
      if (c.partial.empty()) {
        lines += OnLine(c, WithoutCr(piece.substr(0, end)));
      } else {
        c.partial.append(piece.substr(0, end));
        lines += OnLine(c, WithoutCr(c.partial));
        c.partial.clear();
      }
      piece.remove_prefix(end + 1);
    }
    return lines;
  }

  static std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  int burst_;
  int poll_ms_;
  bool no_delay_;
  int in_flight_ = 0;
  int epoll_fd_ = -1;
  std::vector<char> buffer_;
  std::vector<int64_t> greeting_ns_;
  std::atomic<int64_t> last_delivery_ns_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

}  // namespace load
