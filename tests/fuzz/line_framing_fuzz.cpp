// Line framing against a plain model of the rule: the input is cut into
// pieces (the first byte of each piece gives the next piece's length), fed to
// a LineBuffer, and every line taken must match what the model takes from the
// same bytes, with lines taken after every piece as a reader would.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/line_buffer.h"

namespace {

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// The rule written out: a line ends at the first CR or LF; the run of CR and
// LF after it goes with it.
struct Model {
  std::string buffer;
  bool HasLine() const { return buffer.find_first_of("\r\n") != std::string::npos; }
  std::string TakeLine() {
    size_t end = buffer.find_first_of("\r\n");
    std::string line = buffer.substr(0, end);
    size_t next = end;
    while (next < buffer.size() && IsLineEnd(buffer[next])) ++next;
    buffer.erase(0, next);
    return line;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kit::LineBuffer framed;
  Model model;
  size_t at = 0;
  while (at < size) {
    size_t length = 1 + data[at] % 64;
    ++at;
    std::string piece(reinterpret_cast<const char*>(data + at), std::min(length, size - at));
    at += piece.size();
    framed.Append(piece);
    model.buffer += piece;
    while (model.HasLine()) {
      Check(framed.HasLine());
      Check(framed.TakeLine() == model.TakeLine());
    }
    Check(!framed.HasLine());
    Check(framed.View() == model.buffer);
    size_t last_end = model.buffer.find_last_of("\r\n");
    size_t unterminated =
        last_end == std::string::npos ? model.buffer.size() : model.buffer.size() - last_end - 1;
    Check(framed.UnterminatedLength() == unterminated);
  }
  return 0;
}
