// The headless console on standard output, written without ever blocking the
// message loop. A line goes out at once when the output takes it; when the
// output is full (a pipe nobody reads, a terminal on hold) lines wait in a
// bounded ConsoleBuffer and the loop writes them when the output is writable
// again; past the bound they are dropped whole and a notice counts them.
//
// Standard output's open file description is shared with the parent and
// with whoever else writes to the same pipe or terminal, so its O_NONBLOCK
// flag is not ours to set. How each kind of output is written:
//   - a pipe or a terminal: reopened through /proc/self/fd (a terminal, if
//     that fails, by its name), which makes a description of our own on the
//     same pipe or terminal, and that one is made non-blocking; a write
//     either takes what it can or says EAGAIN;
//   - a socket: send with MSG_DONTWAIT, non-blocking for that call alone;
//   - a pipe or terminal that cannot be reopened (no /proc, say): the
//     shared descriptor itself, written only when poll says it is writable
//     and at most PIPE_BUF bytes at a time, which a pipe with room takes
//     whole (a terminal with less room than that could still hold the write
//     until it has room);
//   - anything else (a regular file, /dev/null): written directly and at
//     once, as any program writes its output; such a write does not wait
//     for a reader.
// Writes end at line ends and take at most PIPE_BUF bytes, so on a pipe each
// one is atomic and what others write to the same pipe (standard error
// redirected there, say) falls between lines, never inside one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console_buffer.h"

namespace testsvc {

class ConsoleOutput {
 public:
  enum class Method {
    kDirect,    // written at once on the descriptor given
    kReopened,  // a non-blocking description of our own
    kSend,      // a socket, sent to with MSG_DONTWAIT
    kPolled,    // the shared descriptor, written when poll says it is writable
  };

  enum class Reopen {
    kAllowed,
    kNever,  // keep to the descriptor given, as where /proc is missing
  };

  // fd: where the console goes (standard output in kittest); it stays
  // open and its flags stay as they are. capacity: the ConsoleBuffer's bound.
  ConsoleOutput(int fd, size_t capacity, Reopen reopen = Reopen::kAllowed);
  // Gives up what still waits (Finish writes it first) and stops watching.
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // One console line, without its line end: written now when the output
  // takes it and nothing waits before it, queued otherwise.
  void Write(std::string_view line);

  // For the end of the program: announces lines dropped and not announced
  // yet, then writes what waits, waiting for the output at most `limit` in
  // all, and stops watching. True when everything was written.
  bool Finish(std::chrono::milliseconds limit);

  Method method() const { return method_; }
  const ConsoleBuffer& buffer() const { return buffer_; }
  // A write failed (the reader went away, say): the lines waiting then were
  // given up. Counted apart from the drops, which no reader would see.
  uint64_t LinesLost() const { return lines_lost_; }

 private:
  // Writes from the front until everything is out or the output would
  // block; a failed write gives up what waits.
  void Flush();
  // Watches for writability exactly while something waits.
  void WatchWhileWaiting();
  // Like write(2): bytes taken, or -1 with errno (EAGAIN: not now).
  long WriteSome(std::string_view bytes);

  int own_fd_ = -1;  // the reopened description, when there is one
  int out_fd_;       // the descriptor written to
  Method method_ = Method::kDirect;
  bool watched_ = false;  // out_fd_ is known to the message loop
  bool armed_ = false;    // ... and watched for writability now
  ConsoleBuffer buffer_;
  uint64_t lines_lost_ = 0;
};

}  // namespace testsvc
