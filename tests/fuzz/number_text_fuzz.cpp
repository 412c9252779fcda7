// Reading a CONTEXT argument: any text is read without a fault, a value that
// fits is a whole 32-bit number, and writing a number and reading it back
// gives the same number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testsvc/number_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  std::optional<int32_t> value = testsvc::ReadInt32(text);
  if (value) {
    Check(testsvc::ReadInt32(testsvc::DecimalText(*value)) == value);
  }
  // The same text with blanks, tabs and line feeds spread through it reads alike.
  std::u16string spread;
  for (char16_t c : text) {
    spread.push_back(c);
    spread.push_back(u" \t\n"[c % 3]);
  }
  Check(testsvc::ReadInt32(spread) == value);
  return 0;
}
