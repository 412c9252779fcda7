"""Reading a number from a line of text the way the test service's protocol
reads the argument of CONTEXT (the rapid-development language's rule):
blanks, tabs and line feeds are ignored wherever they stand; the longest
number at the start is read and the rest ignored; no number reads as 0.

A number is an optional sign, digits with at most one decimal point, and an
optional exponent (E or D, an optional sign, digits); or &H followed by
hexadecimal digits, or &O followed by octal digits. &H and &O values take
the platform's integer widths: up to FFFF they are 16-bit and signed (&HFFFF
is -1), above that 32-bit and signed (&HFFFFFFFF is -1, &H10000 is 65536); a
trailing & marks a 32-bit value (&HFFFF& is 65535). Beyond 32 bits they do
not fit.
"""

import math
import re

_SKIPPED = re.compile("[ \t\n]")
_DECIMAL = re.compile(r"([+-]?)([0-9]*(?:\.[0-9]*)?)(?:[EeDd]([+-]?[0-9]+))?")
_RADIX_DIGITS = {16: re.compile("[0-9A-Fa-f]*"), 8: re.compile("[0-7]*")}


def read_number(text):
    """The value read, as a float; None when it does not fit (a decimal
    beyond the range of a double, &H or &O digits beyond 32 bits)."""
    s = _SKIPPED.sub("", text)
    if s.startswith("&"):
        base = {"H": 16, "O": 8}.get(s[1:2].upper())
        if base is None:
            return 0.0
        digits = _RADIX_DIGITS[base].match(s, 2).group(0)
        value = int(digits, base) if digits else 0
        if value > 0xFFFFFFFF:
            return None
        if value <= 0xFFFF and s[2 + len(digits):3 + len(digits)] != "&":
            return float(value - 0x10000 if value >= 0x8000 else value)
        return float(value - 0x100000000 if value >= 0x80000000 else value)
    m = _DECIMAL.match(s)
    sign, mantissa, exponent = m.group(1), m.group(2), m.group(3)
    if not any(c.isdigit() for c in mantissa):
        return 0.0
    value = float(sign + mantissa + ("e" + exponent if exponent else ""))
    return None if math.isinf(value) else value


def round_to_int32(value):
    """The nearest 32-bit integer, halfway going to the even one (2.5 gives 2,
    3.5 gives 4); None outside the 32-bit range or for no value."""
    if value is None or not math.isfinite(value):
        return None
    whole = round(value)
    return whole if -2**31 <= whole < 2**31 else None


def read_int32(text):
    """Both steps: the 32-bit number the text stands for, or None."""
    return round_to_int32(read_number(text))
