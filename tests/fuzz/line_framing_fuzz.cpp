// The client record's buffers against plain models: a LineBuffer (input
// framing, with or without a line limit) and a ByteQueue (the output queue)
// driven by a script of appends, takes, continued runs, consumes,
// truncations, discards and clears read from the input. Appends of long runs
// push both past the size at which the consumed front is compacted away and
// past the line limit, so every path of both types is reached. The buffers
// must hold exactly what the models hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/line_buffer.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/line_model.h"

namespace {

// Enough for many compactions (the front goes at 4 KiB) and for storage given
// back on a clear (past 64 KiB), small enough to stay fast.
constexpr size_t kMaxHeld = 128 * 1024;
constexpr size_t kMaxRun = 16 * 1024;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The bytes to append: a short piece as it is, or a pattern repeated to a
// length of up to 16 KiB (no more than `room`).
std::string NextAppend(fuzz::FuzzInput& in, size_t room) {
  if (in.Bit()) return in.Bytes(in.Byte());
  std::string run = in.Bytes(1 + in.Byte() % 8);
  const size_t length = std::min<size_t>(in.U16() % kMaxRun, room);
  if (run.empty()) return run;
  while (run.size() < length) run.append(run, 0, std::min(run.size(), length - run.size()));
  run.resize(length);
  return run;
}

// Everything the buffers hold, checked before bytes are dropped unseen and
// at the end; in between each step checks only the sizes, and what a step
// takes out it compares as it goes, so the checks cost no more than the
// bytes that pass through.
void CheckLines(const kit::LineBuffer& framed, const testsupport::LineModel& model) {
  Check(framed.View() == model.View());
  Check(framed.HasLine() == model.HasLine());
  Check(framed.UnterminatedLength() == model.Unterminated());
}

void CheckQueue(const kit::ByteQueue& queue, const std::string& model) {
  Check(queue.View() == model);
  Check(queue.Empty() == model.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  // One line limit for the whole run, none at times: its first byte says.
  const uint8_t limit = in.Byte();
  const size_t max_line = limit < 64 ? kit::LineBuffer::kUnlimited : size_t{limit} * 97;
  kit::LineBuffer framed;
  testsupport::LineModel lines;
  kit::ByteQueue queue;
  std::string queued;
  while (!in.Empty()) {
    switch (in.Byte() % 8) {
      case 0: {  // bytes arrive and are queued to go out
        const size_t held = std::max(lines.View().size(), queued.size());
        std::string bytes = NextAppend(in, kMaxHeld - held);
        const bool kept = lines.Append(bytes, max_line);
        Check(framed.Append(bytes, max_line) == kept);
        queue.Append(bytes);
        queued += bytes;
        if (!kept) {
          // A reader drops the connection now; what is kept is checked, and
          // the buffer starts afresh.
          CheckLines(framed, lines);
          framed.Clear();
          lines.Clear();
        }
        break;
      }
      case 1:  // a reader takes one line, or finds none and changes nothing
        if (lines.HasLine()) {
          Check(framed.HasLine());
          Check(testsupport::TakeLine(framed) == lines.TakeLine());
        } else {
          Check(!framed.HasLine());
          Check(testsupport::TakeLine(framed).empty());
        }
        break;
      case 2:  // a reader takes every line
        while (lines.HasLine()) {
          Check(framed.NextLine() == lines.View().substr(0, lines.View().find_first_of("\r\n")));
          Check(testsupport::TakeLine(framed) == lines.TakeLine());
        }
        Check(!framed.HasLine());
        Check(testsupport::TakeLine(framed).empty());
        break;
      case 3: {  // the line being received is dropped
        const size_t tail = lines.Unterminated();
        Check(framed.UnterminatedLength() == tail);
        Check(framed.View().substr(framed.Size() - tail) ==
              lines.View().substr(lines.View().size() - tail));
        framed.DiscardUnterminated();
        lines.DropUnterminated();
        Check(framed.UnterminatedLength() == 0);
        break;
      }
      case 4: {  // part of the queue went out
        const size_t n = in.Bit() ? in.U32() : in.U16();
        Check(queue.View().substr(0, n) == std::string_view(queued).substr(0, n));
        queue.Consume(n);
        queued.erase(0, std::min(n, queued.size()));
        break;
      }
      case 5: {  // the queue is cut back
        const size_t n = in.U32() % (queued.size() + 2);
        if (n < queued.size()) Check(queue.View().substr(n) == std::string_view(queued).substr(n));
        queue.Truncate(n);
        if (n < queued.size()) queued.resize(n);
        break;
      }
      case 6:
        if (in.Bit()) {  // the read stopped at its bound: more of the same delivery follows
          framed.ContinueRun();
          lines.ContinueRun();
          break;
        }
        CheckLines(framed, lines);
        framed.Clear();
        lines.Clear();
        break;
      case 7:
        CheckQueue(queue, queued);
        queue.Clear();
        queued.clear();
        break;
    }
    Check(framed.Size() == lines.View().size());
    Check(queue.Size() == queued.size());
  }
  CheckLines(framed, lines);
  CheckQueue(queue, queued);
  return 0;
}
