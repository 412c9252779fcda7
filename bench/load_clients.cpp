// Connecting bench/loadgen's clients, and waiting for their greetings.
#include "load_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>

namespace load {
namespace {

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

}  // namespace

sockaddr_in ServiceAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Deals round robin, so shares differ by one client at most: five clients over two threads give
// {0, 2, 4} and {1, 3}. With fewer clients than threads some shares stay empty. `threads` must be
// at least 1, which the range of --threads ensures.
std::vector<std::vector<int>> Shares(int clients, int threads) {
  std::vector<std::vector<int>> shares(static_cast<size_t>(threads));
  for (int i = 0; i < clients; ++i) shares[static_cast<size_t>(i % threads)].push_back(i);
  return shares;
}

int StartConnect(int index, const Options& options, bool no_delay, int epoll_fd, uint32_t token,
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
  const sockaddr_in addr = ServiceAddress(options.port);
  epoll_event ev{};
  // No EPOLLOUT: a finished connect raises no event by itself, and the first one is the greeting
  // or a hang-up. A failed connect still shows, because epoll reports EPOLLERR and EPOLLHUP
  // unasked.
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u32 = token;
  if (!BindSource(fd, index, options.sources, error)) {
    close(fd);
    return -1;
  }
  *connect_ns = NowNs();
  // A non-blocking connect normally returns EINPROGRESS, which counts as started; the outcome
  // comes later through the epoll.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    *error = Errno("connect");
  } else if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    *error = Errno("epoll_ctl");
  } else {
    // The one way out that leaves the descriptor open; from here the caller owns it.
    return fd;
  }
  close(fd);
  return -1;
}

void AwaitGreetings(Tally& tally, int expected) {
  // Widened before the multiplication, since even 3 s in nanoseconds overflows a 32-bit int.
  const int64_t timeout_ns = static_cast<int64_t>(tally.options.timeout_s) * 1'000'000'000;
  int last = 0;
  // The time-out runs from the latest greeting seen, not from the start, so a long connect phase
  // may take any time as long as clients keep being greeted.
  int64_t progress_at = NowNs();
  while (tally.greeted.load() < expected && tally.faults.load() == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int now_greeted = tally.greeted.load();
    if (now_greeted != last) {
      last = now_greeted;
      progress_at = NowNs();
    } else if (NowNs() - progress_at > timeout_ns) {
      Fail(std::to_string(now_greeted) + " of " + std::to_string(expected) +
           " clients greeted; nothing more for " + std::to_string(tally.options.timeout_s) + " s");
    }
  }
  // Checked again after the loop, because a fault also ends the wait, and one may come along with
  // the last greeting.
  if (tally.faults.load() != 0) Fail("while connecting: " + tally.FirstFault());
}

}  // namespace load
