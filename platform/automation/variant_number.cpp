// The numeric intermediate of VARIANT coercion: conversions out of it with
// rounding half to even and range checks, and numbers and currency read from
// and written as text.
#include "platform/automation/variant_number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/automation/text.h"

namespace automation {
namespace {

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is odd,
// and gives -2. Infinity comes back as infinity and is then refused by RealFits.
double RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double diff = x - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// value / divisor rounded half to even, in integers.
int64_t DivideRoundHalfEven(int64_t value, int64_t divisor) {
  // Division truncates toward zero and the remainder takes the sign of value, so rounding moves q
  // away from zero. 25000 / 10000 is a tie with q = 2 and stays 2; -35000 has q = -3 and becomes
  // -4. The step comes from value because q may be 0, as for -7500, which gives -1. The divisor
  // must be positive.
  int64_t q = value / divisor;
  const int64_t rem = value % divisor;
  const int64_t twice = 2 * (rem < 0 ? -rem : rem);
  const int64_t step = value < 0 ? -1 : 1;
  if (twice > divisor || (twice == divisor && q % 2 != 0)) q += step;
  return q;
}

// A real already rounded to an integer, if it lies within [lo, hi].
bool RealFits(double r, int64_t lo, int64_t hi) {
  // (double)hi + 1 is exact for every hi used here, or rounds to 2^63 for INT64_MAX.
  return r >= static_cast<double>(lo) && r < static_cast<double>(hi) + 1.0;
}

}  // namespace

// out is written only on success. Integers and currency are compared as int64 at the end, reals
// within their own case.
HRESULT NumberToInteger(const Number& n, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  switch (n.kind) {
    case Number::Kind::kInt:
      v = n.i;
      break;
    case Number::Kind::kCy:
      v = DivideRoundHalfEven(n.i, kCyScale);
      break;
    case Number::Kind::kReal: {
      if (std::isnan(n.r)) return DISP_E_OVERFLOW;
      const double r = RoundHalfEven(n.r);
      // The rounded value is tested: for an upper bound of 255, 255.4 fits as 255 while 255.5
      // rounds to 256 and overflows. Testing before the cast matters because casting an
      // out-of-range double is undefined.
      if (!RealFits(r, lo, hi)) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(r);
      return S_OK;
    }
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

// Integers beyond 2^53 may lose their low digits; a currency count of 12345 gives 1.2345.
double NumberToDouble(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kInt:
      return static_cast<double>(n.i);
    case Number::Kind::kCy:
      return static_cast<double>(n.i) / kCyScale;
    case Number::Kind::kReal:
      break;
  }
  return n.r;
}

HRESULT NumberToCy(const Number& n, int64_t* out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (n.kind) {
    case Number::Kind::kCy:
      *out = n.i;
      return S_OK;
    case Number::Kind::kInt:
      // Checked before multiplying, since signed overflow is undefined. The largest whole amount
      // is 922337203685477, in either sign.
      if (n.i > kMax / kCyScale || n.i < -(kMax / kCyScale)) return DISP_E_OVERFLOW;
      *out = n.i * kCyScale;
      return S_OK;
    case Number::Kind::kReal:
      break;
  }
  if (std::isnan(n.r)) return DISP_E_OVERFLOW;
  // The rounding happens on the scaled value: 1.23456 becomes 12345.6 and then the count 12346.
  const double scaled = RoundHalfEven(n.r * kCyScale);
  if (!RealFits(scaled, std::numeric_limits<int64_t>::min(), kMax)) return DISP_E_OVERFLOW;
  *out = static_cast<int64_t>(scaled);
  return S_OK;
}
// "[+|-]digits[,digits...][.digits][e[+|-]digits]", blanks around.
HRESULT ParseNumber(std::u16string_view text, Number* out) {
  // The text is checked by hand and copied to ascii in the form std::from_chars takes, which
  // allows no leading blanks, leading plus or separators.
  text = TrimBlanks(text);
  std::string ascii;
  size_t i = 0;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    if (text[i] == u'-') ascii += '-';
    ++i;
  }
  size_t digits = 0;
  bool integral = true;
  while (i < text.size()) {
    if (IsDigit(text[i])) {
      ascii += static_cast<char>(text[i]);
      // Group sizes are not checked, so "1,234" is 1234 and "1,2,3" is 123. A comma without a
      // digit after it ends the loop, and the text is refused further down.
      ++digits;
    } else if (text[i] == u',' && digits > 0 && i + 1 < text.size() && IsDigit(text[i + 1])) {
      // thousands separator
    } else {
      break;
    }
    ++i;
  }
  if (i < text.size() && text[i] == u'.') {
    integral = false;
    ascii += '.';
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      ascii += static_cast<char>(text[i++]);
      ++digits;
    }
  }
  // Digits on both sides of the point count together, so ".5" and "5." are numbers while "." and
  // "-" are not.
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    integral = false;
    ascii += 'e';
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
      ascii += static_cast<char>(text[i++]);
    size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) {
      ascii += static_cast<char>(text[i++]);
      ++exponent_digits;
    }
    if (exponent_digits == 0) return DISP_E_TYPEMISMATCH;
  }
  // Anything left over, such as the "x" in "12x", makes the whole text invalid.
  if (i != text.size()) return DISP_E_TYPEMISMATCH;

  const char* first = ascii.data();
  const char* last = ascii.data() + ascii.size();
  // A whole number too large for int64 falls through and is read as a real: "9223372036854775808"
  // becomes 2^63.
  if (integral) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && end == last) {
      *out = IntNumber(v);
      return S_OK;
    }
  }
  double r = 0;
  auto [end, ec] = std::from_chars(first, last, r, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (ec != std::errc() || end != last) return DISP_E_TYPEMISMATCH;
  *out = RealNumber(r);
  return S_OK;
}

std::u16string FormatReal(double v, int digits) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  // Should the conversion fail, the text is empty. The loop then turns the exponent's "e" into the
  // upper case the platform shows.
  std::string text(buf, ec == std::errc() ? end : buf);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return WidenAscii(text);
}

std::u16string FormatCy(int64_t cy) {
  const bool negative = cy < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit a signed value.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(cy) : static_cast<uint64_t>(cy);
  std::string text = std::to_string(magnitude / kCyScale);
  uint64_t fraction = magnitude % kCyScale;
  if (fraction != 0) {
    // Adding the scale keeps leading zeros: a count of 10050 has fraction 50, so "10050" loses its
    // first digit to give "0050", is trimmed to "005", and the result is "1.005". The trimming
    // loop stops because the fraction is not zero.
    std::string decimals = std::to_string(fraction + kCyScale).substr(1);
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return WidenAscii(negative ? "-" + text : text);
}

}  // namespace automation
