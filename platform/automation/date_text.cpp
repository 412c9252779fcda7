// DATE to and from text: the calendar date and time of day of a DATE, and
// the fields of its text forms read back.
#include "platform/automation/date_text.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/automation/text.h"

namespace automation {
namespace {

namespace chrono = std::chrono;

// DATE covers the years 100 to 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;  // exclusive: 1 Jan 10000
constexpr chrono::sys_days kDateZero = chrono::year{1899} / chrono::December / 30;
constexpr int kSecondsPerDay = 86400;

// The day number (0 = the zero date) of a calendar date of the years DATE
// covers; nothing for a date the calendar does not have. The fields are
// bounded first because chrono's month and day hold small numbers only.
std::optional<int64_t> DayNumber(int64_t y, int64_t m, int64_t d) {
  if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const chrono::year_month_day date{chrono::year{static_cast<int>(y)},
                                    chrono::month{static_cast<unsigned>(m)},
                                    chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;  // a day beyond its month's last
  return (chrono::sys_days{date} - kDateZero).count();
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
  const chrono::year_month_day calendar{kDateZero + chrono::days{day}};
  std::string text;
  if (day != 0) {
    text = std::to_string(static_cast<unsigned>(calendar.month())) + "/" +
           std::to_string(static_cast<unsigned>(calendar.day())) + "/" +
           std::to_string(static_cast<int>(calendar.year()));
  }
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
  int64_t day = 0;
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
    std::optional<int64_t> date;
    if (sep == u'-') {  // YYYY-MM-DD
      if (i - year_start > 2) return DISP_E_TYPEMISMATCH;
      date = DayNumber(first, second, third);
    } else {  // M/D/YYYY; a two-digit year counts from 1930 to 2029
      int64_t year = third;
      if (i - year_start <= 2) year += year < 30 ? 2000 : 1900;
      date = DayNumber(year, first, second);
    }
    if (!date) return DISP_E_TYPEMISMATCH;
    day = *date;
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
  *out = MakeDate(day, seconds);
  return S_OK;
}

}  // namespace automation
