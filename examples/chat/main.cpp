// chat: the chat service as a program. The service layer runs it without a
// window: the message loop waits, and SIGINT or SIGTERM end it cleanly.
//
//   chat [--idle SECONDS] [--warn SECONDS]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chat.h"

namespace {

constexpr const char* kUsage =
    "usage: chat [--idle SECONDS] [--warn SECONDS]\n"
    "  --idle  a client that sends no line for this long is disconnected (default 300)\n"
    "  --warn  it is warned this long before (default 60; less than --idle)\n"
    "Control characters in a line are shown to the others in caret form (ESC as ^[,\n"
    "BEL as ^G), so nobody can clear or ring another's terminal; /help tells users so.\n"
    "The host configuration (address, port) comes from MXHOST_CONF, the kit from the\n"
    "automation registry (AUTOMATION_REGISTRY, else the per-user one).\n";

// Succeeds only if the number runs to the end of the text: "5s" stops at the s and is refused. On
// failure *out keeps its old value.
bool ParseSeconds(const char* text, int32_t* out) {
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so a stale error would refuse a
  // good number.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // end == text catches text with no digits. The upper bound of 86400 also keeps the cast to
  // int32_t lossless.
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 24 * 3600) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// 0 when the arguments are good, else the exit status.
int ParseArguments(int argc, char** argv, chat::Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      // Negative marks help as done: main turns it into exit status 0, whereas 0 here would start
      // the service.
      return -1;
    }
    int32_t* target = flag == "--idle"   ? &options->idle_seconds
                      : flag == "--warn" ? &options->warn_before_seconds
                                         : nullptr;
    if (!target) {
      std::fprintf(stderr, "chat: unknown argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
    // The count is tested first, so a flag in last place never hands argv's closing null to
    // strtol.
    if (i + 1 == argc || !ParseSeconds(argv[i + 1], target)) {
      std::fprintf(stderr, "chat: %s needs a number of seconds, 1 to 86400\n%s", argv[i], kUsage);
      return 2;
    }
    ++i;
  }
  // Checked after the loop because the flags come in either order and defaults count too: --idle
  // 30 alone leaves the warning at 60 and is refused. Equal values would give a warning delay of 0
  // s.
  if (options->warn_before_seconds >= options->idle_seconds) {
    std::fprintf(stderr, "chat: --warn (%d) must be less than --idle (%d)\n%s",
                 options->warn_before_seconds, options->idle_seconds, kUsage);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  chat::Options options;
  if (const int status = ParseArguments(argc, argv, &options); status != 0)
    return status < 0 ? 0 : status;

  svckit32::ServiceOptions service_options;
  service_options.name = "SVCKIT32 Chat";
  service_options.vendor = "SVCKIT32 examples";
  service_options.program = "chat";
  svckit32::Service service(service_options);
  // Its callbacks capture this object, so it must outlive Run.
  chat::Chat chat(service, options);
  service.OnStarted([](int port) {
    std::printf("chat: listening on port %d\n", port);
    // Output to a pipe is block-buffered, so without the flush a reader could wait for the port
    // indefinitely.
    std::fflush(stdout);
  });
  return service.Run();
}
