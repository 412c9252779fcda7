// Reading numbers from text: decimal with exponent, &H and &O, and rounding
// half to even into 32 bits.
#include "number_text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace testsvc {

namespace {

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

char16_t Upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

int DigitValue(char16_t c, int base) {
  int v = -1;
  if (IsDigit(c))
    v = c - u'0';
  else if (Upper(c) >= u'A' && Upper(c) <= u'F')
    v = Upper(c) - u'A' + 10;
  return v < base ? v : -1;
}

// The text without the blanks, tabs and line feeds that the reading skips.
std::u16string Compact(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text)
    if (c != u' ' && c != u'\t' && c != u'\n') out.push_back(c);
  return out;
}

// &H / &O digits from position 2 on.
std::optional<double> ReadRadix(const std::u16string& s, int base) {
  uint64_t value = 0;
  size_t i = 2;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i], base);
    if (d < 0) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  const bool long_marked = i < s.size() && s[i] == u'&';
  if (value <= 0xFFFFu && !long_marked) return static_cast<int16_t>(static_cast<uint16_t>(value));
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<double> ReadDecimal(const std::u16string& s) {
  std::string number;  // the piece read, in the form from_chars takes
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';

  // Decimal magnitude of the first significant digit, to tell an overflow
  // from an underflow when the value does not fit a double.
  int64_t magnitude = 0;
  bool significant = false, any_digit = false, point = false;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (IsDigit(c)) {
      any_digit = true;
      if (c != u'0') significant = true;
      if (!point && significant) ++magnitude;
      if (point && !significant) --magnitude;
      number.push_back(static_cast<char>(c));
    } else if (c == u'.' && !point) {
      point = true;
      number.push_back('.');
    } else {
      break;
    }
  }
  if (!any_digit) return 0.0;

  // An exponent counts only with at least one digit after E/D and its sign.
  if (i < s.size() && (Upper(s[i]) == u'E' || Upper(s[i]) == u'D')) {
    size_t j = i + 1;
    bool exp_negative = false;
    if (j < s.size() && (s[j] == u'+' || s[j] == u'-')) exp_negative = s[j++] == u'-';
    if (j < s.size() && IsDigit(s[j])) {
      int64_t exponent = 0;
      number.push_back('e');
      if (exp_negative) number.push_back('-');
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        number.push_back(static_cast<char>(s[j]));
        if (exponent < 100000) exponent = exponent * 10 + (s[j] - u'0');
      }
      magnitude += exp_negative ? -exponent : exponent;
    }
  }

  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (significant && magnitude > 0) return std::nullopt;  // too large for a double
    value = 0;                                              // too small: it reads as 0
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<double> ReadNumber(std::u16string_view text) {
  const std::u16string s = Compact(text);
  if (s.size() >= 2 && s[0] == u'&') {
    if (Upper(s[1]) == u'H') return ReadRadix(s, 16);
    if (Upper(s[1]) == u'O') return ReadRadix(s, 8);
    return 0.0;
  }
  return ReadDecimal(s);
}

std::optional<int32_t> RoundToInt32(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double whole = std::floor(value);
  const double fraction = value - whole;  // exact for every double
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
  if (whole < -2147483648.0 || whole > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(whole);
}

std::optional<int32_t> ReadInt32(std::u16string_view text) {
  const std::optional<double> value = ReadNumber(text);
  if (!value) return std::nullopt;
  return RoundToInt32(*value);
}

std::u16string DecimalText(int32_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace testsvc
