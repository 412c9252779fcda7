// The input framing rule written out plainly, as the model the line buffer
// is checked against (kit tests and the framing fuzz target): a line ends at
// the first CR or LF, and the run of CR and LF after it goes with it. And
// the buffer's next line taken the way a reader takes it.
#pragma once

#include <string>
#include <string_view>

#include "kit/line_buffer.h"

namespace testsupport {

// The next complete line without its line end, removed with the run of line
// ends after it; empty when no complete line waits.
inline std::string TakeLine(kit::LineBuffer& buffer) {
  std::string line(buffer.NextLine());
  buffer.DropLine();
  return line;
}

inline bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// The framing rule written out: a line ends at the first CR or LF; the run of
// CR and LF after it goes with it. Taken lines only move `head`, so that
// taking many short lines costs the model no more than the buffer.
struct LineModel {
  std::string bytes;
  size_t head = 0;

  std::string_view View() const { return std::string_view(bytes).substr(head); }
  bool HasLine() const { return View().find_first_of("\r\n") != std::string_view::npos; }
  std::string TakeLine() {
    std::string_view all = View();
    size_t end = all.find_first_of("\r\n");
    std::string line(all.substr(0, end));
    size_t next = end;
    while (next < all.size() && IsLineEnd(all[next])) ++next;
    head += next;
    if (head > bytes.size() / 2) {
      bytes.erase(0, head);
      head = 0;
    }
    return line;
  }
  size_t Unterminated() const {
    size_t last_end = View().find_last_of("\r\n");
    return last_end == std::string_view::npos ? View().size() : View().size() - last_end - 1;
  }
  // With `continue_run`, line ends at the start of `more` continue the run
  // the bytes so far ended in, so they are no new line end (and no empty
  // line). Then a line longer than max_line, counted from the line being
  // received, is cut off with everything after it: false.
  bool Append(std::string_view more, size_t max_line) {
    if (continue_run) {
      while (!more.empty() && IsLineEnd(more.front())) more.remove_prefix(1);
    }
    if (more.empty()) return true;  // nothing arrived: nothing changes
    continue_run = false;
    ended_in_line_end = IsLineEnd(more.back());
    size_t line_start = bytes.size() - Unterminated();
    bytes += more;
    for (size_t i = line_start; i <= bytes.size(); ++i) {
      if (i < bytes.size() && !IsLineEnd(bytes[i])) continue;
      if (i - line_start > max_line) {
        bytes.resize(line_start);
        return false;
      }
      line_start = i + 1;
    }
    return true;
  }
  void ContinueRun() { continue_run = ended_in_line_end; }
  void DropUnterminated() { bytes.resize(bytes.size() - Unterminated()); }
  void Clear() {
    bytes.clear();
    head = 0;
    continue_run = ended_in_line_end = false;
  }

  bool continue_run = false;
  bool ended_in_line_end = false;  // the last byte appended
};

}  // namespace testsupport
