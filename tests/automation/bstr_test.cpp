// BSTR layout: the byte count before the first unit, the NUL after the last.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/automation/oleauto.h"

namespace {

// Checks the memory layout of a BSTR from two sides: through the length functions and through
// Prefix, which copies out the four bytes just before the first unit. The prefix counts bytes, not
// units, and leaves out the closing NUL. Prefix needs a non-null string, hence the assertions
// ahead of it.
uint32_t Prefix(BSTR b) {
  uint32_t count = 0;
  std::memcpy(&count, reinterpret_cast<const char*>(b) - sizeof count, sizeof count);
  return count;
}

TEST(BstrLayout, ByteCountBeforeAndNulAfter) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Prefix(b), 6u);
  EXPECT_EQ(b[0], u'a');
  EXPECT_EQ(b[3], u'\0');
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  SysFreeString(b);
}

TEST(BstrLayout, EmbeddedNulsCount) {
  // The array has no terminator, so the NUL expected at b[3] must come from the allocation.
  const char16_t text[] = {u'a', u'\0', u'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(Prefix(b), 6u);
  EXPECT_EQ(b[2], u'b');
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);
}

TEST(BstrLayout, NullAndEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Prefix(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);

  // Without a source the units are allocated and zeroed.
  BSTR blank = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(SysStringLen(blank), 4u);
  // The bound is inclusive: index 4 is the terminator after the four units.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(blank[i], u'\0');
  SysFreeString(blank);
}

TEST(BstrLayout, LengthBeyondThePrefixIsRefused) {
  // 0x80000000 units would take 2^32 bytes, one more than a 32-bit prefix can hold.
  EXPECT_EQ(SysAllocStringLen(u"", 0x80000000u), nullptr);
}

}  // namespace
