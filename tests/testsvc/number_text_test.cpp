// Reading CONTEXT arguments as numbers: decimal, exponents, &H and &O,
// ignored blanks, rounding half to even, and values beyond 32 bits.
#include "testsvc/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using testsvc::ReadInt32;
using testsvc::ReadNumber;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct Case {
  std::u16string text;
  std::optional<int32_t> value;  // empty: does not fit in 32 bits
};

TEST(NumberText, ReadInt32Table) {
  const Case cases[] = {
      // Digits, and what stops them.
      {u"12", 12},
      {u"012", 12},
      {u"12abc", 12},
      {u"12:34", 12},
      {u"1,5", 1},
      {u"", 0},
      {u"abc", 0},
      {u"x12", 0},
      // Blanks, tabs and line feeds are ignored anywhere; other characters are not.
      {u" 12", 12},
      {u"1 2", 12},
      {u"\t1\n2 ", 12},
      {u"1\r2", 1},
      {u"1\u00A02", 1},
      // Signs.
      {u"+7", 7},
      {u"-7", -7},
      {u"- 7", -7},
      {u"+-7", 0},
      {u"--7", 0},
      {u"-", 0},
      // Decimal point, and rounding half to even.
      {u"2.5", 2},
      {u"3.5", 4},
      {u"1.5", 2},
      {u"0.5", 0},
      {u"-0.5", 0},
      {u"-1.5", -2},
      {u"-2.5", -2},
      {u"2.4999", 2},
      {u"2.5001", 3},
      {u"1.2.3", 1},
      {u".51", 1},
      {u".", 0},
      {u"5.", 5},
      // Exponents: E or D, either case, an optional sign, at least one digit.
      {u"1E3", 1000},
      {u"1e3", 1000},
      {u"1D3", 1000},
      {u"1d+3", 1000},
      {u"25E-1", 2},
      {u"35E-1", 4},
      {u"1E", 1},
      {u"1E+", 1},
      {u"1Ex", 1},
      {u"1E 2", 100},
      {u"1E-400", 0},
      {u"0E999999", 0},
      // Hexadecimal and octal, with the platform's 16- and 32-bit widths.
      {u"&H10", 16},
      {u"&h10", 16},
      {u"& H 1 0", 16},
      {u"&HFF", 255},
      {u"&H7FFF", 32767},
      {u"&H8000", -32768},
      {u"&HFFFF", -1},
      {u"&HFFFF&", 65535},
      {u"&H10000", 65536},
      {u"&H7FFFFFFF", kMax},
      {u"&H80000000", kMin},
      {u"&HFFFFFFFF", -1},
      {u"&H0000000010", 16},
      {u"&H1G", 1},
      {u"&H", 0},
      {u"&HG", 0},
      {u"&O17", 15},
      {u"&o777", 511},
      {u"&O177777", -1},
      {u"&O8", 0},
      {u"&X1", 0},
      {u"&", 0},
      {u"-&H10", 0},
      // The 32-bit range, and beyond it.
      {u"2147483647", kMax},
      {u"-2147483648", kMin},
      {u"2147483647.4", kMax},
      {u"-2147483648.5", kMin},
      {u"2147483648", std::nullopt},
      {u"2147483647.5", std::nullopt},
      {u"-2147483649", std::nullopt},
      {u"4294967308", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"1E400", std::nullopt},
      {u"-1E400", std::nullopt},
      {u"&H100000000", std::nullopt},
      {u"&O40000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown(c.text.begin(), c.text.end());
    EXPECT_EQ(ReadInt32(c.text), c.value) << '"' << shown << '"';
  }
}

TEST(NumberText, ReadNumberKeepsTheFraction) {
  EXPECT_EQ(ReadNumber(u"2.5"), 2.5);
  EXPECT_EQ(ReadNumber(u"-1.25E2"), -125.0);
  EXPECT_EQ(ReadNumber(u"&HFFFF"), -1.0);
  EXPECT_EQ(ReadNumber(u"1E400"), std::nullopt);
}

TEST(NumberText, DecimalText) {
  EXPECT_EQ(testsvc::DecimalText(0), u"0");
  EXPECT_EQ(testsvc::DecimalText(1234), u"1234");
  EXPECT_EQ(testsvc::DecimalText(-5), u"-5");
  EXPECT_EQ(testsvc::DecimalText(kMin), u"-2147483648");
}

}  // namespace
