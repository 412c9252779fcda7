// The system's 8-bit code page (Windows-1252): every byte maps to exactly one
// 16-bit character and back; a character with no byte becomes '?'. And the
// reading of UTF-8, the form of text in files and settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace codepage {

char16_t ToChar(unsigned char byte);
// The byte for a character, or '?' when the code page has none.
unsigned char ToByte(char16_t ch);

std::u16string Decode(std::string_view bytes);
std::string Encode(std::u16string_view text);
// Encode into text.size() bytes at out.
void EncodeTo(std::u16string_view text, char* out);

// The code point of the UTF-8 sequence at text[*pos] (*pos < text.size()),
// with *pos moved past it; -1, *pos unchanged, when the bytes there are not
// valid UTF-8: a stray or missing continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, or a sequence cut short.
int32_t DecodeUtf8(std::string_view text, size_t* pos);

}  // namespace codepage
