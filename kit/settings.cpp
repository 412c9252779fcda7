// The kit's settings from the process environment (settings.h).
#include "kit/settings.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/clients.h"
#include "platform/codepage/shown.h"

namespace kit {

std::optional<size_t> ParseByteCount(std::string_view text) {
  size_t value = 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (value > (SIZE_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<size_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(digits);
  int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
  if (shift < 0 || value == 0 || value > (SIZE_MAX >> shift)) return std::nullopt;
  return value << shift;
}

size_t MaxTotalOutputFromEnvironment(Environment& env) {
  const char* text = std::getenv("SVCKIT32_MAX_TOTAL_OUTPUT");
  if (text == nullptr || *text == '\0') return kDefaultMaxTotalOutput;
  if (std::optional<size_t> bytes = ParseByteCount(text)) return *bytes;
  env.Warn("svckit32: SVCKIT32_MAX_TOTAL_OUTPUT \"" + codepage::ShownOnOneLine(text) +
           "\" is not a byte count (like 500000, 64K, 128M, 1G); using " +
           std::to_string(kDefaultMaxTotalOutput));
  return kDefaultMaxTotalOutput;
}

}  // namespace kit
