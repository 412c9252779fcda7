// kittest: the test service. Shows frmMain in a window when a display is
// there and Qt can open it (and the Qt back end is built), headless with the
// console on standard output otherwise or with --headless. SIGINT and
// SIGTERM end it cleanly: the window goes, and with it the kit, whose
// teardown closes every connection and the listening socket. Headless, the
// console never holds the loop up: lines standard output cannot take yet
// wait in a bounded buffer (see ConsoleOutput), and what still waits at the
// end gets a bounded time to go out. Headless, a start the host refused
// ends the program with a non-zero status, as nobody is there to read the
// console; the window keeps running and shows it. --help says what it reads
// from the command line and the environment.
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console_output.h"
#include "frm_main.h"
#include "kit/clients.h"
#include "platform/automation/registry_location.h"
#include "platform/sockets/flush_pool.h"
#include "platform/windows/controls/controls.h"
#ifdef SVCKIT_HAVE_QT
#include "platform/windows/controls/qt_backend.h"
#endif

namespace {

constexpr const char* kUsage = "usage: kittest [--headless] [--config FILE]\n";

constexpr const char* kHostConfigVariable = "MXHOST_CONF";

#ifdef SVCKIT_HAVE_QT
constexpr const char* kQtBackEnd = "built";
#else
constexpr const char* kQtBackEnd = "not built: always headless";
#endif

// The exit status of a headless run whose service the host did not start.
constexpr int kExitNotStarted = 1;

// A variable's value for --help: "unset" when it is unset or empty.
std::string Now(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : "unset";
}

void PrintHelp() {
  const automation::RegistryLocation registry = automation::CurrentRegistry();
  const std::string registry_now =
      registry.path.empty() ? "none: " + registry.error : registry.path;
  const unsigned max_flush_threads = winsock::detail::kMaxFlushThreads;
  const std::string total_output = std::to_string(kit::kDefaultMaxTotalOutput >> 20) + "M";
  std::printf(
      "%s\n"
      "The test service of the SVCKIT32 connection kit. It starts the service\n"
      "\"SVCKIT32 Test\" through the host, greets each client, echoes every line\n"
      "to every client, answers QUIT and CONTEXT:<number>, and drops clients\n"
      "that stay idle for 300 seconds; the console shows what happens.\n"
      "\n"
      "Options:\n"
      "  --headless     no window: the console goes to standard output; a start\n"
      "                 the host refuses ends the program with status %d\n"
      "  --config FILE  read the host configuration from FILE (as MXHOST_CONF=FILE)\n"
      "  -h, --help     show this text\n"
      "\n"
      "Environment:\n"
      "  MXHOST_CONF          the host configuration: address and port of each\n"
      "                       service, the user names of the contexts; unset: every\n"
      "                       service on 127.0.0.1 at a port the system picks\n"
      "                       (now: %s)\n"
      "  AUTOMATION_REGISTRY  the automation registry that SVCKIT32.Clients is\n"
      "                       created from; unset: a build tree's own registry, else\n"
      "                       ${XDG_DATA_HOME:-~/.local/share}/automation/registry\n"
      "                       (now: %s)\n"
      "  XDG_DATA_HOME, HOME  where that per-user registry lies (XDG_DATA_HOME\n"
      "                       only when it is an absolute path)\n"
      "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
      "                       a window when one is set and Qt can open it\n"
      "                       (Qt back end: %s)\n"
      "  SVCKIT32_FLUSH       inline or parallel: the socket layer flushes output on\n"
      "                       the loop's thread alone, or on flush threads too when\n"
      "                       a flush is large; unset: parallel, inline on one core\n"
      "                       (now: %s)\n"
      "  SVCKIT32_FLUSH_THREADS\n"
      "                       with parallel, the flush threads besides the loop's,\n"
      "                       1 to %u; unset: one fewer than the cores (now: %s)\n"
      "  SVCKIT32_MAX_TOTAL_OUTPUT\n"
      "                       what all clients together may hold (queued output and\n"
      "                       unfinished input), in bytes with an optional K, M or G;\n"
      "                       past it the client holding the most is dropped; unset:\n"
      "                       %s (now: %s)\n"
      "\n"
      "More: README.md in the source tree, installed as share/doc/svckit32/README.md\n"
      "under the install prefix (running, host configuration, the registry).\n",
      kUsage, kExitNotStarted, Now(kHostConfigVariable).c_str(), registry_now.c_str(), kQtBackEnd,
      Now("SVCKIT32_FLUSH").c_str(), max_flush_threads, Now("SVCKIT32_FLUSH_THREADS").c_str(),
      total_output.c_str(), Now("SVCKIT32_MAX_TOTAL_OUTPUT").c_str());
}

// Whether the first activation has run and the host refused the start: the
// window then still shows "Initializing..." where a started service shows
// its port.
bool StartRefused(const testsvc::frmMain& form) {
  return !form.FirstActivation && !form.StatusText.starts_with(u"Listening on port ");
}

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool DisplayAvailable() {
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

// Termination signals arrive as a readable descriptor in the message loop,
// so the quit happens between events, never inside one.
class TerminationSignals {
 public:
  TerminationSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~TerminationSignals() {
    if (fd_ >= 0) {
      win::UnwatchFd(fd_);
      close(fd_);
    }
  }

  bool QuitOn(controls::Backend& backend) {
    fd_ = signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) return false;
    return win::WatchFd(fd_, EPOLLIN, [this, &backend](uint32_t) {
      signalfd_siginfo info;
      while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) backend.Quit(0);
    });
  }

 private:
  sigset_t set_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    } else if (std::strcmp(argv[i], "--config") == 0) {
      // The host reads its configuration from the environment, at the first
      // start; setting it here, before any of that, is all the flag does.
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "kittest: --config needs a FILE\n%s", kUsage);
        return 2;
      }
      setenv(kHostConfigVariable, argv[++i], 1);
    } else {
      std::fprintf(stderr, "kittest: unknown argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }

  TerminationSignals signals;
  // A console reader that went away costs the lines written to it, not the
  // service.
  std::signal(SIGPIPE, SIG_IGN);
  const HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    std::fprintf(stderr, "kittest: CoInitialize failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }

  std::unique_ptr<controls::Backend> backend;
#ifdef SVCKIT_HAVE_QT
  if (!headless && DisplayAvailable()) {
    if (controls::QtCanStart(argc, argv))
      backend = controls::MakeQtBackend(argc, argv);
    else
      std::fputs("kittest: cannot open a window here; running headless\n", stderr);
  }
#else
  if (!headless && DisplayAvailable())
    std::fputs("kittest: built without the Qt back end; running headless\n", stderr);
#endif
  std::unique_ptr<testsvc::ConsoleOutput> console;
  if (!backend) {
    console =
        std::make_unique<testsvc::ConsoleOutput>(STDOUT_FILENO, testsvc::kConsoleOutputBuffer);
    backend = controls::MakeHeadlessBackend(
        [&console](const std::string& line) { console->Write(line); });
  }

  int code;
  {
    testsvc::frmMain form(*backend);
    if (!signals.QuitOn(*backend))
      std::fprintf(stderr, "kittest: cannot watch SIGINT/SIGTERM: %s\n", std::strerror(errno));
    form.Show();
    // A headless form is active once shown, so the start has been tried.
    if (console && StartRefused(form)) {
      std::fprintf(stderr,
                   "kittest: the service did not start (the reason is above); exiting "
                   "with status %d\n",
                   kExitNotStarted);
      backend->Quit(kExitNotStarted);
    }
    code = backend->Run();
  }
  backend.reset();
  if (console) console->Finish(testsvc::kConsoleDrainLimit);
  CoUninitialize();
  return code;
}
