// UTF-8 <-> UTF-16 for the layer; the UTF-8 reading is the code page
// module's, the one the rest of the system uses.
#include "service/text.h"

#include <cstdint>

#include "platform/codepage/codepage.h"

namespace svckit32::text {
namespace {

// Converts text between UTF-8 and UTF-16. The two ways into UTF-16 share Convert and differ in its
// flag alone; the way back joins surrogate pairs and passes one code point at a time to Append.
// Malformed input does not stop a conversion: U+FFFD takes its place and reading goes on.
constexpr char16_t kReplacement = 0xFFFD;

std::u16string Convert(std::string_view utf8, bool bmp_only) {
  std::u16string out;
  // Enough for the whole result: four UTF-8 bytes give at most two units, and a bad byte gives
  // one.
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const int32_t cp = codepage::DecodeUtf8(utf8, &pos);
    if (cp < 0) {
      // The loop itself steps past a bad byte, so decoding resumes at the very next one.
      out += kReplacement;
      ++pos;
    } else if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else if (bmp_only) {
      out += kReplacement;
    } else {
      // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
      const int32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

// Does no checking of its own: ToUtf8 must have replaced lone surrogates first. U+20AC comes out
// as E2 82 AC.
void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHigh(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

std::u16string FromUtf8(std::string_view utf8) {
  return Convert(utf8, false);
}

std::u16string LineFromUtf8(std::string_view utf8) {
  return Convert(utf8, true);
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    // A high surrogate in the last position fails the bounds test and falls through to the
    // replacement.
    if (IsHigh(c) && i + 1 < utf16.size() && IsLow(utf16[i + 1])) {
      Append(out, 0x10000 + ((uint32_t{c} - 0xD800) << 10) + (uint32_t{utf16[i + 1]} - 0xDC00));
      ++i;
    } else if (IsHigh(c) || IsLow(c)) {
      Append(out, kReplacement);
    } else {
      Append(out, c);
    }
  }
  return out;
}

}  // namespace svckit32::text
