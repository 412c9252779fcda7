// DATE to and from text, in the invariant (English) form whatever the process
// locale. Written as M/D/YYYY h:mm:ss AM/PM; read as M/D/YY[YY] or YYYY-MM-DD,
// each with a time of day or not (after a blank or "T"), or as a time of day alone
// (h:mm[:ss], with AM/PM or on the 24-hour clock). A DATE counts days from
// 1899-12-30 with the time of day as the fraction; before that day the
// fraction still counts forward into the day, so 12/29/1899 6:00 AM is -1.25.
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/oleauto.h"

namespace automation {

// Whether a DATE lies in the years 100 to 9999 (NaN does not).
bool IsDateInRange(double date);

// E_INVALIDARG for a DATE outside those years.
HRESULT FormatDate(double date, std::u16string* out);
// DISP_E_TYPEMISMATCH for text that is no date and time of day of those years.
HRESULT ParseDate(std::u16string_view text, double* out);

}  // namespace automation
