// The numeric intermediate of VARIANT coercion, and numbers as text. Every
// conversion between number types goes through one Number (an integer, a real
// or a currency count), so that every pair of types follows the same rules:
// reals round half to even into integers, a value outside the target's range
// is DISP_E_OVERFLOW, text that is no number is DISP_E_TYPEMISMATCH. Text is
// read and written in the invariant (English) form whatever the process
// locale: "." before decimals, "," allowed between integer digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/oleauto.h"

namespace automation {

// A currency value counts ten-thousandths.
constexpr int64_t kCyScale = 10000;

struct Number {
  enum class Kind { kInt, kReal, kCy } kind = Kind::kInt;
  int64_t i = 0;  // kInt: the value; kCy: the value times kCyScale
  double r = 0;   // kReal
};

inline Number IntNumber(int64_t v) {
  return {Number::Kind::kInt, v, 0};
}
inline Number RealNumber(double v) {
  return {Number::Kind::kReal, 0, v};
}
inline Number CyNumber(int64_t scaled) {
  return {Number::Kind::kCy, scaled, 0};
}

// The whole number within [lo, hi] that n rounds to.
HRESULT NumberToInteger(const Number& n, int64_t lo, int64_t hi, int64_t* out);
double NumberToDouble(const Number& n);
// As a currency count, rounded to four decimals.
HRESULT NumberToCy(const Number& n, int64_t* out);

// "[+|-]digits[,digits...][.digits][e[+|-]digits]", blanks around. A whole
// number that fits 64 bits stays exact; anything else is read as a real.
HRESULT ParseNumber(std::u16string_view text, Number* out);

// At most `digits` significant digits, trailing zeros dropped, "1E+20" beyond.
std::u16string FormatReal(double v, int digits);
// As many decimals as the value needs, at most four.
std::u16string FormatCy(int64_t cy);

}  // namespace automation
