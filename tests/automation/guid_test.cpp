// GUID text: StringFromGUID2's form and CLSIDFromString's checks.
#include <gtest/gtest.h>

#include <string>

#include "platform/automation/oleauto.h"
#include "platform/automation/registry.h"

namespace {

// Turns one sample GUID into text and back, and feeds the parser strings it has to refuse. All
// sixteen bytes of the sample differ, so a swapped byte or field changes the text. The tests share
// nothing but this constant and run in any order.
constexpr GUID kSample = {
    0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST(GuidText, UpperCaseBracedForm) {
  OLECHAR buf[39];
  // The count includes the terminator: 38 characters plus one.
  ASSERT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  EXPECT_EQ(automation::GuidToString(kSample), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
}

TEST(GuidText, TooSmallBufferGivesZero) {
  OLECHAR buf[40] = {u'x'};
  // The array is large enough; the stated size of 38 leaves no room for the terminator, and
  // nothing may be written.
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
  EXPECT_EQ(buf[0], u'x');
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

TEST(GuidText, RoundTripInEitherCase) {
  OLECHAR buf[39];
  StringFromGUID2(kSample, buf, 39);
  CLSID parsed{};
  ASSERT_EQ(CLSIDFromString(buf, &parsed), S_OK);
  EXPECT_EQ(parsed, kSample);
  ASSERT_EQ(CLSIDFromString(u"{0123abcd-4567-89ef-fedc-ba9876543210}", &parsed), S_OK);
  EXPECT_EQ(parsed, kSample);
}

TEST(GuidText, MalformedStringsAreRefused) {
  const char16_t* bad[] = {
      u"",
      u"0123ABCD-4567-89EF-FEDC-BA9876543210",     // no braces
      u"{0123ABCD-4567-89EF-FEDC-BA987654321}",    // one digit short
      u"{0123ABCD-4567-89EF-FEDC-BA98765432100}",  // one digit long
      u"{0123ABCD-4567-89EF-FEDCBA-9876543210}",   // dash misplaced
      u"{0123ABCG-4567-89EF-FEDC-BA9876543210}",   // not hex
      u"SVCKIT32.Clients",
  };
  for (const char16_t* text : bad) {
    // Starts from a real value, so a refused parse that still wrote something would show below.
    CLSID parsed = kSample;
    EXPECT_EQ(CLSIDFromString(text, &parsed), CO_E_CLASSSTRING) << std::u16string(text).size();
    EXPECT_EQ(parsed, kSample);
  }
  EXPECT_EQ(CLSIDFromString(u"{}", nullptr), E_INVALIDARG);
}

}  // namespace
