// relay: the test service's echo with nothing else, for the comparison
// benchmark (bench/compare.sh). A bare single-threaded epoll loop: each
// client is greeted with "Welcome!", and every line a client sends goes to
// every client, the sender included, as "ECHO:" + line + CR LF, in order.
//
// By default each delivery is its own send call, so it is the floor for a
// server that sends a line at a time. With --coalesce the lines of one loop
// turn are framed into each client's buffer and sent once per client at the
// end of the turn, the floor for a server that coalesces its output.
//
// A client whose output is refused keeps it queued and gets it at its next
// EPOLLOUT; past kMaxQueued bytes queued it is dropped. Plain POSIX; nothing
// of the kit is linked in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kWelcome = "Welcome!";
constexpr std::string_view kEcho = "ECHO:";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 64 * 1024;  // an unterminated line longer than this drops the client
constexpr size_t kMaxQueued = 4 * 1024 * 1024;  // output queued for a client that does not read
constexpr int kMaxEvents = 256;

constexpr const char* kUsage =
    "usage: relay [--port N] [--coalesce]\n"
    "  --port N     TCP port on 127.0.0.1 (0, the default: the system picks one)\n"
    "  --coalesce   send once per client per loop turn instead of once per line\n"
    "Prints \"Listening on port N\" once it listens; SIGTERM or SIGINT end it.\n";

volatile sig_atomic_t stop = 0;

struct Client {
  int fd = -1;
  std::string in;
  std::string out;  // refused or, with --coalesce, framed this turn
  size_t out_head = 0;
  bool want_out = false;  // EPOLLOUT is in the interest
  bool dirty = false;     // on this turn's flush list
};

class Relay {
 public:
  explicit Relay(bool coalesce) : coalesce_(coalesce) {}

  int Run(int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0) {
      std::perror("relay: bind/listen");
      return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    std::printf("Listening on port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    epoll_event events[kMaxEvents];
    while (!stop) {
      const int n = epoll_wait(epoll_fd_, events, kMaxEvents, -1);
      if (n < 0 && errno != EINTR) {
        std::perror("relay: epoll_wait");
        return 1;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          Accept();
          continue;
        }
        if ((events[i].events & EPOLLOUT) != 0) Write(fd);
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) Read(fd);
      }
      if (coalesce_) FlushTurn();
      Sweep();
    }
    return 0;
  }

 private:
  void Watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, op, fd, &ev);
  }

  Client* Find(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= clients_.size() || clients_[fd].fd < 0) return nullptr;
    return &clients_[fd];
  }

  void Accept() {
    for (;;) {
      Sweep();  // before a descriptor number can come back
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<size_t>(fd) >= clients_.size()) clients_.resize(fd + 1);
      clients_[fd] = Client{};
      clients_[fd].fd = fd;
      fds_.push_back(fd);
      Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
      Deliver(clients_[fd], kWelcome, {});
      if (coalesce_) FlushTurn();
    }
  }

  // The client list is swept of dropped clients only between events, so a
  // broadcast under way never skips one.
  void Drop(Client& c) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c = Client{};
    swept_ = false;
  }

  void Sweep() {
    if (swept_) return;
    std::erase_if(fds_, [this](int fd) { return Find(fd) == nullptr; });
    swept_ = true;
  }

  void Read(int fd) {
    Client* c = Find(fd);
    if (c == nullptr) return;
    char area[kReadChunk];
    const ssize_t n = recv(fd, area, sizeof area, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Drop(*c);
      return;
    }
    if (n < 0) return;
    c->in.append(area, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t end = c->in.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      if (end > start) Broadcast(std::string_view(c->in).substr(start, end - start));
      start = end + 1;
      c = Find(fd);
      if (c == nullptr) return;  // dropped while broadcasting
    }
    c->in.erase(0, start);
    if (c->in.size() > kMaxLine) Drop(*c);
  }

  void Broadcast(std::string_view line) {
    for (size_t i = 0; i < fds_.size(); ++i) {
      Client* c = Find(fds_[i]);
      if (c != nullptr) Deliver(*c, kEcho, line);
    }
  }

  // One delivery: at once as one send, unless output already waits (or,
  // with --coalesce, always into the turn's buffer).
  void Deliver(Client& c, std::string_view prefix, std::string_view line) {
    if (!coalesce_ && c.out.size() == c.out_head) {
      if (prefix.size() + line.size() + kLineEnd.size() > sizeof scratch_) return;
      std::memcpy(scratch_, prefix.data(), prefix.size());
      std::memcpy(scratch_ + prefix.size(), line.data(), line.size());
      const size_t size = prefix.size() + line.size();
      std::memcpy(scratch_ + size, kLineEnd.data(), kLineEnd.size());
      const size_t total = size + kLineEnd.size();
      const ssize_t n = send(c.fd, scratch_, total, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(total)) return;
      if (n < 0 && errno != EAGAIN) {
        Drop(c);
        return;
      }
      Queue(c, std::string_view(scratch_ + (n > 0 ? n : 0), total - (n > 0 ? n : 0)));
      return;
    }
    c.out.append(prefix);
    c.out.append(line);
    c.out.append(kLineEnd);
    if (c.out.size() - c.out_head > kMaxQueued) {
      Drop(c);
      return;
    }
    if (coalesce_ && !c.dirty) {
      c.dirty = true;
      dirty_.push_back(c.fd);
    } else if (!coalesce_) {
      WantOut(c);
    }
  }

  void Queue(Client& c, std::string_view rest) {
    c.out.append(rest);
    WantOut(c);
  }

  void WantOut(Client& c) {
    if (c.want_out) return;
    c.want_out = true;
    Watch(c.fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
  }

  // Sends what waits for a client; false when it was dropped.
  bool Write(int fd) {
    Client* c = Find(fd);
    if (c == nullptr) return false;
    while (c->out_head < c->out.size()) {
      const ssize_t n =
          send(fd, c->out.data() + c->out_head, c->out.size() - c->out_head, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) break;
        Drop(*c);
        return false;
      }
      c->out_head += static_cast<size_t>(n);
    }
    if (c->out_head == c->out.size()) {
      c->out.clear();
      c->out_head = 0;
      if (c->want_out) {
        c->want_out = false;
        Watch(fd, EPOLLIN, EPOLL_CTL_MOD);
      }
    } else {
      WantOut(*c);
    }
    return true;
  }

  void FlushTurn() {
    for (int fd : dirty_) {
      Client* c = Find(fd);
      if (c == nullptr) continue;
      c->dirty = false;
      if (!c->want_out) Write(fd);  // one already waiting for EPOLLOUT gets it then
    }
    dirty_.clear();
  }

  bool coalesce_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::vector<Client> clients_;  // by descriptor
  std::vector<int> fds_;         // the connected clients, in no order
  std::vector<int> dirty_;
  bool swept_ = true;
  char scratch_[kMaxLine + 16];
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool coalesce = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--coalesce") {
      coalesce = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 65535) {
        std::fprintf(stderr, "relay: --port takes 0 to 65535\n%s", kUsage);
        return 2;
      }
      port = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "relay: unexpected argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = [](int) { stop = 1; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Relay(coalesce).Run(port);
}
