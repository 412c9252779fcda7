// Text helpers shared inside the automation runtime: UTF-8 <-> UTF-16,
// case-insensitive comparison of names, BSTRs from views, and the characters
// that numbers and dates are written in.
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/oleauto.h"

namespace automation {

std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

// A null string reads as empty.
inline std::u16string_view View(const OLECHAR* s) {
  return s ? std::u16string_view(s) : u"";
}
// A BSTR by its stored length (it may hold NULs).
inline std::u16string_view BstrView(BSTR s) {
  return s ? std::u16string_view(s, SysStringLen(s)) : u"";
}

// Names compare as the platform compares them: ignoring the case of ASCII letters.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string LowerAscii(std::string_view text);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits of either case.
bool ParseGuid(std::u16string_view text, GUID* guid);

inline BSTR AllocBstr(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Values written as text may stand between spaces and tabs; digits are ASCII only.
inline bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}
inline bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}
inline std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Text that is ASCII by construction, as numbers and dates are written.
inline std::u16string WidenAscii(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

}  // namespace automation
