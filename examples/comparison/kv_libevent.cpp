// kv_libevent: the key/value service of examples/kv, with the same commands
// (kv_store.h) and the same bounds where the kit has them, written directly
// on libevent's bufferevents. It is here to compare with kv.cpp, which does
// the same on the service layer.
//
//   kv_libevent [--port N]
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "../kv/kv_store.h"

namespace {

constexpr size_t kMaxLineLength = 64 * 1024;     // a longer line drops the client
constexpr size_t kMaxOutputQueue = 1024 * 1024;  // so does more output waiting
constexpr timeval kIdle = {300, 0};              // no traffic either way: closed

struct Server {
  event_base* base = nullptr;
  kv::Store store;
  std::set<bufferevent*> clients;
};
Server server;

void Drop(bufferevent* client) {
  server.clients.erase(client);
  bufferevent_free(client);  // BEV_OPT_CLOSE_ON_FREE closes the socket
}

void Send(bufferevent* client, const std::string& line) {
  evbuffer* out = bufferevent_get_output(client);
  if (evbuffer_get_length(out) + line.size() + 2 > kMaxOutputQueue) return Drop(client);
  evbuffer_add(out, line.data(), line.size());
  evbuffer_add(out, "\r\n", 2);
}

// After QUIT: no more reading; closed once the output is out.
void CloseWhenDrained(bufferevent* client, void*) {
  Drop(client);
}

void OnRead(bufferevent* client, void*) {
  evbuffer* in = bufferevent_get_input(client);
  size_t length = 0;
  // Any run of CR and LF ends a line, as the kit frames lines.
  while (char* line = evbuffer_readln(in, &length, EVBUFFER_EOL_ANY)) {
    if (length > kMaxLineLength) {
      std::free(line);
      return Drop(client);
    }
    const kv::Reply reply = server.store.Execute(std::string_view(line, length));
    std::free(line);
    if (reply.close) {
      Send(client, reply.text);
      if (!server.clients.count(client)) return;
      bufferevent_disable(client, EV_READ);
      bufferevent_setcb(client, nullptr, CloseWhenDrained, nullptr, nullptr);
      return;
    }
    if (reply.to == kv::Reply::To::kEveryone) {
      for (auto it = server.clients.begin(); it != server.clients.end();) Send(*it++, reply.text);
      if (!server.clients.count(client)) return;
    } else {
      Send(client, reply.text);
    }
    if (!server.clients.count(client)) return;
  }
  if (evbuffer_get_length(in) > kMaxLineLength) Drop(client);
}

// The peer closed or reset, an error, or the idle time-out.
void OnEvent(bufferevent* client, short, void*) {
  Drop(client);
}

void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void*) {
  bufferevent* client = bufferevent_socket_new(server.base, fd, BEV_OPT_CLOSE_ON_FREE);
  server.clients.insert(client);
  bufferevent_setcb(client, OnRead, nullptr, OnEvent, nullptr);
  bufferevent_set_timeouts(client, &kIdle, &kIdle);
  bufferevent_enable(client, EV_READ | EV_WRITE);
  Send(client, "READY");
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
    if (*end != '\0' || port < 0 || port > 65535) {
      std::fprintf(stderr, "kv: --port needs a number from 0 to 65535\n");
      return 2;
    }
  } else if (argc != 1) {
    std::fprintf(stderr, "kv: unknown arguments; usage: kv_libevent [--port N]\n");
    return 2;
  }
  server.base = event_base_new();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  evconnlistener* listener = evconnlistener_new_bind(
      server.base, OnAccept, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
      reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (!listener) {
    std::fprintf(stderr, "kv: cannot listen on port %ld: %s\n", port, std::strerror(errno));
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("kv: listening on port %d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  std::signal(SIGPIPE, SIG_IGN);
  event* interrupt = evsignal_new(server.base, SIGINT, OnSignal, nullptr);
  event* terminate = evsignal_new(server.base, SIGTERM, OnSignal, nullptr);
  event_add(interrupt, nullptr);
  event_add(terminate, nullptr);
  event_base_dispatch(server.base);
  while (!server.clients.empty()) Drop(*server.clients.begin());
  event_free(interrupt);
  event_free(terminate);
  evconnlistener_free(listener);
  event_base_free(server.base);
  return 0;
}
