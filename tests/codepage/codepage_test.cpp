#include "platform/codepage/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::u16string text = codepage::Decode(all);
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(codepage::Encode(text), all);
}

// Encoding takes plain ASCII in blocks: a character that is not ASCII, at
// any place in a text of any length, still gets its own byte.
TEST(CodePage, EncodingAgreesWithTheTableAtEveryPlace) {
  const char16_t specials[] = {0x20AC, 0x0080, 0x00E9, 0x4E2D, 0x007F};
  for (size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 50u}) {
    for (size_t at = 0; at < length; ++at) {
      for (char16_t special : specials) {
        std::u16string text(length, u'a');
        text[at] = special;
        std::string expected(length, 'a');
        expected[at] = static_cast<char>(codepage::ToByte(special));
        ASSERT_EQ(codepage::Encode(text), expected) << length << " " << at << " " << int(special);
      }
    }
  }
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

TEST(CodePage, DecodeUtf8) {
  struct Case {
    std::string_view bytes;
    int32_t code_point;  // -1: not valid UTF-8
    size_t length;       // bytes taken when valid
  } cases[] = {
      {"A", 'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", -1, 0},                  // a continuation byte alone
      {"\xC3x", -1, 0},                 // a continuation byte missing
      {"\xE2\x82", -1, 0},              // cut short
      {"\xC0\xAF", -1, 0},              // overlong '/'
      {"\xE0\x80\xAF", -1, 0},          // overlong '/'
      {"\xED\xA0\x80", -1, 0},          // a surrogate
      {"\xF4\x90\x80\x80", -1, 0},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", -1, 0},  // a five-byte form
      {"\xFF", -1, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(codepage::DecodeUtf8(c.bytes, &pos), c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(pos, c.length) << testing::PrintToString(c.bytes);
  }
  size_t pos = 1;  // from the middle of a text
  EXPECT_EQ(codepage::DecodeUtf8("a\xC3\xA9", &pos), 0xE9);
  EXPECT_EQ(pos, 3u);
}

}  // namespace
