// bench/loadgen's options: one table row per option (its usage line, its
// range, where its value goes), the checks between options after it.
#include "load_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace load {
namespace {

// What an option's value is, and where it goes.
struct OptionRow {
  // A row has exactly one of the three setters, put there by Number, Word or Flag. ParseOptions
  // tells the kind of option by which setter is not null, so a row with none would be taken for a
  // word.
  std::string_view name;
  std::string_view usage;  // its lines in the usage text, as printed
  // Both ends are allowed values. The setters narrow to int without a check of their own, so a
  // row's max must fit the field it is stored in.
  int64_t min = 0;         // numbers: the range
  int64_t max = 0;
  void (*set_number)(Options&, int64_t) = nullptr;
  // Words: the words it takes, and where the chosen one goes; flags take none.
  std::string_view words;
  void (*set_word)(Options&, std::string_view) = nullptr;
  void (*set_flag)(Options&) = nullptr;
};

constexpr std::string_view kUsageHead =
    "usage: loadgen --port N [--clients N] [--lines N] [--pid PID] [options]\n";
constexpr std::string_view kComparisonHead = "comparison workloads (see the top of loadgen.cpp):\n";

// The setters are plain function pointers, so the lambdas in the table must capture nothing; the
// Options to fill is handed to them as an argument.
constexpr OptionRow Number(std::string_view name, std::string_view usage, int64_t min, int64_t max,
                           void (*set)(Options&, int64_t)) {
  OptionRow row;
  row.name = name;
  row.usage = usage;
  row.min = min;
  row.max = max;
  row.set_number = set;
  return row;
}

constexpr OptionRow Word(std::string_view name, std::string_view usage, std::string_view words,
                         void (*set)(Options&, std::string_view)) {
  OptionRow row;
  row.name = name;
  row.usage = usage;
  row.words = words;
  row.set_word = set;
  return row;
}

constexpr OptionRow Flag(std::string_view name, std::string_view usage, void (*set)(Options&)) {
  OptionRow row;
  row.name = name;
  row.usage = usage;
  row.set_flag = set;
  return row;
}

// In the order of the usage text; from --workload on, the comparison's.
const OptionRow kRows[] = {
    Number("--port",
           "  --port N        TCP port of the service on 127.0.0.1 (required, 1 to 65535)\n", 1,
           65535, [](Options& o, int64_t v) { o.port = static_cast<int>(v); }),
    Number("--clients",
           "  --clients N     clients to connect, the sender included (1 to 1000000; default 1)\n",
           1, 1000000, [](Options& o, int64_t v) { o.clients = static_cast<int>(v); }),
    Number("--lines",
           "  --lines N       lines the sender sends in each echo phase (1 to 100000000; default "
           "1000)\n",
           1, 100000000, [](Options& o, int64_t v) { o.lines = v; }),
    Number("--pid",
           "  --pid PID       the server's process id: report its memory and CPU time from /proc\n",
           1, INT32_MAX, [](Options& o, int64_t v) { o.pid = static_cast<pid_t>(v); }),
    Number("--window",
           "  --window N      lines in flight in the pipelined phase (1 to 100000; default 32)\n",
           1, 100000, [](Options& o, int64_t v) { o.window = static_cast<int>(v); }),
    Number(
        "--line-bytes",
        "  --line-bytes N  bytes per line sent, line end not counted (12 to 60000; default 32)\n",
        12, 60000, [](Options& o, int64_t v) { o.line_bytes = static_cast<int>(v); }),
    Number("--stall",
           "  --stall N       the first N clients stop reading after their greeting (default 0;\n"
           "                  less than --clients)\n",
           0, 1000000, [](Options& o, int64_t v) { o.stall = static_cast<int>(v); }),
    Number("--threads", "  --threads N     receiving threads (1 to 64; default 4)\n", 1, 64,
           [](Options& o, int64_t v) { o.threads = static_cast<int>(v); }),
    Number("--burst",
           "  --burst N       connections under way at once while connecting (1 to 100000;\n"
           "                  default 512)\n",
           1, 100000, [](Options& o, int64_t v) { o.burst = static_cast<int>(v); }),
    Number("--timeout",
           "  --timeout S     give up when nothing moves for S seconds (1 to 3600; default 30)\n",
           1, 3600, [](Options& o, int64_t v) { o.timeout_s = static_cast<int>(v); }),
    Number(
        "--sources",
        "  --sources N     bind the clients in turn to 127.0.0.2 ... 127.0.0.(N+1) (0 to 200);\n"
        "                  0: connect from 127.0.0.1; default: 0 up to 20,000 clients, else one\n"
        "                  address per 25,000 clients\n",
        0, kMaxSources, [](Options& o, int64_t v) { o.sources = static_cast<int>(v); }),
    Word("--workload",
         "  --workload W    echo (the default: the phases above), bulk, lockstep, fanout or idle\n",
         "echo, bulk, lockstep, fanout or idle",
         [](Options& o, std::string_view w) { o.workload = std::string(w); }),
    Word("--protocol",
         "  --protocol P    echo: a greeting, then ECHO:line to every client (kittest, relay);\n"
         "                  chat: ncat --chat (announcements, <userN> prefixes, not to the "
         "sender)\n",
         "echo or chat", [](Options& o, std::string_view w) { o.chat = w == "chat"; }),
    Number("--rounds",
           "  --rounds N      lines sent one at a time in lockstep and fanout (default 2000)\n", 1,
           100000000, [](Options& o, int64_t v) { o.rounds = static_cast<int>(v); }),
    Number("--idle-seconds",
           "  --idle-seconds S  how long the idle workload measures (1 to 3600; default 10)\n", 1,
           3600, [](Options& o, int64_t v) { o.idle_s = static_cast<int>(v); }),
    Flag("--count-syscalls",
         "  --count-syscalls  with --pid: count the server's system calls in the measured phase\n",
         [](Options& o) { o.count_syscalls = true; }),
};

std::string Usage() {
  std::string text(kUsageHead);
  // The usage text is built from the same rows that parse the options. The comparison heading is
  // tied to the --workload row by name, so renaming that row would drop the heading, and options
  // placed before it are listed as general ones.
  for (const OptionRow& row : kRows) {
    if (row.name == "--workload") text += kComparisonHead;
    text += row.usage;
  }
  return text;
}

// Callers count on this not returning: ParseOptions uses the row right after the null check that
// ends here.
[[noreturn]] void UsageError(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n%s", what.c_str(), Usage().c_str());
  std::exit(2);
}

int64_t ParseNumber(std::string_view name, const char* text, int64_t min, int64_t max) {
  // strtoll leaves errno alone on success, so an ERANGE left by an earlier call would otherwise
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be the number: "32k" stops at the k and "0x10" at the x, and both are
  // refused. An empty text needs its own test, since there `end` also points at the terminator.
  // ERANGE catches values that strtoll has clamped to the limits of long long.
  if (*text == '\0' || *end != '\0' || errno == ERANGE || value < min || value > max) {
    UsageError(std::string(name) + " takes a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

// A word of the list "a, b or c".
bool IsOneOf(std::string_view word, std::string_view words) {
  // Splits at each comma or blank, so ", " leaves an empty piece between the two, which is
  // skipped, as is the joining "or". "echo or chat" gives echo, or, chat, of which the first and
  // last are choices. The same string thus serves for the check and for the error message, and no
  // option can have "or" as a word.
  while (!words.empty()) {
    size_t end = words.find_first_of(", ");
    const std::string_view choice = words.substr(0, end);
    if (!choice.empty() && choice != "or" && choice == word) return true;
    if (end == std::string_view::npos) break;
    words.remove_prefix(end + 1);
  }
  return false;
}

// Names match whole, so "--port=80" is an unknown option; a value has to be the next argument.
const OptionRow* FindRow(std::string_view name) {
  for (const OptionRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

// The checks that involve more than one option, and the defaults that
// follow from others.
void CheckTogether(Options& o, bool have_port) {
  if (!have_port) UsageError("--port is required");
  if (o.stall >= o.clients) UsageError("--stall must be less than --clients (the sender reads)");
  if (o.count_syscalls && o.pid == 0) UsageError("--count-syscalls needs --pid");
  // Still -1 when --sources was not given; an explicit 0 is kept. This has to come before the port
  // check below, which divides the clients by the sources.
  if (o.sources < 0) {
    // Rounded up: 50,000 clients get 2 addresses and 50,001 get 3. The most --clients allows,
    // 1,000,000, comes to 40.
    o.sources = o.clients <= 20000 ? 0 : (o.clients + kClientsPerSource - 1) / kClientsPerSource;
    if (o.sources > kMaxSources) UsageError("--clients: more than --sources can carry");
  }
  // Each source address (or 127.0.0.1 alone) has the ephemeral ports to give.
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  int64_t low = 0, high = 0;
  // Where the range cannot be read the check is skipped, and a shortage of ports would show only
  // when clients connect.
  if (range_file >> low >> high && high >= low) {
    const int addresses = std::max(o.sources, 1);
    // The fullest address decides, hence rounding up. With the range 32768-60999 (28,232 ports),
    // 30,000 clients and --sources 0 are refused, while --sources 2 puts 15,000 on each address
    // and passes.
    const int64_t per_address = (o.clients + addresses - 1) / addresses;
    if (per_address > high - low + 1) {
      UsageError(std::to_string(o.clients) + " clients over " + std::to_string(addresses) +
                 " source addresses need more ports than the ephemeral range holds (" +
                 std::to_string(high - low + 1) + "): give --sources more");
    }
  }
  // The workload is echo unless set, so --protocol chat alone ends here too.
  if (o.chat && o.workload == "echo") UsageError("--protocol chat needs a comparison --workload");
  // In chat a line does not go back to its sender, so a lone client would have no one to receive
  // it.
  if (o.chat && o.clients < 2) UsageError("--protocol chat needs two clients at least");
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool have_port = false;
  // Arguments are taken from left to right: of an option given twice the last value stays, and
  // --help acts when it is reached, so a bad argument before it is reported instead.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      std::exit(0);
    }
    if (arg.substr(0, 2) != "--") UsageError("unexpected argument '" + std::string(arg) + "'");
    const OptionRow* row = FindRow(arg);
    if (row == nullptr) UsageError("unknown option '" + std::string(arg) + "'");
    // A flag takes no value, so it must be done before the next argument is consumed below.
    if (row->set_flag != nullptr) {
      row->set_flag(o);
      continue;
    }
    if (i + 1 >= argc) UsageError(std::string(arg) + " needs a value");
    // Taken as the value whatever it looks like: in "--port --clients 5" the port's value is
    // "--clients", which ParseNumber refuses.
    const char* value = argv[++i];
    if (row->set_number != nullptr) {
      row->set_number(o, ParseNumber(row->name, value, row->min, row->max));
    } else if (IsOneOf(value, row->words)) {
      row->set_word(o, value);
    } else {
      UsageError(std::string(arg) + " takes " + std::string(row->words) + ", not '" + value + "'");
    }
    have_port = have_port || arg == "--port";
  }
  // Only after the last argument, so that the checks between options do not depend on the order
  // they were given in.
  CheckTogether(o, have_port);
  return o;
}

}  // namespace load
