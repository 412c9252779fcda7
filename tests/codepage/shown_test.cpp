// How a warning shows a value on one line: what is escaped, what stays, and
// where a long value is cut.
#include "platform/codepage/shown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using codepage::ShownOnOneLine;

std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ShownOnOneLine, EscapesWhatCouldControlATerminal) {
  const struct {
    const char* what;
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "inline", "inline"},
      {"empty", "", ""},
      {"terminal sequences", "\x1B[2J\x1B]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
      {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"a forged line", "64M\nsvckit32: forged", "64M\\nsvckit32: forged"},
      {"DEL", "\x7F", "\\x7F"},
      {"C1 CSI as UTF-8",
       "\xC2\x9B"
       "31m",
       "\\u009B31m"},
      {"C1 NEL as UTF-8", "\xC2\x85", "\\u0085"},
      {"Latin-1 bytes", "caf\xE9 \xE9t\xE9", "caf\\xE9 \\xE9t\\xE9"},
      {"bytes never in UTF-8", "\xFF\xFE", "\\xFF\\xFE"},
      {"a sequence cut short", "\xE2\x82", "\\xE2\\x82"},
      {"an overlong line feed", "\xC0\x8A", "\\xC0\\x8A"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"a lone C1 byte", "\x9B", "\\x9B"},
      {"printable UTF-8 stays", "Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a backslash is doubled", "C:\\x41", "C:\\\\x41"},
      {"exactly at the bound", std::string(80, 'a'), std::string(80, 'a')},
      {"very long", std::string(1000, 'a'), std::string(80, 'a') + "...[920 more bytes]"},
      {"very long in escapes", Repeated("\x1B", 100), Repeated("\\x1B", 20) + "...[80 more bytes]"},
      {"an escape is not split", std::string(79, 'a') + "\n",
       std::string(79, 'a') + "...[1 more byte]"},
      {"a character is not split", std::string(79, 'a') + "\xC3\xA9",
       std::string(79, 'a') + "...[2 more bytes]"},
      {"high bytes past the bound", std::string(78, 'a') + Repeated("\xE9", 10),
       std::string(78, 'a') + "...[10 more bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownOnOneLine(c.value), c.shown) << c.what;
}

TEST(ShownOnOneLine, WholeTextIsNotCut) {
  const std::string message(1000, 'm');
  EXPECT_EQ(ShownOnOneLine(message, codepage::kWholeText), message);
  EXPECT_EQ(ShownOnOneLine(message + "\n", codepage::kWholeText), message + "\\n");
}

// Every pair of bytes: what is shown holds no control character, neither a
// byte nor a C1 character in UTF-8, and no backslash that does not start an
// escape, so it stays on one line and reads one way.
TEST(ShownOnOneLine, NoPairOfBytesGetsAControlThrough) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string value{static_cast<char>(first), static_cast<char>(second)};
      const std::string shown = ShownOnOneLine(value);
      for (size_t i = 0; i < shown.size(); ++i) {
        const auto b = static_cast<unsigned char>(shown[i]);
        ASSERT_FALSE(b < 0x20 || b == 0x7F) << first << " " << second;
        if (b == 0xC2 && i + 1 < shown.size()) {
          const auto next = static_cast<unsigned char>(shown[i + 1]);
          ASSERT_FALSE(next >= 0x80 && next < 0xA0) << first << " " << second;
        }
        if (b == '\\') {
          ASSERT_LT(i + 1, shown.size()) << first << " " << second;
          const char e = shown[i + 1];
          ASSERT_TRUE(e == '\\' || e == 'x' || e == 'u' || e == 't' || e == 'n' || e == 'r')
              << first << " " << second;
          ++i;  // the escape's letter, or the doubled backslash
        }
      }
    }
  }
}

}  // namespace
