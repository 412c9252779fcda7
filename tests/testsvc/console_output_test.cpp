// The headless console's output: the bounded line buffer (whole lines
// dropped and counted, the drop notice, order kept), and the writer on real
// descriptors (a pipe, a socket and a terminal nobody reads, then read; a
// regular file; a reader that went away; the bounded drain at the end).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "testsvc/console_buffer.h"
#include "testsvc/console_output.h"

namespace {

using testsvc::ConsoleBuffer;
using testsvc::ConsoleOutput;

// What waits in the buffer, written out piece by piece.
std::string TakeAll(ConsoleBuffer& buffer, size_t piece = 4096) {
  std::string out;
  while (!buffer.Empty()) {
    const std::string_view next = buffer.NextWrite(piece);
    out.append(next);
    buffer.Consume(next.size());
  }
  return out;
}

std::string Notice(uint64_t lines) {
  return "kittest: " + std::to_string(lines) + " console lines dropped (standard output not read)";
}

struct Accounting {
  int written = 0;         // numbered lines that came out
  uint64_t announced = 0;  // lines the notices count
  int notices = 0;
  bool whole = true;  // every line whole, in order, each gap announced where it is
};

// Checks the console output of lines "line 0" .. "line produced-1".
Accounting Account(const std::string& out, int produced) {
  Accounting a;
  const std::regex numbered("line (\\d+)");
  const std::regex notice("kittest: (\\d+) console lines dropped \\(standard output not read\\)");
  long next = 0;
  uint64_t pending = 0;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      pending += std::stoull(m[1]);
      a.announced += std::stoull(m[1]);
      ++a.notices;
    } else if (std::regex_match(line, m, numbered) && std::stol(m[1]) - next >= 0 &&
               static_cast<uint64_t>(std::stol(m[1]) - next) == pending) {
      next = std::stol(m[1]) + 1;
      pending = 0;
      ++a.written;
    } else {
      ADD_FAILURE() << "line out of place: '" << line << "' where line " << next << " was due";
      a.whole = false;
    }
  }
  if (start != out.size()) a.whole = false;  // a cut line at the end
  if (static_cast<uint64_t>(produced - next) != pending) a.whole = false;
  return a;
}

TEST(ConsoleBuffer, KeepsLinesInOrderEachWithItsLineEnd) {
  ConsoleBuffer buffer(100);
  EXPECT_TRUE(buffer.Empty());
  EXPECT_TRUE(buffer.Push("one"));
  EXPECT_TRUE(buffer.Push(""));
  EXPECT_TRUE(buffer.Push("three"));
  EXPECT_EQ(buffer.Size(), 11u);
  EXPECT_EQ(TakeAll(buffer), "one\n\nthree\n");
  EXPECT_EQ(buffer.Dropped(), 0u);
}

TEST(ConsoleBuffer, NoticeTextCountsTheLines) {
  EXPECT_EQ(ConsoleBuffer::DropNotice(1234),
            "kittest: 1234 console lines dropped (standard output not read)");
}

TEST(ConsoleBuffer, NextWriteEndsAtALineEnd) {
  struct Case {
    std::vector<std::string> lines;
    size_t max;
    std::string piece;
  };
  const Case cases[] = {
      {{"ab", "cd", "ef"}, 100, "ab\ncd\nef\n"},  // everything fits
      {{"ab", "cd", "ef"}, 9, "ab\ncd\nef\n"},    // exactly
      {{"ab", "cd", "ef"}, 8, "ab\ncd\n"},        // the third would be cut
      {{"ab", "cd", "ef"}, 6, "ab\ncd\n"},
      {{"ab", "cd", "ef"}, 5, "ab\n"},
      {{"ab", "cd", "ef"}, 3, "ab\n"},
      {{"abcdef", "g"}, 4, "abcdef\n"},  // a first line longer than max goes alone
      {{"abcdef", "g"}, 0, "abcdef\n"},
      {{}, 10, ""},
  };
  for (const Case& c : cases) {
    ConsoleBuffer buffer(100);
    for (const std::string& line : c.lines) buffer.Push(line);
    EXPECT_EQ(buffer.NextWrite(c.max), c.piece) << "max " << c.max;
  }
}

TEST(ConsoleBuffer, PartlyWrittenLineIsFinishedBeforeTheNext) {
  ConsoleBuffer buffer(100);
  buffer.Push("hello");
  buffer.Push("world");
  buffer.Consume(2);  // "he" went out
  EXPECT_EQ(buffer.NextWrite(4), "llo\n");
  EXPECT_EQ(buffer.NextWrite(2), "llo\n");  // the rest of a line is never cut again
  buffer.Push("again");
  EXPECT_EQ(TakeAll(buffer), "llo\nworld\nagain\n");
}

TEST(ConsoleBuffer, DropsWholeLinesPastTheBound) {
  ConsoleBuffer buffer(10);
  EXPECT_TRUE(buffer.Push("abcd"));  // 5 bytes
  EXPECT_TRUE(buffer.Push("efgh"));  // 10: exactly the bound
  EXPECT_FALSE(buffer.Push(""));     // even one byte more does not fit
  EXPECT_FALSE(buffer.Push("ijklmn"));
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer.Dropped(), 2u);
  EXPECT_EQ(buffer.Unannounced(), 2u);
  EXPECT_EQ(buffer.NextWrite(100), "abcd\nefgh\n");
}

TEST(ConsoleBuffer, LineLongerThanTheBoundIsAlwaysDropped) {
  ConsoleBuffer buffer(8);
  EXPECT_FALSE(buffer.Push("12345678"));  // 9 bytes with its line end
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Dropped(), 1u);
}

TEST(ConsoleBuffer, NoticeComesBeforeTheNextLineThatFits) {
  ConsoleBuffer buffer(100);
  const std::string filler(95, 'x');
  ASSERT_TRUE(buffer.Push(filler));
  EXPECT_FALSE(buffer.Push("lost 1"));
  EXPECT_FALSE(buffer.Push("lost 2"));
  EXPECT_FALSE(buffer.Push("lost 3"));
  // Half the filler goes out: not all, so no notice yet, and room for a line
  // but not for the notice and the line together.
  buffer.Consume(40);
  EXPECT_FALSE(buffer.Push("lost 4"));
  EXPECT_EQ(buffer.Unannounced(), 4u);
  buffer.Consume(55);  // the filler is out; its line end still waits
  EXPECT_TRUE(buffer.Push("kept"));
  EXPECT_EQ(buffer.Unannounced(), 0u);
  EXPECT_EQ(buffer.Dropped(), 4u);
  EXPECT_EQ(TakeAll(buffer), "\n" + Notice(4) + "\nkept\n");
}

TEST(ConsoleBuffer, NoticeIsQueuedOnceEverythingWaitingIsWritten) {
  ConsoleBuffer buffer(20);
  ASSERT_TRUE(buffer.Push("0123456789"));
  EXPECT_FALSE(buffer.Push("0123456789"));
  EXPECT_EQ(buffer.NextWrite(100), "0123456789\n");
  buffer.Consume(11);
  // No line followed, yet the gap is reported.
  EXPECT_EQ(TakeAll(buffer), Notice(1) + "\n");
  EXPECT_EQ(buffer.Unannounced(), 0u);
  EXPECT_TRUE(buffer.Push("next"));
  EXPECT_EQ(TakeAll(buffer), "next\n");  // no second notice
}

TEST(ConsoleBuffer, AnnounceDropsGoesPastTheBound) {
  ConsoleBuffer buffer(12);
  ASSERT_TRUE(buffer.Push("01234567890"));
  EXPECT_FALSE(buffer.Push("a"));
  buffer.AnnounceDrops();
  EXPECT_EQ(TakeAll(buffer), "01234567890\n" + Notice(1) + "\n");
  buffer.AnnounceDrops();  // nothing dropped since
  EXPECT_TRUE(buffer.Empty());
}

TEST(ConsoleBuffer, DiscardCountsTheLinesGivenUp) {
  ConsoleBuffer buffer(100);
  buffer.Push("one");
  buffer.Push("two");
  buffer.Push("three");
  buffer.Consume(1);  // "one" partly written still counts
  EXPECT_EQ(buffer.Discard(), 3u);
  EXPECT_TRUE(buffer.Empty());
  EXPECT_TRUE(buffer.Push("four"));
  EXPECT_EQ(TakeAll(buffer), "four\n");
}

// A long run through a small buffer with writes of odd sizes: every line
// that comes out is whole and in order, and the notices account for exactly
// the lines that are missing where they stand.
TEST(ConsoleBuffer, EveryLineIsWrittenOrCountedWhereItWent) {
  ConsoleBuffer buffer(300);
  std::string out;
  for (int n = 0; n < 5000; ++n) {
    buffer.Push("line " + std::to_string(n));
    if (n % 7 == 0 && !buffer.Empty()) {
      const std::string_view piece = buffer.NextWrite(64);
      const size_t taken = std::min<size_t>(piece.size(), 1 + n % 23);  // partial writes too
      out.append(piece.substr(0, taken));
      buffer.Consume(taken);
    }
  }
  out += TakeAll(buffer, 50);
  buffer.AnnounceDrops();
  out += TakeAll(buffer, 50);
  ASSERT_GT(buffer.Dropped(), 1000u);
  const Accounting a = Account(out, 5000);
  EXPECT_TRUE(a.whole);
  EXPECT_EQ(a.announced, buffer.Dropped());
  EXPECT_EQ(static_cast<uint64_t>(a.written) + a.announced, 5000u);
}

// ---- The writer on descriptors ----------------------------------------------

bool Blocking(int fd) {
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

// Reads what the reading end has now (it is non-blocking); false once it
// gave end of file or an error.
bool ReadAvailable(int fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// The last line of out, when out ends with a line end.
std::string LastLine(const std::string& out) {
  if (out.empty() || out.back() != '\n') return {};
  const size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1, out.size() - 1 - (start + 1));
}

bool IsNotice(const std::string& line) {
  return line.rfind("kittest: ", 0) == 0;
}

// Reads the output while the loop writes what waits, until nothing waits and
// what was read ends as `complete` says (a terminal passes the bytes on a
// moment after they were written).
std::string Drain(ConsoleOutput& output, int read_fd,
                  const std::function<bool(const std::string&)>& complete) {
  std::string out;
  const bool drained = testsupport::PumpUntil(
      [&] {
        ReadAvailable(read_fd, out);
        return output.buffer().Empty() && complete(out);
      },
      30000);
  EXPECT_TRUE(drained) << output.buffer().Size() << " bytes still wait, read: " << out.size();
  return out;
}

// A writing end whose reader does not read: fd[0] reads, fd[1] writes; both
// hold at most a few KiB.
struct Channel {
  int fd[2] = {-1, -1};
  ~Channel() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void Nonblocking() { fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK); }
};

enum class Kind { kPipe, kSocket, kTerminal };

// Each kind of output that can stop taking data.
bool OpenChannel(Kind kind, Channel& c) {
  switch (kind) {
    case Kind::kPipe:
      if (pipe2(c.fd, O_CLOEXEC) != 0) return false;
      fcntl(c.fd[1], F_SETPIPE_SZ, 4096);
      break;
    case Kind::kSocket: {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c.fd) != 0) return false;
      const int small = 4096;
      setsockopt(c.fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(c.fd[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      break;
    }
    case Kind::kTerminal: {
      c.fd[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (c.fd[0] < 0 || grantpt(c.fd[0]) != 0 || unlockpt(c.fd[0]) != 0) return false;
      c.fd[1] = open(ptsname(c.fd[0]), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (c.fd[1] < 0) return false;
      termios raw;  // bytes as written: no CR added to the line ends
      if (tcgetattr(c.fd[1], &raw) != 0) return false;
      cfmakeraw(&raw);
      if (tcsetattr(c.fd[1], TCSANOW, &raw) != 0) return false;
      break;
    }
  }
  c.Nonblocking();
  return true;
}

struct ChannelCase {
  const char* name;
  Kind kind;
  ConsoleOutput::Reopen reopen;
  ConsoleOutput::Method method;
};

class ConsoleOutputUnread : public ::testing::TestWithParam<ChannelCase> {};

// Nobody reads: writing returns at once and the lines past the bound are
// dropped; then the output is read while the loop runs, and every line comes
// out whole, in order, with the notices counting exactly the missing ones.
TEST_P(ConsoleOutputUnread, DropsPastTheBoundAndCatchesUpWhenRead) {
  Channel c;
  if (!OpenChannel(GetParam().kind, c)) GTEST_SKIP() << "cannot open: " << std::strerror(errno);
  ConsoleOutput output(c.fd[1], 4096, GetParam().reopen);
  EXPECT_EQ(output.method(), GetParam().method);
  constexpr int kLines = 50000;  // some 550 KB: far past what the channel and the buffer hold
  for (int n = 0; n < kLines; ++n) output.Write("line " + std::to_string(n));
  EXPECT_LE(output.buffer().Size(), 4096u);
  EXPECT_GT(output.buffer().Dropped(), 0u);
  EXPECT_TRUE(Blocking(c.fd[1])) << "the descriptor given must keep its flags";

  // The last lines were dropped, so the notice of them comes last.
  const std::string out =
      Drain(output, c.fd[0], [](const std::string& o) { return IsNotice(LastLine(o)); });
  const Accounting a = Account(out, kLines);
  EXPECT_TRUE(a.whole);
  EXPECT_GT(a.written, 0);
  EXPECT_GE(a.notices, 1);
  EXPECT_EQ(a.announced, output.buffer().Dropped());
  EXPECT_EQ(static_cast<uint64_t>(a.written) + a.announced, static_cast<uint64_t>(kLines));
  EXPECT_EQ(output.LinesLost(), 0u);

  // Flowing again, a line goes out at once.
  output.Write("line after");
  EXPECT_TRUE(output.buffer().Empty());
  EXPECT_EQ(Drain(output, c.fd[0], [](const std::string& o) { return !o.empty(); }),
            "line after\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConsoleOutputUnread,
    ::testing::Values(ChannelCase{"Pipe", Kind::kPipe, ConsoleOutput::Reopen::kAllowed,
                                  ConsoleOutput::Method::kReopened},
                      // Where /proc is missing: the shared descriptor, when poll says so.
                      ChannelCase{"PipeNotReopened", Kind::kPipe, ConsoleOutput::Reopen::kNever,
                                  ConsoleOutput::Method::kPolled},
                      ChannelCase{"Socket", Kind::kSocket, ConsoleOutput::Reopen::kAllowed,
                                  ConsoleOutput::Method::kSend},
                      ChannelCase{"Terminal", Kind::kTerminal, ConsoleOutput::Reopen::kAllowed,
                                  ConsoleOutput::Method::kReopened}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

TEST(ConsoleOutput, RegularFileGetsEveryLineAtOnce) {
  const testsupport::TempDir dir("console-output");
  const int fd = open(dir.File("console").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  {
    ConsoleOutput output(fd, 16);  // a bound smaller than what is written
    EXPECT_EQ(output.method(), ConsoleOutput::Method::kDirect);
    std::string expected;
    for (int n = 0; n < 1000; ++n) {
      output.Write("line " + std::to_string(n));
      expected += "line " + std::to_string(n) + "\n";
    }
    EXPECT_TRUE(output.buffer().Empty());
    EXPECT_EQ(output.buffer().Dropped(), 0u);
    std::string content(expected.size() + 1, '\0');
    EXPECT_EQ(pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(expected.size()));
    content.resize(expected.size());
    EXPECT_EQ(content, expected);
  }
  close(fd);
}

// kittest ignores SIGPIPE: a console reader that went away costs the lines
// written to it, not the service.
void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

TEST(ConsoleOutput, PipeWithoutAReaderLosesLinesAndNeverWaits) {
  IgnoreBrokenPipes();
  Channel c;
  ASSERT_EQ(pipe2(c.fd, O_CLOEXEC), 0);
  close(c.fd[0]);
  c.fd[0] = -1;
  ConsoleOutput output(c.fd[1], 4096);
  for (int n = 0; n < 3; ++n) output.Write("line");
  EXPECT_EQ(output.LinesLost(), 3u);
  EXPECT_TRUE(output.buffer().Empty());
  EXPECT_LE(testsupport::PumpFor(50), 10) << "the loop spins on the broken pipe";
}

TEST(ConsoleOutput, ReaderGoneWhileLinesWaitGivesThemUp) {
  IgnoreBrokenPipes();
  Channel c;
  ASSERT_TRUE(OpenChannel(Kind::kPipe, c));
  ConsoleOutput output(c.fd[1], 65536);
  for (int n = 0; n < 5000; ++n) output.Write("line " + std::to_string(n));
  ASSERT_FALSE(output.buffer().Empty());
  close(c.fd[0]);
  c.fd[0] = -1;
  EXPECT_TRUE(testsupport::PumpUntil([&] { return output.buffer().Empty(); }));
  EXPECT_GT(output.LinesLost(), 0u);
  EXPECT_LE(testsupport::PumpFor(50), 10) << "the loop spins on the broken pipe";
}

TEST(ConsoleOutput, FinishGivesUpWhenNobodyReads) {
  Channel c;
  ASSERT_TRUE(OpenChannel(Kind::kPipe, c));
  ConsoleOutput output(c.fd[1], 65536);
  for (int n = 0; n < 5000; ++n) output.Write("line " + std::to_string(n));
  ASSERT_FALSE(output.buffer().Empty());
  EXPECT_FALSE(output.Finish(std::chrono::milliseconds(20)));
  EXPECT_FALSE(output.buffer().Empty());
}

// At the end a reader still drains what waits, and the drops since the last
// notice are announced though no line follows them.
TEST(ConsoleOutput, FinishWritesWhatWaitsAndTheLastNotice) {
  Channel c;
  ASSERT_TRUE(OpenChannel(Kind::kPipe, c));
  fcntl(c.fd[0], F_SETFL, fcntl(c.fd[0], F_GETFL) & ~O_NONBLOCK);
  std::optional<ConsoleOutput> output(std::in_place, c.fd[1], 4096);
  constexpr int kLines = 2000;
  for (int n = 0; n < kLines; ++n) output->Write("line " + std::to_string(n));
  ASSERT_GT(output->buffer().Unannounced(), 0u);

  std::string out;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = read(c.fd[0], chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  });
  const uint64_t unannounced = output->buffer().Unannounced();
  const bool finished = output->Finish(std::chrono::seconds(30));
  const uint64_t dropped = output->buffer().Dropped();
  output.reset();  // closes its own description
  close(c.fd[1]);
  c.fd[1] = -1;
  reader.join();

  EXPECT_TRUE(finished);
  const Accounting a = Account(out, kLines);
  EXPECT_TRUE(a.whole);
  EXPECT_EQ(a.announced, dropped);
  EXPECT_EQ(static_cast<uint64_t>(a.written) + a.announced, static_cast<uint64_t>(kLines));
  EXPECT_EQ(LastLine(out), Notice(unannounced));
}

}  // namespace
