// The headless console's output buffer: the console lines that standard
// output has not taken yet, each with its '\n', in order and bounded. A line
// that does not fit is dropped whole and counted, never cut; the first line
// that fits after drops is preceded by a notice saying how many went, so the
// reader sees where the gap is and how wide it was. Once everything waiting
// has been written (the output flows again) the notice is queued at once,
// so a gap is reported even when no line follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsvc {

class ConsoleBuffer {
 public:
  // capacity: the most bytes that may wait, line ends and notices included.
  explicit ConsoleBuffer(size_t capacity);

  // Queues line and its '\n' (after the notice of earlier drops, when there
  // were some). Returns false, and counts the line as dropped, when the
  // bytes waiting and the new ones would pass the capacity; a line longer
  // than the capacity is therefore always dropped.
  bool Push(std::string_view line);

  // Queues the notice of the lines dropped since the last one, whatever the
  // bound (a notice is short): for the end of the program, when no line will
  // follow to carry it. Nothing when no line was dropped since.
  void AnnounceDrops();

  // The next bytes to write, at most max of them and ending at a line end:
  // the whole lines from the front that fit in max, or, when the first is
  // longer, that line alone. The front may be the rest of a line already
  // partly written. Empty when nothing waits.
  std::string_view NextWrite(size_t max) const;
  // The first `bytes` waiting were written; when that was all of them, the
  // notice of earlier drops is queued.
  void Consume(size_t bytes);
  // Gives up everything waiting; returns how many lines that was (a line
  // partly written counts as one).
  uint64_t Discard();

  bool Empty() const { return head_ == data_.size(); }
  size_t Size() const { return data_.size() - head_; }  // bytes waiting
  size_t Capacity() const { return capacity_; }
  uint64_t Unannounced() const { return unannounced_; }  // dropped since the last notice
  uint64_t Dropped() const { return dropped_; }          // dropped in all

  // "kittest: N console lines dropped (standard output not read)".
  static std::string DropNotice(uint64_t lines);

 private:
  void Append(std::string_view line);

  // The bytes waiting are data_ from head_ on: written bytes are dropped by
  // moving head_, and taken out of the storage before it would grow, so the
  // storage never holds much more than the capacity.
  std::string data_;
  size_t head_ = 0;
  size_t capacity_;
  uint64_t unannounced_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace testsvc
