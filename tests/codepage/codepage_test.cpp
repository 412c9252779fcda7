#include "codepage/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::u16string text = codepage::Decode(all);
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(codepage::Encode(text), all);
}

TEST(CodePage, KnownMappings) {
  struct Case {
    unsigned char byte;
    char16_t ch;
  } cases[] = {{'A', u'A'},    {0x00, 0},    {0x80, 0x20AC}, {0x81, 0x0081},
               {0x9F, 0x0178}, {0xA0, 0xA0}, {0xE9, 0xE9},   {0xFF, 0xFF}};
  for (const auto& c : cases) {
    EXPECT_EQ(codepage::ToChar(c.byte), c.ch) << int(c.byte);
    EXPECT_EQ(codepage::ToByte(c.ch), c.byte) << int(c.byte);
  }
}

TEST(CodePage, CharacterWithoutByteBecomesQuestionMark) {
  EXPECT_EQ(codepage::Encode(u"a\u0100b\u4E2D"), "a?b?");
  EXPECT_EQ(codepage::ToByte(0x0080), '?');  // a C1 control that 0x80 does not stand for
}

}  // namespace
