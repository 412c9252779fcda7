// Windows-1252 in both directions, and UTF-8 decoding. The five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control with the same
// number, as the platform does, so that every byte survives a round trip.
#include "platform/codepage/codepage.h"

#include <array>
#include <cstring>

namespace codepage {
namespace {

constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Kept here so the loops below inline them; most text is plain ASCII or
// Latin-1 and never reaches the table search.
inline char16_t CharOf(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80];
  return byte;
}

inline unsigned char ByteOf(char16_t ch) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<unsigned char>(ch);
  for (size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] == ch) return static_cast<unsigned char>(0x80 + i);
  }
  return '?';
}

}  // namespace

char16_t ToChar(unsigned char byte) {
  return CharOf(byte);
}

unsigned char ToByte(char16_t ch) {
  return ByteOf(ch);
}

std::u16string Decode(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) text[i] = CharOf(static_cast<unsigned char>(bytes[i]));
  return text;
}

std::string Encode(std::u16string_view text) {
  std::string bytes(text.size(), '\0');
  EncodeTo(text, bytes.data());
  return bytes;
}

// Blocks of plain ASCII, the bulk of most text, are narrowed in one go
// (a loop the compiler turns into vector code); a block with anything else
// goes through the table character by character.
void EncodeTo(std::u16string_view text, char* out) {
  constexpr size_t kBlock = 16;
  size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    char16_t any = 0;
    for (size_t k = 0; k < kBlock; ++k) any |= text[i + k];
    if (any < 0x80) {
      char narrow[kBlock];  // a local block cannot overlap the text, so this vectorizes
      for (size_t k = 0; k < kBlock; ++k) narrow[k] = static_cast<char>(text[i + k]);
      std::memcpy(out + i, narrow, kBlock);
    } else {
      for (size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<char>(ByteOf(text[i + k]));
    }
  }
  for (; i < text.size(); ++i) out[i] = static_cast<char>(ByteOf(text[i]));
}

int32_t DecodeUtf8(std::string_view text, size_t* pos) {
  const size_t i = *pos;
  const auto lead = static_cast<unsigned char>(text[i]);
  uint32_t cp;
  size_t extra;
  uint32_t min;
  if (lead < 0x80) {
    cp = lead, extra = 0, min = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1F, extra = 1, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0F, extra = 2, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07, extra = 3, min = 0x10000;
  } else {
    return -1;
  }
  if (extra > text.size() - i - 1) return -1;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *pos = i + extra + 1;
  return static_cast<int32_t>(cp);
}

}  // namespace codepage
