// sink: the cheapest server bench/loadgen can meet, so that loadgen itself
// can be measured: bench/compare.sh runs the comparison workloads against it
// and reports how far loadgen outruns the fastest server it compares.
//
//   sink [--port N] [--threads T] [--replay SENDERS LINES] [--line-bytes B]
//
// T threads (default 8) each listen on the one port (SO_REUSEPORT: the
// kernel spreads the connections over them) and serve their own clients
// from an epoll of their own. Every client is greeted with "Welcome!".
//
//  - With --replay (bulk): what a client sends is read and thrown away, and
//    once its first byte has come the client is sent the echo of every
//    sender's lines, as loadgen's bulk makes them (bench/load_lines.h),
//    built once at start-up and sent in pieces of kSendChunk bytes: a
//    delivery costs the sink a share of one large send and nothing more.
//  - Otherwise (lockstep, fanout): every complete line goes as "ECHO:" +
//    line + CR LF to every client, the sender included. The thread that
//    read it hands it to each other thread through that thread's pipe, and
//    every thread sends it to its own clients, so the copies go out on T
//    cores at once. Meant for lines sent one at a time: a pipe that fills
//    ends the sink with an error rather than blocking two threads on each
//    other's pipes.
//
// Prints "Listening on port N" once every thread listens; SIGTERM or SIGINT
// end it. Plain POSIX; nothing of the kit is linked in.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "load_lines.h"

namespace {

constexpr size_t kSendChunk = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// A line handed to the other threads goes through their pipes in one write,
// which only stays whole (never interleaved with another thread's) up to
// PIPE_BUF bytes.
constexpr size_t kMaxLine = PIPE_BUF - load::kEchoMark.size() - 2;
constexpr size_t kMaxReplayBytes = size_t{1} << 30;
constexpr int kMaxEvents = 256;
constexpr int kStopPollMs = 100;  // how soon a thread sees the end

constexpr const char* kUsage =
    "usage: sink [--port N] [--threads T] [--replay SENDERS LINES] [--line-bytes B]\n"
    "  --port N         TCP port on 127.0.0.1 (0, the default: the system picks one)\n"
    "  --threads T      serving threads (1 to 64; default 8)\n"
    "  --replay S L     bulk: send every client the echo of S senders' L lines each once it\n"
    "                   sends (S 1 to 100000, L 1 to 100000000), its input thrown away\n"
    "  --line-bytes B   the replayed lines' length, line end not counted (12 to 60000;\n"
    "                   default 32, as loadgen's)\n"
    "Without --replay every line goes to every client. Prints \"Listening on port N\".\n";

std::atomic<bool> stopping{false};

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "sink: %s\n", what.c_str());
  std::_Exit(1);
}

struct Settings {
  int port = 0;
  int threads = 8;
  int64_t senders = 0;  // 0: no replay
  int64_t lines = 0;
  int line_bytes = 32;
};

struct Client {
  int fd = -1;
  std::string in;   // broadcast: the start of a line whose end has not come
  std::string out;  // what a send refused
  size_t out_head = 0;
  bool replaying = false;
  size_t replayed = 0;  // bytes of the replay sent
  bool want_out = false;
  bool closed = false;
};

class Worker {
 public:
  Worker(const std::string& replay, bool replaying) : replay_(replay), replay_mode_(replaying) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) Fatal(std::string("pipe2: ") + strerror(errno));
    pipe_in_ = fds[0];
    pipe_out_ = fds[1];
  }

  // Listens on `port` (0: any) beside the other threads; the port it got.
  int Listen(int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0) {
      Fatal("cannot listen on port " + std::to_string(port) + ": " + strerror(errno));
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  int PipeOut() const { return pipe_out_; }
  void SetPeers(std::vector<int> pipes) { peers_ = std::move(pipes); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() { thread_.join(); }

 private:
  void Run() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(listen_fd_, &listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(pipe_in_, &pipe_in_, EPOLLIN, EPOLL_CTL_ADD);
    epoll_event events[kMaxEvents];
    while (!stopping.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epoll_fd_, events, kMaxEvents, kStopPollMs);
      if (n < 0 && errno != EINTR) Fatal(std::string("epoll_wait: ") + strerror(errno));
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listen_fd_) {
          Accept();
        } else if (tag == &pipe_in_) {
          FromPeers();
        } else {
          Client& c = *static_cast<Client*>(tag);
          if ((events[i].events & EPOLLOUT) != 0 && !c.closed) Flush(c);
          if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !c.closed) Read(c);
        }
      }
      Sweep();
    }
    for (auto& c : clients_)
      if (!c->closed) close(c->fd);
  }

  void Watch(int fd, void* tag, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    epoll_ctl(epoll_fd_, op, fd, &ev);
  }

  void Accept() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      clients_.push_back(std::make_unique<Client>());
      Client& c = *clients_.back();
      c.fd = fd;
      Watch(fd, &c, EPOLLIN, EPOLL_CTL_ADD);
      Send(c, std::string(load::kWelcome) + "\r\n");
    }
  }

  void Read(Client& c) {
    char area[kReadChunk];
    for (;;) {
      const ssize_t n = recv(c.fd, area, sizeof area, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return Close(c);
      if (replay_mode_) {
        if (!c.replaying) {
          c.replaying = true;
          Flush(c);
          if (c.closed) return;
        }
        continue;
      }
      c.in.append(area, static_cast<size_t>(n));
      size_t start = 0;
      for (;;) {
        const size_t end = c.in.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        if (end > start) Broadcast(std::string_view(c.in).substr(start, end - start));
        start = end + 1;
      }
      if (c.closed) return;
      c.in.erase(0, start);
      if (c.in.size() > kMaxLine) {
        std::fprintf(stderr, "sink: a line longer than %zu bytes; its client is dropped\n",
                     kMaxLine);
        return Close(c);
      }
    }
  }

  void Broadcast(std::string_view line) {
    if (line.size() > kMaxLine) {
      std::fprintf(stderr, "sink: a line of %zu bytes is longer than %zu; not sent\n", line.size(),
                   kMaxLine);
      return;
    }
    std::string echo = std::string(load::kEchoMark) + std::string(line) + "\r\n";
    for (int peer : peers_) {
      const ssize_t n = write(peer, echo.data(), echo.size());
      if (n != static_cast<ssize_t>(echo.size())) {
        Fatal("another thread's pipe is full (" + std::string(n < 0 ? strerror(errno) : "short") +
              "): the broadcast is for lines sent one at a time; use --replay for bulk");
      }
    }
    SendToAll(echo);
  }

  void FromPeers() {
    char area[kReadChunk];
    for (;;) {
      const ssize_t n = read(pipe_in_, area, sizeof area);
      if (n <= 0) return;
      SendToAll(std::string_view(area, static_cast<size_t>(n)));
    }
  }

  void SendToAll(std::string_view bytes) {
    for (auto& c : clients_)
      if (!c->closed) Send(*c, bytes);
  }

  // At once when nothing waits before it, else queued behind what does.
  void Send(Client& c, std::string_view bytes) {
    if (c.out_head == c.out.size() && !c.replaying) {
      const ssize_t n = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(bytes.size())) return;
      if (n < 0 && errno != EAGAIN) return Close(c);
      bytes.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
    }
    c.out.append(bytes);
    WantOut(c);
  }

  // What waits for the client, then the replay; stops where the socket is full.
  void Flush(Client& c) {
    while (c.out_head < c.out.size()) {
      if (!SendSome(c, c.out.data() + c.out_head, c.out.size() - c.out_head, c.out_head)) return;
    }
    c.out.clear();
    c.out_head = 0;
    while (c.replaying && c.replayed < replay_.size()) {
      if (!SendSome(c, replay_.data() + c.replayed,
                    std::min(kSendChunk, replay_.size() - c.replayed), c.replayed))
        return;
    }
    if (c.want_out) {
      c.want_out = false;
      Watch(c.fd, &c, EPOLLIN, EPOLL_CTL_MOD);
    }
  }

  // One send, its count added to `done`; false when the socket is full
  // (EPOLLOUT is watched then) or the client is gone.
  bool SendSome(Client& c, const char* data, size_t size, size_t& done) {
    const ssize_t n = send(c.fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EAGAIN) {
      WantOut(c);
    } else {
      Close(c);
    }
    return false;
  }

  void WantOut(Client& c) {
    if (c.want_out) return;
    c.want_out = true;
    Watch(c.fd, &c, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
  }

  // Closed records stay until the events in hand have been served.
  void Close(Client& c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.closed = true;
    swept_ = false;
  }

  void Sweep() {
    if (swept_) return;
    std::erase_if(clients_, [](const std::unique_ptr<Client>& c) { return c->closed; });
    swept_ = true;
  }

  const std::string& replay_;
  const bool replay_mode_;
  int listen_fd_ = -1;
  int pipe_in_ = -1;
  int pipe_out_ = -1;
  int epoll_fd_ = -1;
  std::vector<int> peers_;  // the other threads' pipes
  std::vector<std::unique_ptr<Client>> clients_;
  bool swept_ = true;
  std::thread thread_;
};

int64_t ParseNumber(const char* name, const char* text, int64_t min, int64_t max) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE || value < min || value > max) {
    std::fprintf(stderr, "sink: %s takes a whole number from %lld to %lld, not '%s'\n%s", name,
                 static_cast<long long>(min), static_cast<long long>(max), text, kUsage);
    std::exit(2);
  }
  return value;
}

Settings ParseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const int values = arg == "--replay" ? 2 : 1;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + values >= argc) {
      std::fprintf(stderr, "sink: %s needs %s\n%s", argv[i], values == 2 ? "two values" : "a value",
                   kUsage);
      std::exit(2);
    }
    if (arg == "--port") {
      s.port = static_cast<int>(ParseNumber("--port", argv[++i], 0, 65535));
    } else if (arg == "--threads") {
      s.threads = static_cast<int>(ParseNumber("--threads", argv[++i], 1, 64));
    } else if (arg == "--replay") {
      s.senders = ParseNumber("--replay's senders", argv[++i], 1, 100000);
      s.lines = ParseNumber("--replay's lines", argv[++i], 1, 100000000);
    } else if (arg == "--line-bytes") {
      s.line_bytes = static_cast<int>(ParseNumber("--line-bytes", argv[++i], 12, 60000));
    } else {
      std::fprintf(stderr, "sink: unexpected argument '%s'\n%s", argv[i], kUsage);
      std::exit(2);
    }
  }
  const double replay_bytes = static_cast<double>(s.senders) * static_cast<double>(s.lines) *
                              (load::kEchoMark.size() + s.line_bytes + 2);
  if (replay_bytes > static_cast<double>(kMaxReplayBytes)) {
    std::fprintf(stderr, "sink: --replay %lld %lld would make %.0f bytes, more than %zu\n",
                 static_cast<long long>(s.senders), static_cast<long long>(s.lines), replay_bytes,
                 kMaxReplayBytes);
    std::exit(2);
  }
  return s;
}

// The echo of every sender's lines: index by index, sender by sender within
// each, so that every sender's lines come in order.
std::string BuildReplay(const Settings& s) {
  std::string replay;
  replay.reserve(static_cast<size_t>(s.senders * s.lines) *
                 (load::kEchoMark.size() + static_cast<size_t>(s.line_bytes) + 2));
  for (int64_t n = 0; n < s.lines; ++n) {
    for (int64_t sender = 0; sender < s.senders; ++sender) {
      replay += load::kEchoMark;
      replay += load::MakeLine(sender * load::kSeqStride + n, s.line_bytes);
    }
  }
  return replay;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseSettings(argc, argv);
  const std::string replay = BuildReplay(settings);

  // The signals go to the main thread's sigwait only.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Worker>> workers;
  int port = settings.port;
  for (int i = 0; i < settings.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(replay, settings.senders > 0));
    port = workers.back()->Listen(port);
  }
  for (auto& w : workers) {
    std::vector<int> peers;
    for (auto& other : workers)
      if (other != w) peers.push_back(other->PipeOut());
    w->SetPeers(std::move(peers));
  }
  for (auto& w : workers) w->Start();
  std::printf("Listening on port %d\n", port);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&ending, &signal_number);
  stopping = true;
  for (auto& w : workers) w->Join();
  return 0;
}
