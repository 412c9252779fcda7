// The byte buffers of a client record: ByteQueue, a queue of bytes consumed
// from the front by offset (the output queue), and LineBuffer, the input
// buffer that frames CR/LF lines on top of one.
//
// Both keep the bytes exactly as they cross the socket (one byte per
// character of the system code page); the Clients class converts at its edge.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kit {

// Bytes appended at the back and consumed from the front. Consuming moves an
// offset; the consumed front is dropped only now and then, so the cost of a
// byte is the same whether it goes out at once or in many small pieces.
class ByteQueue {
 public:
  void Append(std::string_view bytes);
  // Makes room for n more bytes at the back; returns where they go.
  char* Extend(size_t n);
  std::string_view View() const { return std::string_view(data_).substr(head_); }
  // Drops the first n bytes (all of them when n is larger than Size()).
  void Consume(size_t n);
  // Keeps the first n bytes and drops the rest.
  void Truncate(size_t n);
  // Empties the queue and gives its memory back when it had grown large.
  void Clear() noexcept;
  size_t Size() const { return data_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  // The storage the queue holds (0 while it holds none of its own).
  size_t Capacity() const;
  // Gives back storage beyond what the bytes need.
  void Shrink();

 private:
  void Compact();

  std::string data_;
  size_t head_ = 0;
};

// Line framing for input: a line ends at CR or LF; taking a line also drops
// the run of CR and LF right after it, so CR LF, LF, CR or CR LF CR LF all
// count as one line end and blank lines between lines are never returned.
//
// Every byte is scanned once for a line end as it arrives, so HasLine,
// NextLine and DropLine never look at the same bytes twice.
class LineBuffer {
 public:
  static constexpr size_t kUnlimited = std::string_view::npos;

  // Appends bytes as they arrived. When a line (terminated or not) would be
  // longer than max_line bytes, the complete lines before it are kept, that
  // line and everything after it are discarded, and the result is false.
  bool Append(std::string_view bytes, size_t max_line = kUnlimited);
  // The bytes appended so far are not the end of what arrived: when they end
  // in a run of line ends, line ends at the start of the next Append belong
  // to the same run (and give no empty line), whether or not the line before
  // the run has been taken meanwhile.
  void ContinueRun();
  // True when a complete line waits (the buffer holds a CR or an LF).
  bool HasLine() const { return first_end_ != kNone; }
  // The next complete line without its line end; empty when there is none.
  std::string_view NextLine() const;
  // Removes the next line and the run of line ends after it; does nothing
  // when no complete line waits.
  void DropLine();

  // Bytes after the last line end: the line still being received.
  size_t UnterminatedLength() const { return bytes_.Size() - tail_start_; }
  // Drops the line still being received; the complete lines stay (Trim's
  // first step, for a record that will receive no more).
  void DiscardUnterminated();

  // Bytes of the complete lines that wait (with their line ends).
  size_t CompleteLength() const { return tail_start_; }

  size_t Size() const { return bytes_.Size(); }
  size_t Capacity() const { return bytes_.Capacity(); }
  std::string_view View() const { return bytes_.View(); }
  void Clear() noexcept;
  // Drops the line still being received and gives back the storage the
  // complete lines do not need: for a record that will receive no more.
  void Trim();

 private:
  static constexpr size_t kNone = std::string_view::npos;

  ByteQueue bytes_;
  // Both relative to the front of bytes_: the first line end (kNone when
  // there is none), and the byte after the last line end (0 when none).
  size_t first_end_ = kNone;
  size_t tail_start_ = 0;
  bool last_was_line_end_ = false;  // the last byte appended
  // Line ends at the start of the next Append continue the last run.
  bool in_run_ = false;
};

}  // namespace kit
