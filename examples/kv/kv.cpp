// kv: a key/value service on the SVCKIT32 service layer. The commands are
// kv_store.h's; this file meets the clients: it greets each one, runs every
// line it sends, and answers it, or every client for COUNT.
//
//   kv [--port N]      (the port, else the host configuration's)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <svckit32/service/service.h>

#include "kv_store.h"

int main(int argc, char** argv) {
  svckit32::ServiceOptions options;
  options.name = "SVCKIT32 KV";
  options.program = "kv";
  if (argc == 3 && std::string(argv[1]) == "--port") {
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
      std::fprintf(stderr, "kv: --port needs a number from 0 to 65535\n");
      return 2;
    }
    options.port = static_cast<uint16_t>(port);
  } else if (argc != 1) {
    std::fprintf(stderr, "kv: unknown arguments; usage: kv [--port N]\n");
    return 2;
  }

  svckit32::Service service(options);
  kv::Store store;
  service.OnStarted([](int port) {
    std::printf("kv: listening on port %d\n", port);
    std::fflush(stdout);
  });
  service.OnConnect([](svckit32::Client client) { client.Send("READY"); });
  service.OnLine([&](svckit32::Client client, std::string_view line) {
    const kv::Reply reply = store.Execute(line);
    if (reply.close) {
      client.CloseAfterSending(reply.text);
    } else if (reply.to == kv::Reply::To::kEveryone) {
      service.SendToAll(reply.text);
    } else {
      client.Send(reply.text);
    }
  });
  return service.Run();
}
