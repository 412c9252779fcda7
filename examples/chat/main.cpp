// chat: the chat service as a program. Runs without a window: a message-only
// window receives the kit's notifications and the poll timer, the message
// loop waits, and SIGINT or SIGTERM end it cleanly.
//
//   chat [--idle SECONDS] [--warn SECONDS]
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chat.h"

namespace {

constexpr const char* kUsage =
    "usage: chat [--idle SECONDS] [--warn SECONDS]\n"
    "  --idle  a client that sends no line for this long is disconnected (default 300)\n"
    "  --warn  it is warned this long before (default 60; less than --idle)\n"
    "The host configuration (address, port) comes from MXHOST_CONF, the kit from the\n"
    "automation registry (AUTOMATION_REGISTRY, else the per-user one).\n";

bool ParseSeconds(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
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
      return -1;
    }
    int32_t* target = flag == "--idle"   ? &options->idle_seconds
                      : flag == "--warn" ? &options->warn_before_seconds
                                         : nullptr;
    if (!target) {
      std::fprintf(stderr, "chat: unknown argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
    if (i + 1 == argc || !ParseSeconds(argv[i + 1], target)) {
      std::fprintf(stderr, "chat: %s needs a number of seconds, 1 to 86400\n%s", argv[i], kUsage);
      return 2;
    }
    ++i;
  }
  if (options->warn_before_seconds >= options->idle_seconds) {
    std::fprintf(stderr, "chat: --warn (%d) must be less than --idle (%d)\n%s",
                 options->warn_before_seconds, options->idle_seconds, kUsage);
    return 2;
  }
  return 0;
}

// Termination signals arrive as a readable descriptor in the message loop,
// so the program ends between events, never inside one.
int WatchTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!win::WatchFd(fd, EPOLLIN, [](uint32_t) { win::PostQuitMessage(0); })) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  chat::Options options;
  if (const int status = ParseArguments(argc, argv, &options); status != 0)
    return status < 0 ? 0 : status;

  const int signals = WatchTerminationSignals();
  if (signals < 0) std::fprintf(stderr, "chat: cannot watch SIGINT/SIGTERM\n");
  if (FAILED(CoInitialize(nullptr))) {
    std::fprintf(stderr, "chat: CoInitialize failed\n");
    return 1;
  }
  _Clients* kit = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_Clients, nullptr, CLSCTX_INPROC_SERVER, IID__Clients,
                                      reinterpret_cast<void**>(&kit));
  if (FAILED(hr)) {
    std::fprintf(stderr, "chat: cannot create SVCKIT32.Clients (0x%08X): %s\n",
                 static_cast<unsigned>(hr), AutomationCreateError());
    CoUninitialize();
    return 1;
  }

  int status = 0;
  {
    chat::Chat service(*kit, options);
    const win::HWND window = win::CreateMessageWindow();
    win::AddMessageHandler(window,
                           [&service](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
                             return service.OnMessage(msg, wp, lp);
                           });
    const int32_t port = service.Start(window);
    if (port < 0) {
      std::fprintf(stderr, "chat: the host did not start the service (its reason is above)\n");
      status = 1;
    } else {
      std::printf("chat: listening on port %d\n", port);
      std::fflush(stdout);
      win::SetTimer(window, chat::Chat::kPollTimer, chat::Chat::kPollMilliseconds);
      status = win::RunMessageLoop();
    }
    win::DestroyWindow(window);
  }
  // The kit's teardown closes every connection and the listening socket.
  kit->Release();
  if (signals >= 0) {
    win::UnwatchFd(signals);
    close(signals);
  }
  CoUninitialize();
  return status;
}
