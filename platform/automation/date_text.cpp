// DATE to and from text: the calendar date and time of day of a DATE, and
// the fields of its text forms read back.
#include "automation/date_text.h"

#include <cmath>
#include <cstdint>

#include "automation/text.h"

namespace automation {
namespace {

// DATE covers the years 100 to 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;              // exclusive: 1 Jan 10000
constexpr int64_t kDaysFrom1970ToDateZero = 25569;  // 1899-12-30 is day -25569 of 1970
constexpr int kSecondsPerDay = 86400;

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
  const bool am = EqualsNoCase(rest, u"AM");
  const bool pm = EqualsNoCase(rest, u"PM");
  if (am || pm) {
    if (h < 1 || h > 12) return false;
    h = h % 12 + (pm ? 12 : 0);
    *i += 2;
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  *seconds = static_cast<int>(h * 3600 + mi * 60 + se);
  return true;
}

}  // namespace

bool IsDateInRange(double date) {
  return date >= kMinDate && date < kMaxDate;
}

HRESULT FormatDate(double date, std::u16string* out) {
  if (!IsDateInRange(date)) return E_INVALIDARG;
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
  *out = WidenAscii(text);
  return S_OK;
}

HRESULT ParseDate(std::u16string_view text, double* out) {
  const std::u16string_view s = TrimBlanks(text);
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

}  // namespace automation
