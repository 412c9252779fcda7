// Text helpers shared inside the automation runtime: UTF-8 <-> UTF-16,
// case-insensitive comparison of names, BSTRs from views.
#pragma once

#include <string>
#include <string_view>

#include "automation/oleauto.h"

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

}  // namespace automation
