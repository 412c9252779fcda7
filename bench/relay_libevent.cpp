// relay_libevent: the test service's echo written the way a libevent user
// would write it, for the comparison benchmark (bench/compare.sh): one
// bufferevent per client, lines framed by evbuffer_readln with
// EVBUFFER_EOL_ANY (any run of CR and LF ends a line, as the kit frames
// them), and every line a client sends appended as "ECHO:" + line + CR LF
// to every client's output buffer, the sender included; libevent writes
// the buffers out when the loop turn ends. Each client is greeted with
// "Welcome!". A client with more than kMaxQueued bytes waiting is dropped;
// the bound is far above bench/relay's, since libevent only writes a
// client's buffer at its next write event and a bulk run queues megabytes
// in the meantime.
//
//   relay_libevent [--port N]    prints "Listening on port N"; SIGTERM ends it
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kWelcome = "Welcome!\r\n";
constexpr std::string_view kEcho = "ECHO:";
constexpr size_t kMaxLine = 64 * 1024;           // an unterminated line longer than this drops
constexpr size_t kMaxQueued = 64 * 1024 * 1024;  // waiting for a client that does not read

// A client's bufferevent, null once it is dropped; the record outlives it
// until the callback that dropped it ends, so a broadcast under way skips
// nobody and the reading client can tell that it is gone.
struct Client {
  bufferevent* bev = nullptr;
};

struct Server {
  event_base* base = nullptr;
  std::vector<Client*> clients;
  bool holes = false;
};
Server server;

void Drop(Client& client) {
  bufferevent_free(client.bev);  // BEV_OPT_CLOSE_ON_FREE closes the socket
  client.bev = nullptr;
  server.holes = true;
}

void Sweep() {
  if (!server.holes) return;
  std::erase_if(server.clients, [](Client* client) {
    if (client->bev != nullptr) return false;
    delete client;
    return true;
  });
  server.holes = false;
}

void Broadcast(const char* line, size_t length) {
  for (Client* client : server.clients) {
    if (client->bev == nullptr) continue;
    evbuffer* out = bufferevent_get_output(client->bev);
    if (evbuffer_get_length(out) + kEcho.size() + length + 2 > kMaxQueued) {
      Drop(*client);
      continue;
    }
    evbuffer_add(out, kEcho.data(), kEcho.size());
    evbuffer_add(out, line, length);
    evbuffer_add(out, "\r\n", 2);
  }
}

void OnRead(bufferevent* bev, void* arg) {
  Client& client = *static_cast<Client*>(arg);
  evbuffer* in = bufferevent_get_input(bev);
  size_t length = 0;
  while (client.bev != nullptr) {
    char* line = evbuffer_readln(in, &length, EVBUFFER_EOL_ANY);
    if (line == nullptr) {
      if (evbuffer_get_length(in) > kMaxLine) Drop(client);
      break;
    }
    if (length > 0) Broadcast(line, length);
    std::free(line);
  }
  Sweep();
}

// The peer closed or reset, or an error.
void OnEvent(bufferevent*, short, void* arg) {
  Drop(*static_cast<Client*>(arg));
  Sweep();
}

void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void*) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto* client = new Client{bufferevent_socket_new(server.base, fd, BEV_OPT_CLOSE_ON_FREE)};
  server.clients.push_back(client);
  bufferevent_setcb(client->bev, OnRead, nullptr, OnEvent, client);
  bufferevent_enable(client->bev, EV_READ | EV_WRITE);
  evbuffer_add(bufferevent_get_output(client->bev), kWelcome.data(), kWelcome.size());
}

void OnSignal(evutil_socket_t, short, void*) {
  event_base_loopexit(server.base, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
    char* end = nullptr;
    port = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port < 0 || port > 65535) {
      std::fprintf(stderr, "relay_libevent: --port takes 0 to 65535, not '%s'\n", argv[2]);
      return 2;
    }
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: relay_libevent [--port N]\n");
    return 2;
  }
  server.base = event_base_new();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  evconnlistener* listener = evconnlistener_new_bind(
      server.base, OnAccept, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, SOMAXCONN,
      reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (listener == nullptr) {
    std::fprintf(stderr, "relay_libevent: cannot listen on port %ld: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("Listening on port %d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  std::signal(SIGPIPE, SIG_IGN);
  event* interrupt = evsignal_new(server.base, SIGINT, OnSignal, nullptr);
  event* terminate = evsignal_new(server.base, SIGTERM, OnSignal, nullptr);
  event_add(interrupt, nullptr);
  event_add(terminate, nullptr);
  event_base_dispatch(server.base);
  for (Client* client : server.clients)
    if (client->bev != nullptr) Drop(*client);
  Sweep();
  event_free(interrupt);
  event_free(terminate);
  evconnlistener_free(listener);
  event_base_free(server.base);
  return 0;
}
