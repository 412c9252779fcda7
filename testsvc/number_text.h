// Reading a number from a line of text, the way the command protocol reads
// the argument of CONTEXT: blanks, tabs and line feeds are ignored wherever
// they stand; the longest number at the start is read and the rest ignored;
// no number at all reads as 0.
//
// A number is an optional sign, digits with at most one decimal point, and
// an optional exponent (E or D, an optional sign, digits); or &H followed by
// hexadecimal digits, or &O followed by octal digits. &H and &O values take
// the platform's integer widths: up to FFFF they are 16-bit and read as
// signed (&HFFFF is -1, &H8000 is -32768), above that 32-bit and signed
// (&HFFFFFFFF is -1, &H10000 is 65536); a trailing & marks a 32-bit value
// (&HFFFF& is 65535). Beyond 32 bits they do not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsvc {

// The value read; empty when the number does not fit (a decimal beyond the
// range of a double, &H or &O digits beyond 32 bits).
std::optional<double> ReadNumber(std::u16string_view text);

// The nearest 32-bit integer, a value halfway between two going to the even
// one (2.5 gives 2, 3.5 gives 4, -0.5 gives 0); empty outside the 32-bit range.
std::optional<int32_t> RoundToInt32(double value);

// Both steps: the 32-bit number the text stands for, or empty when it does
// not fit in 32 bits.
std::optional<int32_t> ReadInt32(std::u16string_view text);

// A number as the window writes it: decimal, no leading blank or plus sign,
// a minus sign when negative.
std::u16string DecimalText(int32_t value);

}  // namespace testsvc
