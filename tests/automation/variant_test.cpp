// VARIANT handling: clear and copy ownership, VariantChangeType's coercions
// as a table of source, target and expected outcome, and DATE text at the
// edges of the calendar.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/automation/oleauto.h"
#include "platform/automation/unknown.h"

namespace {

// A VARIANT that owns its value and frees it.
struct Var {
  // Tests set the type and the value directly here. Whatever they store must be theirs to give
  // away, because the destructor clears it.
  VARIANT v;
  Var() { VariantInit(&v); }
  // VariantCopy clears its destination before writing, so the new VARIANT has to be initialised
  // first, or a random type tag would be acted on. Text is duplicated and objects gain a
  // reference, which lets both copies be destroyed independently. With no move constructor
  // declared, returning or growing a container may also go through here.
  Var(const Var& o) {
    VariantInit(&v);
    VariantCopy(&v, &o.v);
  }
  Var& operator=(const Var&) = delete;
  ~Var() { VariantClear(&v); }
};

Var I2(int16_t x) {
  Var r;
  r.v.vt = VT_I2;
  r.v.iVal = x;
  return r;
}
Var I4(int32_t x) {
  Var r;
  r.v.vt = VT_I4;
  r.v.lVal = x;
  return r;
}
Var UI1(uint8_t x) {
  Var r;
  r.v.vt = VT_UI1;
  r.v.bVal = x;
  return r;
}
Var R4(float x) {
  Var r;
  r.v.vt = VT_R4;
  r.v.fltVal = x;
  return r;
}
Var R8(double x) {
  Var r;
  r.v.vt = VT_R8;
  r.v.dblVal = x;
  return r;
}
Var Date(double x) {
  Var r;
  r.v.vt = VT_DATE;
  r.v.date = x;
  return r;
}
Var Bool(bool x) {
  Var r;
  r.v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so a plain bool must not be stored directly.
  r.v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
// The argument is already in ten-thousandths: Cy(12345) is 1.2345.
Var Cy(int64_t scaled) {
  Var r;
  r.v.vt = VT_CY;
  r.v.cyVal.int64 = scaled;
  return r;
}
Var Str(const char16_t* s) {
  Var r;
  r.v.vt = VT_BSTR;
  r.v.bstrVal = SysAllocString(s);
  return r;
}
Var Empty() {
  return Var();
}
Var Null() {
  Var r;
  r.v.vt = VT_NULL;
  return r;
}

// Labels a value in failure messages. It does not follow references, so a VT_BYREF type prints as
// its bare number, and reals show six decimals, so two that differ by less can look the same.
std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I2:
      return "I2 " + std::to_string(v.iVal);
    case VT_I4:
      return "I4 " + std::to_string(v.lVal);
    case VT_UI1:
      return "UI1 " + std::to_string(v.bVal);
    case VT_R4:
      return "R4 " + std::to_string(v.fltVal);
    case VT_R8:
      return "R8 " + std::to_string(v.dblVal);
    case VT_DATE:
      return "DATE " + std::to_string(v.date);
    case VT_BOOL:
      return "BOOL " + std::to_string(v.boolVal);
    case VT_CY:
      return "CY " + std::to_string(v.cyVal.int64);
    case VT_BSTR: {
      std::string s = "BSTR \"";
      // Each UTF-16 unit is narrowed to one char, which is readable only for ASCII text.
      for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) s += static_cast<char>(v.bstrVal[i]);
      return s + "\"";
    }
    default:
      return "vt " + std::to_string(v.vt);
  }
}

// Both Var members own their values, so copying a case copies its text too.
struct Case {
  Var from;
  VARTYPE to;
  HRESULT hr;
  Var want;  // compared when hr succeeds
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  auto ok = [&](Var from, VARTYPE to, Var want) { c.push_back({from, to, S_OK, want}); };
  // A failing case carries an empty want, which the test does not look at.
  auto fails = [&](Var from, VARTYPE to, HRESULT hr) { c.push_back({from, to, hr, Var()}); };

  // Reals round half to even into integers.
  ok(R8(2.5), VT_I4, I4(2));
  ok(R8(3.5), VT_I4, I4(4));
  ok(R8(-2.5), VT_I4, I4(-2));
  ok(R8(-3.5), VT_I4, I4(-4));
  ok(R8(2.4999), VT_I4, I4(2));
  ok(R8(2.5001), VT_I4, I4(3));
  ok(R4(0.5f), VT_I2, I2(0));
  ok(R4(1.5f), VT_I2, I2(2));
  // A date converts as a plain number, so 36526.75 rounds up to 36527 instead of dropping the time
  // of day.
  ok(Date(36526.75), VT_I4, I4(36527));
  // Range limits.
  ok(R8(2147483647.4), VT_I4, I4(2147483647));
  // The limit applies after rounding. 2147483647.4 rounds down and fits, while .5 is a tie that
  // goes to the even 2147483648, one too many.
  fails(R8(2147483647.5), VT_I4, DISP_E_OVERFLOW);
  // At the low end the tie goes to the even -2147483648, which still fits. The expected value is
  // written as a subtraction because 2147483648 is too large for an int literal.
  ok(R8(-2147483648.5), VT_I4, I4(-2147483647 - 1));
  fails(R8(-2147483648.6), VT_I4, DISP_E_OVERFLOW);
  fails(R8(NAN), VT_I4, DISP_E_OVERFLOW);
  fails(I4(40000), VT_I2, DISP_E_OVERFLOW);
  ok(I4(-32768), VT_I2, I2(-32768));
  ok(I4(255), VT_UI1, UI1(255));
  fails(I4(256), VT_UI1, DISP_E_OVERFLOW);
  fails(I4(-1), VT_UI1, DISP_E_OVERFLOW);
  fails(R8(1e300), VT_R4, DISP_E_OVERFLOW);
  // The last day of the year 9999 is 2958465, so this number is past the end of the calendar.
  fails(I4(10000000), VT_DATE, DISP_E_OVERFLOW);
  ok(I2(-5), VT_R8, R8(-5));
  ok(UI1(200), VT_I2, I2(200));
  // Text to numbers.
  ok(Str(u"12"), VT_I4, I4(12));
  ok(Str(u" 12 "), VT_I4, I4(12));
  ok(Str(u"-7"), VT_I2, I2(-7));
  ok(Str(u"+7"), VT_I4, I4(7));
  ok(Str(u"1,000"), VT_I4, I4(1000));
  // Fractional text follows the same half-to-even rule as reals: 2.5 gives 2 and 3.5 gives 4.
  ok(Str(u"2.5"), VT_I4, I4(2));
  ok(Str(u"3.5"), VT_I4, I4(4));
  ok(Str(u"1e3"), VT_I4, I4(1000));
  ok(Str(u"3.25"), VT_R8, R8(3.25));
  ok(Str(u".5"), VT_R8, R8(0.5));
  fails(Str(u"abc"), VT_I4, DISP_E_TYPEMISMATCH);
  fails(Str(u""), VT_I4, DISP_E_TYPEMISMATCH);
  fails(Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH);
  fails(Str(u"1e"), VT_R8, DISP_E_TYPEMISMATCH);
  fails(Str(u","), VT_I4, DISP_E_TYPEMISMATCH);
  // Text that is a proper number but too large overflows; a type mismatch is kept for text that
  // does not parse.
  fails(Str(u"99999999999"), VT_I4, DISP_E_OVERFLOW);
  fails(Str(u"70000"), VT_I2, DISP_E_OVERFLOW);
  // Numbers to text.
  ok(I4(-12), VT_BSTR, Str(u"-12"));
  ok(R8(2.5), VT_BSTR, Str(u"2.5"));
  ok(R8(0.1), VT_BSTR, Str(u"0.1"));
  ok(R8(1e20), VT_BSTR, Str(u"1E+20"));
  // The float nearest 0.1 widens to about 0.1000000015, so the text has to be formatted to float
  // precision to come out as 0.1.
  ok(R4(0.1f), VT_BSTR, Str(u"0.1"));
  ok(Cy(12345), VT_BSTR, Str(u"1.2345"));
  ok(Cy(-15000), VT_BSTR, Str(u"-1.5"));
  ok(Bool(true), VT_BSTR, Str(u"-1"));
  ok(Empty(), VT_BSTR, Str(u""));
  // Booleans: True is -1, any non-zero number is True.
  ok(Bool(true), VT_I4, I4(-1));
  ok(Bool(false), VT_R8, R8(0));
  ok(I4(5), VT_BOOL, Bool(true));
  // The test is against zero before any rounding; as an integer 0.25 would become 0 and so False.
  ok(R8(0.25), VT_BOOL, Bool(true));
  ok(I4(0), VT_BOOL, Bool(false));
  ok(Str(u"True"), VT_BOOL, Bool(true));
  ok(Str(u" false "), VT_BOOL, Bool(false));
  ok(Str(u"0"), VT_BOOL, Bool(false));
  ok(Str(u"-3"), VT_BOOL, Bool(true));
  fails(Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH);
  // Empty is zero; Null is no number.
  ok(Empty(), VT_I4, I4(0));
  ok(Empty(), VT_BOOL, Bool(false));
  fails(Null(), VT_I4, DISP_E_TYPEMISMATCH);
  fails(Null(), VT_BSTR, DISP_E_TYPEMISMATCH);
  // Dates.
  ok(Date(36526.5), VT_BSTR, Str(u"1/1/2000 12:00:00 PM"));
  ok(Date(36526), VT_BSTR, Str(u"1/1/2000"));
  // A whole day is written without a time, but day zero is written as a time alone, even at
  // midnight.
  ok(Date(0), VT_BSTR, Str(u"12:00:00 AM"));
  ok(Date(0.75), VT_BSTR, Str(u"6:00:00 PM"));
  // The whole part picks the day and the size of the fraction picks the time: -1 is the day before
  // 12/30/1899, and .25 is 6 AM on that day, not 6 hours before it.
  ok(Date(-1.25), VT_BSTR, Str(u"12/29/1899 6:00:00 AM"));
  ok(Str(u"1/1/2000"), VT_DATE, Date(36526));
  ok(Str(u"2000-01-01 06:00"), VT_DATE, Date(36526.25));
  ok(Str(u"12/29/1899 6:00 AM"), VT_DATE, Date(-1.25));
  ok(Str(u"6:00:00 PM"), VT_DATE, Date(0.75));
  // Text that is just a number is taken as the day count itself.
  ok(Str(u"36526.5"), VT_DATE, Date(36526.5));
  fails(Str(u"2/30/2000"), VT_DATE, DISP_E_TYPEMISMATCH);
  fails(Str(u"13:00 PM"), VT_DATE, DISP_E_TYPEMISMATCH);
  // Currency: four decimals, rounded half to even.
  ok(I4(3), VT_CY, Cy(30000));
  // 1.23456 scaled by 10000 is 12345.6, which rounds to 12346.
  ok(R8(1.23456), VT_CY, Cy(12346));
  ok(Cy(15000), VT_I4, I4(2));
  ok(Cy(25000), VT_I4, I4(2));
  ok(Cy(-25000), VT_I4, I4(-2));
  ok(Str(u"1.5"), VT_CY, Cy(15000));
  fails(R8(1e300), VT_CY, DISP_E_OVERFLOW);
  return c;
}

// Types must match before values are compared, so a right number under the wrong type still fails.
// A type missing from the switch compares unequal, so a table row that expects a new type needs a
// case here.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I2:
    case VT_BOOL:
      // boolVal shares storage with iVal, and the exact comparison means True has to be -1, not
      // just non-zero.
      return a.iVal == b.iVal;
    case VT_I4:
      return a.lVal == b.lVal;
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_R4:
      return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE:
      // date shares storage with dblVal. The tolerance, read as days, is under a tenth of a
      // millisecond.
      return std::fabs(a.dblVal - b.dblVal) < 1e-9;
    case VT_CY:
      return a.cyVal.int64 == b.cyVal.int64;
    case VT_BSTR:
      return std::u16string_view(a.bstrVal, SysStringLen(a.bstrVal)) ==
             std::u16string_view(b.bstrVal, SysStringLen(b.bstrVal));
    default:
      return false;
  }
}

TEST(VariantChangeType, CoercionTable) {
  for (const Case& c : Cases()) {
    // A fresh, empty destination for each row is what lets the failure check below expect
    // VT_EMPTY.
    Var out;
    const HRESULT hr = VariantChangeType(&out.v, &c.from.v, 0, c.to);
    SCOPED_TRACE(Describe(c.from.v) + " -> vt " + std::to_string(c.to));
    EXPECT_EQ(hr, c.hr);
    // Both results must be successes: after an unexpected failure there is no converted value to
    // compare, and the mismatch is already reported.
    if (SUCCEEDED(c.hr) && SUCCEEDED(hr)) {
      EXPECT_TRUE(SameValue(out.v, c.want.v))
          << Describe(out.v) << " wanted " << Describe(c.want.v);
    }
    if (FAILED(hr)) {
      EXPECT_EQ(out.v.vt, VT_EMPTY);  // a failure leaves the destination alone
    }
  }
}

// DATE text at the edges of the calendar: the first and last years, 29
// February in leap, common and century years, days before the zero date (whose
// time of day counts away from zero), and the century a two-digit year means.
enum class Way { kBoth, kRead, kWrite };
// One-way rows are those that do not round trip. -0.25 is written as 6:00:00 AM, but a bare time
// reads back as a positive fraction; 1/1/29 reads as 2029, but years are written in full.
struct DateTextCase {
  Way way;  // kBoth: the date formats as the text and the text reads as the date
  const char16_t* text;
  double date;
};

constexpr DateTextCase kDateTextCases[] = {
    {Way::kBoth, u"1/1/100", -657434},
    {Way::kBoth, u"12/31/100", -657070},
    {Way::kBoth, u"12/31/9999", 2958465},
    {Way::kBoth, u"12/31/9999 11:59:59 PM", 2958465 + 86399.0 / 86400},
    {Way::kBoth, u"2/28/1900", 60},
    {Way::kBoth, u"3/1/1900", 61},
    {Way::kBoth, u"2/29/2000", 36585},
    {Way::kBoth, u"3/1/2000", 36586},
    {Way::kBoth, u"2/29/2004", 38046},
    {Way::kBoth, u"2/29/2400", 182682},
    {Way::kBoth, u"12/28/1899 6:00:00 PM", -2.75},
    {Way::kBoth, u"12/29/1899 11:59:59 PM", -(1 + 86399.0 / 86400)},
    {Way::kBoth, u"2/28/1800 12:00:01 AM", -(36464 + 1.0 / 86400)},
    {Way::kBoth, u"12:00:00 PM", 0.5},
    // Between the day before and the zero date only the time of day is left.
    {Way::kWrite, u"6:00:00 AM", -0.25},
    {Way::kRead, u"12/30/1899", 0},
    {Way::kRead, u"12/30/1899 6:00 PM", 0.75},
    // Two-digit years 00 to 29 are 2000 to 2029, and 30 to 99 are 1930 to 1999.
    {Way::kRead, u"1/1/29", 47119},
    {Way::kRead, u"1/1/30", 10959},
    {Way::kRead, u"12/31/99", 36525},
    {Way::kRead, u"1/1/00", 36526},
    {Way::kRead, u"0100-01-01", -657434},
    {Way::kRead, u"2000-02-29", 36585},
    {Way::kRead, u"2000-02-29T18:00", 36585.75},
    {Way::kRead, u" 3/1/1900 ", 61},
};

// Dates the calendar does not have, and years outside 100 to 9999.
constexpr const char16_t* kNoDateTexts[] = {
    u"2/29/1900",   u"2/29/2100",  u"2/29/2003", u"2000-02-30", u"4/31/2000",
    u"13/1/2000",   u"0/1/2000",   u"1/0/2000",  u"1/1/099",    u"1/1/0029",
    u"12/31/10000", u"0099-12-31", u"99-01-01",
};

TEST(DateText, CalendarEdges) {
  for (const DateTextCase& c : kDateTextCases) {
    SCOPED_TRACE(Describe(Str(c.text).v) + " / " + std::to_string(c.date));
    Var out;
    if (c.way != Way::kRead) {
      Var date = Date(c.date);
      // This asserts because bstrVal is meaningful only after success. A failure here ends the
      // whole test, not just this row.
      ASSERT_EQ(VariantChangeType(&out.v, &date.v, 0, VT_BSTR), S_OK);
      EXPECT_EQ(std::u16string_view(out.v.bstrVal, SysStringLen(out.v.bstrVal)), c.text);
    }
    if (c.way != Way::kWrite) {
      Var text = Str(c.text);
      // For kBoth rows the destination still holds the text written above, which the conversion
      // has to release before storing the date.
      ASSERT_EQ(VariantChangeType(&out.v, &text.v, 0, VT_DATE), S_OK);
      // Allows four units in the last place, so the tolerance grows with the size of the date.
      EXPECT_DOUBLE_EQ(out.v.date, c.date);
    }
  }
  for (const char16_t* text : kNoDateTexts) {
    Var from = Str(text);
    Var out;
    // A well-formed date outside the calendar, such as 12/31/10000, gives the same error as text
    // that is no date, not an overflow.
    EXPECT_EQ(VariantChangeType(&out.v, &from.v, 0, VT_DATE), DISP_E_TYPEMISMATCH)
        << Describe(from.v);
  }
  // Outside the years 100 to 9999 a date has no text.
  for (double date : {-657435.0, 2958466.0, static_cast<double>(NAN)}) {
    // The first two values are one day before 1/1/100 (-657434) and one day after 12/31/9999
    // (2958465).
    Var from = Date(date);
    Var out;
    EXPECT_EQ(VariantChangeType(&out.v, &from.v, 0, VT_BSTR), E_INVALIDARG) << date;
  }
}

TEST(VariantChangeType, AlphaBoolNamesTheValue) {
  Var out;
  Var t = Bool(true);
  // Without this flag the same value becomes "-1", as the coercion table expects.
  ASSERT_EQ(VariantChangeType(&out.v, &t.v, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(out.v.bstrVal), u"True");
}

TEST(VariantChangeType, ByReferenceSourcesAreRead) {
  int32_t n = 42;
  Var ref;
  ref.v.vt = VT_BYREF | VT_I4;
  // Clearing a by-reference VARIANT does not free what it points to, so the address of a local is
  // fine here.
  ref.v.plVal = &n;
  Var out;
  ASSERT_EQ(VariantChangeType(&out.v, &ref.v, 0, VT_R8), S_OK);
  EXPECT_EQ(out.v.dblVal, 42.0);

  BSTR text = SysAllocString(u"5");
  Var bref;
  bref.v.vt = VT_BYREF | VT_BSTR;
  bref.v.pbstrVal = &text;
  ASSERT_EQ(VariantChangeType(&out.v, &bref.v, 0, VT_I4), S_OK);
  EXPECT_EQ(out.v.lVal, 5);
  // bref only borrows the string, so the test frees it.
  SysFreeString(text);

  Var inner = I2(7);
  Var vref;
  vref.v.vt = VT_BYREF | VT_VARIANT;
  vref.v.pvarVal = &inner.v;
  // The reference leads to a whole VARIANT, so the inner type, VT_I2, decides how the value is
  // read.
  ASSERT_EQ(VariantChangeType(&out.v, &vref.v, 0, VT_I4), S_OK);
  EXPECT_EQ(out.v.vt, VT_I4);
  EXPECT_EQ(out.v.lVal, 7);
}

TEST(VariantChangeType, InPlaceConversion) {
  Var v = Str(u"123");
  // Source and destination are the same VARIANT, so the result must be worked out before the old
  // text is freed.
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.v.vt, VT_I4);
  EXPECT_EQ(v.v.lVal, 123);
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(v.v.bstrVal), u"123");
  // A failed in-place conversion keeps the value.
  Var w = Str(u"x");
  EXPECT_EQ(VariantChangeType(&w.v, &w.v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(std::u16string(w.v.bstrVal), u"x");
}

TEST(VariantChangeType, BadTypes) {
  Var out;
  Var i = I4(1);
  EXPECT_EQ(VariantChangeType(&out.v, &i.v, 0, VT_VARIANT), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out.v, &i.v, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  Var junk;
  junk.v.vt = 0x7F;
  EXPECT_EQ(VariantChangeType(&out.v, &junk.v, 0, VT_I4), DISP_E_BADVARTYPE);
  // Restores a valid type before the destructor clears the VARIANT.
  junk.v.vt = VT_EMPTY;
}

// Counts references, and answers DISPID_VALUE with 42 when asked for it.
class Counted final : public automation::Unknown<Counted, IDispatch, IID_IDispatch> {
 public:
  // Starts at one for the object's own holder. Release never deletes, so objects can live on the
  // stack and the count can be read after the other references are gone.
  ULONG refs = 1;
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    // The flag is tested as a bit, so a request that combines property get with a method call is
    // answered too.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = 42;
    return S_OK;
  }
};

TEST(VariantOwnership, CopyAndClearCountReferences) {
  Counted obj;
  {
    Var a;
    a.v.vt = VT_DISPATCH;
    a.v.pdispVal = &obj;
    // Storing the pointer does not count it, so this adds the reference that a's destructor
    // releases. The count goes from 1 to 2 here, to 3 with the copy, and back to 1 after the
    // block.
    obj.AddRef();
    Var b(a);
    EXPECT_EQ(obj.refs, 3u);
  }
  EXPECT_EQ(obj.refs, 1u);
}

TEST(VariantOwnership, CopyDuplicatesTextAndClearLeavesReferencesAlone) {
  Var a = Str(u"hello");
  Var b(a);
  // A shared pointer would be freed twice, once by each destructor.
  EXPECT_NE(a.v.bstrVal, b.v.bstrVal);
  EXPECT_EQ(std::u16string(b.v.bstrVal), u"hello");

  BSTR owned = SysAllocString(u"kept");
  VARIANT ref;
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &owned;
  // Clearing by reference resets only the type tag; the string and the pointer to it stay with the
  // caller.
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(ref.vt, VT_EMPTY);
  EXPECT_EQ(std::u16string(owned), u"kept");  // still ours
  SysFreeString(owned);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_VARIANT;  // only valid by reference
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(VariantChangeType, ObjectsStandForTheirValue) {
  Counted obj;
  Var d;
  d.v.vt = VT_DISPATCH;
  d.v.pdispVal = &obj;
  obj.AddRef();
  Var out;
  // The object is asked for its default property, and the 42 that Invoke returns is then converted
  // to text.
  ASSERT_EQ(VariantChangeType(&out.v, &d.v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(out.v.bstrVal), u"42");
  // With the default property ruled out, the object has no value to convert.
  EXPECT_EQ(VariantChangeType(&out.v, &d.v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeType(&out.v, &d.v, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(out.v.punkVal, static_cast<IUnknown*>(&obj));
  // One each for obj itself, d and out. A higher count would mean one of the earlier conversions
  // kept a reference.
  EXPECT_EQ(obj.refs, 3u);
}

}  // namespace
