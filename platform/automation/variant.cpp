// VARIANT handling: init, clear, copy and the coercions of VariantChangeType.
//
// Coercion goes through one numeric intermediate (an integer, a real or a
// currency count) so that every pair of types follows the same rules: reals
// round half to even into integers, a value outside the target's range is
// DISP_E_OVERFLOW, text that is no number is DISP_E_TYPEMISMATCH, True is -1.
// Text is read and written in the invariant (English) form whatever the
// process locale: "." before decimals, "," allowed between integer digits,
// dates as M/D/YYYY h:mm:ss AM/PM (YYYY-MM-DD[ hh:mm[:ss]] is read too).
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "automation/oleauto.h"
#include "automation/text.h"

namespace {

constexpr int64_t kCyScale = 10000;
// DATE covers the years 100 to 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;              // exclusive: 1 Jan 10000
constexpr int64_t kDaysFrom1970ToDateZero = 25569;  // 1899-12-30 is day -25569 of 1970
constexpr int kSecondsPerDay = 86400;

bool IsPlainType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_ERROR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// What a VARIANT may hold: a plain type, or a reference to one or to a VARIANT.
bool IsValidVariantType(VARTYPE vt) {
  if (vt & VT_BYREF) {
    const VARTYPE base = vt & ~VT_BYREF;
    return base == VT_VARIANT || (IsPlainType(base) && base != VT_EMPTY && base != VT_NULL);
  }
  return IsPlainType(vt);
}

// Target types VariantChangeType produces (VT_UI8 has no conversion here).
bool IsTargetType(VARTYPE vt) {
  return IsPlainType(vt) && vt != VT_UI8;
}

// A copy of the value a VARIANT holds or refers to; it owns nothing.
HRESULT Dereference(const VARIANT& in, VARIANT* out) {
  if (!IsValidVariantType(in.vt)) return DISP_E_BADVARTYPE;
  if (!(in.vt & VT_BYREF)) {
    *out = in;
    return S_OK;
  }
  if (!in.byref) return E_INVALIDARG;
  const VARTYPE base = in.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    const VARIANT& inner = *in.pvarVal;
    if ((inner.vt & ~VT_BYREF) == VT_VARIANT) return DISP_E_BADVARTYPE;
    return Dereference(inner, out);
  }
  VariantInit(out);
  out->vt = base;
  switch (base) {
    case VT_I1:
      out->cVal = *static_cast<int8_t*>(in.byref);
      break;
    case VT_UI1:
      out->bVal = *in.pbVal;
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      out->iVal = *in.piVal;
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      out->lVal = *in.plVal;
      break;
    case VT_R4:
      out->fltVal = *in.pfltVal;
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = *in.pdblVal;
      break;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
      out->llVal = *in.pllVal;
      break;
    case VT_BSTR:
      out->bstrVal = *in.pbstrVal;
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      out->punkVal = *in.ppunkVal;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// The numeric intermediate of every coercion between number types.
struct Number {
  enum class Kind { kInt, kReal, kCy } kind = Kind::kInt;
  int64_t i = 0;  // kInt: the value; kCy: the value times kCyScale
  double r = 0;   // kReal
};

Number IntNumber(int64_t v) {
  return {Number::Kind::kInt, v, 0};
}
Number RealNumber(double v) {
  return {Number::Kind::kReal, 0, v};
}

double RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double diff = x - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// value / divisor rounded half to even, in integers.
int64_t DivideRoundHalfEven(int64_t value, int64_t divisor) {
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
      if (!RealFits(r, lo, hi)) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(r);
      return S_OK;
    }
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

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
      if (n.i > kMax / kCyScale || n.i < -(kMax / kCyScale)) return DISP_E_OVERFLOW;
      *out = n.i * kCyScale;
      return S_OK;
    case Number::Kind::kReal:
      break;
  }
  if (std::isnan(n.r)) return DISP_E_OVERFLOW;
  const double scaled = RoundHalfEven(n.r * kCyScale);
  if (!RealFits(scaled, std::numeric_limits<int64_t>::min(), kMax)) return DISP_E_OVERFLOW;
  *out = static_cast<int64_t>(scaled);
  return S_OK;
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// "[+|-]digits[,digits...][.digits][e[+|-]digits]", blanks around.
HRESULT ParseNumber(std::u16string_view text, Number* out) {
  text = Trim(text);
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
  if (i != text.size()) return DISP_E_TYPEMISMATCH;

  const char* first = ascii.data();
  const char* last = ascii.data() + ascii.size();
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

// Calendar <-> day count (proleptic Gregorian), days counted from 1970-01-01.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A DATE from a day number (0 = 1899-12-30) and seconds into that day. Days
// before the zero date keep the time of day as a positive fraction, so the
// value is day - fraction.
double MakeDate(int64_t day, int seconds) {
  const double fraction = static_cast<double>(seconds) / kSecondsPerDay;
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

void SplitDate(double date, int64_t* day, int* seconds) {
  const double whole = std::trunc(date);
  *day = static_cast<int64_t>(whole);
  const double secs = std::round(std::fabs(date - whole) * kSecondsPerDay);
  *seconds = static_cast<int>(secs);
  if (*seconds >= kSecondsPerDay) {
    *seconds = 0;
    *day += date < 0 ? -1 : 1;
  }
}

std::u16string Widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

HRESULT FormatDate(double date, std::u16string* out) {
  if (std::isnan(date) || date < kMinDate || date >= kMaxDate) return E_INVALIDARG;
  int64_t day = 0;
  int seconds = 0;
  SplitDate(date, &day, &seconds);
  int64_t y = 0;
  int m = 0;
  int d = 0;
  CivilFromDays(day - kDaysFrom1970ToDateZero, &y, &m, &d);
  std::string text;
  if (day != 0) text = std::to_string(m) + "/" + std::to_string(d) + "/" + std::to_string(y);
  if (day == 0 || seconds != 0) {
    const int h24 = seconds / 3600;
    const int minutes = seconds / 60 % 60;
    const int secs = seconds % 60;
    const int h12 = h24 % 12 == 0 ? 12 : h24 % 12;
    auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (!text.empty()) text += ' ';
    text += std::to_string(h12) + ":" + two(minutes) + ":" + two(secs) + (h24 < 12 ? " AM" : " PM");
  }
  *out = Widen(text);
  return S_OK;
}

// Reads an unsigned decimal field of 1 to max_digits digits.
bool ReadField(std::u16string_view s, size_t* i, int max_digits, int64_t* value) {
  int n = 0;
  *value = 0;
  while (*i < s.size() && IsDigit(s[*i]) && n < max_digits) {
    *value = *value * 10 + (s[*i] - u'0');
    ++*i;
    ++n;
  }
  return n > 0;
}

bool ReadTime(std::u16string_view s, size_t* i, int* seconds) {
  int64_t h = 0;
  int64_t mi = 0;
  int64_t se = 0;
  if (!ReadField(s, i, 2, &h) || *i >= s.size() || s[*i] != u':') return false;
  ++*i;
  if (!ReadField(s, i, 2, &mi)) return false;
  if (*i < s.size() && s[*i] == u':') {
    ++*i;
    if (!ReadField(s, i, 2, &se)) return false;
  }
  while (*i < s.size() && IsBlank(s[*i])) ++*i;
  const std::u16string_view rest = s.substr(*i, 2);
  const bool am = automation::EqualsNoCase(rest, u"AM");
  const bool pm = automation::EqualsNoCase(rest, u"PM");
  if (am || pm) {
    if (h < 1 || h > 12) return false;
    h = h % 12 + (pm ? 12 : 0);
    *i += 2;
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  *seconds = static_cast<int>(h * 3600 + mi * 60 + se);
  return true;
}

HRESULT ParseDate(std::u16string_view text, double* out) {
  const std::u16string_view s = Trim(text);
  size_t i = 0;
  int64_t y = 0;
  int64_t m = 0;
  int64_t d = 0;
  bool has_date = false;
  int seconds = 0;
  size_t start = i;
  int64_t first = 0;
  if (ReadField(s, &i, 4, &first) && i < s.size() && (s[i] == u'/' || s[i] == u'-')) {
    const char16_t sep = s[i++];
    int64_t second = 0;
    int64_t third = 0;
    if (!ReadField(s, &i, 2, &second) || i >= s.size() || s[i] != sep) return DISP_E_TYPEMISMATCH;
    ++i;
    const size_t year_start = i;
    if (!ReadField(s, &i, 4, &third)) return DISP_E_TYPEMISMATCH;
    if (sep == u'-') {  // YYYY-MM-DD
      if (i - year_start > 2) return DISP_E_TYPEMISMATCH;
      y = first;
      m = second;
      d = third;
    } else {  // M/D/YYYY; a two-digit year counts from 1930 to 2029
      m = first;
      d = second;
      y = third;
      if (i - year_start <= 2) y += y < 30 ? 2000 : 1900;
    }
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, static_cast<int>(m)))
      return DISP_E_TYPEMISMATCH;
    has_date = true;
    if (i < s.size() && (s[i] == u'T' || IsBlank(s[i]))) {
      ++i;
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (!ReadTime(s, &i, &seconds)) return DISP_E_TYPEMISMATCH;
    }
  } else {
    i = start;
    if (!ReadTime(s, &i, &seconds)) return DISP_E_TYPEMISMATCH;
  }
  if (i != s.size()) return DISP_E_TYPEMISMATCH;
  const int64_t day = has_date ? DaysFromCivil(y, m, d) + kDaysFrom1970ToDateZero : 0;
  *out = MakeDate(day, seconds);
  return S_OK;
}

std::u16string FormatReal(double v, int digits) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  std::string text(buf, ec == std::errc() ? end : buf);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return Widen(text);
}

std::u16string FormatCy(int64_t cy) {
  const bool negative = cy < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(cy) : static_cast<uint64_t>(cy);
  std::string text = std::to_string(magnitude / kCyScale);
  uint64_t fraction = magnitude % kCyScale;
  if (fraction != 0) {
    std::string decimals = std::to_string(fraction + kCyScale).substr(1);
    while (decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return Widen(negative ? "-" + text : text);
}

// The value of a plain, non-object VARIANT as a number.
HRESULT ToNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY:
      *n = IntNumber(0);
      return S_OK;
    case VT_I1:
      *n = IntNumber(v.cVal);
      return S_OK;
    case VT_I2:
    case VT_BOOL:
      *n = IntNumber(v.iVal);
      return S_OK;
    case VT_I4:
    case VT_INT:
      *n = IntNumber(v.lVal);
      return S_OK;
    case VT_I8:
      *n = IntNumber(v.llVal);
      return S_OK;
    case VT_UI1:
      *n = IntNumber(v.bVal);
      return S_OK;
    case VT_UI2:
      *n = IntNumber(v.uiVal);
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      *n = IntNumber(v.ulVal);
      return S_OK;
    case VT_UI8:
      if (v.ullVal > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        *n = RealNumber(static_cast<double>(v.ullVal));
      else
        *n = IntNumber(static_cast<int64_t>(v.ullVal));
      return S_OK;
    case VT_R4:
      *n = RealNumber(v.fltVal);
      return S_OK;
    case VT_R8:
    case VT_DATE:
      *n = RealNumber(v.dblVal);
      return S_OK;
    case VT_CY:
      *n = {Number::Kind::kCy, v.cyVal.int64, 0};
      return S_OK;
    case VT_BSTR:
      return ParseNumber(automation::BstrView(v.bstrVal), n);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToText(const VARIANT& v, USHORT flags, std::u16string* out) {
  switch (v.vt) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) {
        *out = v.boolVal ? u"True" : u"False";
      } else {
        *out = v.boolVal ? u"-1" : u"0";
      }
      return S_OK;
    case VT_R4:
      *out = FormatReal(v.fltVal, 7);
      return S_OK;
    case VT_R8:
      *out = FormatReal(v.dblVal, 15);
      return S_OK;
    case VT_DATE:
      return FormatDate(v.date, out);
    case VT_CY:
      *out = FormatCy(v.cyVal.int64);
      return S_OK;
    default:
      break;
  }
  Number n;
  if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
  if (n.kind == Number::Kind::kReal) {  // VT_UI8 beyond the int64 range
    *out = Widen(std::to_string(v.ullVal));
  } else {
    *out = Widen(std::to_string(n.i));
  }
  return S_OK;
}

// True and False by name (either case), otherwise any number: non-zero is True.
HRESULT ToBool(const VARIANT& v, VARIANT_BOOL* out) {
  if (v.vt == VT_BSTR) {
    const std::u16string_view word = Trim(automation::BstrView(v.bstrVal));
    if (automation::EqualsNoCase(word, u"True") || automation::EqualsNoCase(word, u"False")) {
      *out = automation::EqualsNoCase(word, u"True") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
  }
  Number n;
  if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
  const bool nonzero = n.kind == Number::Kind::kReal ? n.r != 0 : n.i != 0;
  *out = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

struct IntegerTarget {
  VARTYPE vt;
  int64_t lo;
  int64_t hi;
};

constexpr IntegerTarget kIntegerTargets[] = {
    {VT_I1, -128, 127},
    {VT_I2, -32768, 32767},
    {VT_I4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {VT_INT, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {VT_I8, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
    {VT_UI1, 0, 255},
    {VT_UI2, 0, 65535},
    {VT_UI4, 0, std::numeric_limits<uint32_t>::max()},
    {VT_UINT, 0, std::numeric_limits<uint32_t>::max()},
};

void StoreInteger(VARTYPE vt, int64_t v, VARIANT* out) {
  out->vt = vt;
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<int8_t>(v);
      break;
    case VT_I2:
      out->iVal = static_cast<int16_t>(v);
      break;
    case VT_UI1:
      out->bVal = static_cast<uint8_t>(v);
      break;
    case VT_UI2:
      out->uiVal = static_cast<uint16_t>(v);
      break;
    case VT_I4:
    case VT_INT:
      out->lVal = static_cast<int32_t>(v);
      break;
    case VT_UI4:
    case VT_UINT:
      out->ulVal = static_cast<uint32_t>(v);
      break;
    default:
      out->llVal = v;
      break;
  }
}

HRESULT ToNumericTarget(const VARIANT& v, VARTYPE vt, VARIANT* out) {
  if (vt == VT_DATE && v.vt == VT_BSTR) {
    double date = 0;
    if (SUCCEEDED(ParseDate(automation::BstrView(v.bstrVal), &date))) {
      out->vt = VT_DATE;
      out->date = date;
      return S_OK;
    }
  }
  Number n;
  if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
  for (const IntegerTarget& t : kIntegerTargets) {
    if (t.vt != vt) continue;
    int64_t value = 0;
    if (HRESULT hr = NumberToInteger(n, t.lo, t.hi, &value); FAILED(hr)) return hr;
    StoreInteger(vt, value, out);
    return S_OK;
  }
  if (vt == VT_CY) {
    int64_t cy = 0;
    if (HRESULT hr = NumberToCy(n, &cy); FAILED(hr)) return hr;
    out->vt = VT_CY;
    out->cyVal.int64 = cy;
    return S_OK;
  }
  const double r = NumberToDouble(n);
  if (vt == VT_R4) {
    if (std::isfinite(r) && std::fabs(r) > std::numeric_limits<float>::max())
      return DISP_E_OVERFLOW;
    out->vt = VT_R4;
    out->fltVal = static_cast<float>(r);
    return S_OK;
  }
  if (vt == VT_DATE && (std::isnan(r) || r < kMinDate || r >= kMaxDate)) return DISP_E_OVERFLOW;
  out->vt = vt;
  out->dblVal = r;
  return S_OK;
}

HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out);

// An object stands for its value property unless the caller asked otherwise.
HRESULT ConvertObjectValue(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  if ((flags & VARIANT_NOVALUEPROP) || !src.pdispVal) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = src.pdispVal->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value,
                                    nullptr, nullptr);
  if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
  VARIANT plain;
  hr = Dereference(value, &plain);
  // A value that is an object again is not followed further.
  if (SUCCEEDED(hr)) hr = Convert(plain, flags | VARIANT_NOVALUEPROP, vt, out);
  VariantClear(&value);
  return hr;
}

// src is plain (not by reference); out is empty and receives an owned value.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  if (src.vt == vt) return VariantCopy(out, &src);
  if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY)
    return ConvertObjectValue(src, flags, vt, out);
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_NULL:
      if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_BSTR: {
      std::u16string text;
      if (HRESULT hr = ToText(src, flags, &text); FAILED(hr)) return hr;
      out->bstrVal = automation::AllocBstr(text);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
    case VT_BOOL:
      out->vt = VT_BOOL;
      return ToBool(src, &out->boolVal);
    case VT_DISPATCH:
      if (src.vt != VT_UNKNOWN || !src.punkVal) return DISP_E_TYPEMISMATCH;
      if (FAILED(
              src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal))))
        return DISP_E_TYPEMISMATCH;
      out->vt = VT_DISPATCH;
      return S_OK;
    case VT_UNKNOWN:
      if (src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      out->punkVal = src.punkVal;
      if (out->punkVal) out->punkVal->AddRef();
      out->vt = VT_UNKNOWN;
      return S_OK;
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      return ToNumericTarget(src, vt, out);
  }
}

}  // namespace

extern "C" {

void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  if (!IsValidVariantType(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (!(pvarg->vt & VT_BYREF)) {
    if (pvarg->vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) && pvarg->punkVal) {
      pvarg->punkVal->Release();
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy = *pvargSrc;
  if (copy.vt == VT_BSTR && copy.bstrVal) {
    copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  }
  if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
    if (copy.vt == VT_BSTR) SysFreeString(copy.bstrVal);
    return hr;
  }
  if ((copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) && copy.punkVal) copy.punkVal->AddRef();
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (!IsTargetType(vt)) return DISP_E_BADVARTYPE;
  VARIANT plain;
  if (HRESULT hr = Dereference(*pvarSrc, &plain); FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (HRESULT hr = Convert(plain, wFlags, vt, &result); FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The result owns its value, so the source may be the destination.
  if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

}  // extern "C"
