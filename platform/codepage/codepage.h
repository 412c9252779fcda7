// The system's 8-bit code page (Windows-1252): every byte maps to exactly one
// 16-bit character and back; a character with no byte becomes '?'.
#pragma once

#include <string>
#include <string_view>

namespace codepage {

char16_t ToChar(unsigned char byte);
// The byte for a character, or '?' when the code page has none.
unsigned char ToByte(char16_t ch);

std::u16string Decode(std::string_view bytes);
std::string Encode(std::u16string_view text);

}  // namespace codepage
