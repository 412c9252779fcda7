// The one escaping of text for a warning's line (shown.h).
#include "platform/codepage/shown.h"

#include <cstdint>

#include "platform/codepage/codepage.h"

namespace codepage {
namespace {

std::string Escape(const char* prefix, unsigned value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string(prefix) + kHex[value >> 4 & 0xF] + kHex[value & 0xF];
}

// How the character at text[*pos] is shown, with *pos moved past it.
std::string ShownCharacter(std::string_view text, size_t* pos) {
  const auto c = static_cast<unsigned char>(text[*pos]);
  if (c >= 0x80) {
    const size_t start = *pos;
    const int32_t cp = DecodeUtf8(text, pos);
    if (cp < 0) {
      ++*pos;
      return Escape("\\x", c);
    }
    if (cp < 0xA0) return Escape("\\u00", static_cast<unsigned>(cp));
    return std::string(text.substr(start, *pos - start));
  }
  ++*pos;
  switch (c) {
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      if (c < 0x20 || c == 0x7F) return Escape("\\x", c);
      return std::string(1, static_cast<char>(c));
  }
}

}  // namespace

std::string ShownOnOneLine(std::string_view text, size_t at_most) {
  std::string shown;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    std::string character = ShownCharacter(text, &next);
    if (character.size() > at_most - shown.size()) {
      const size_t left = text.size() - pos;
      shown += "...[" + std::to_string(left) + (left == 1 ? " more byte]" : " more bytes]");
      break;
    }
    shown += character;
    pos = next;
  }
  return shown;
}

}  // namespace codepage
