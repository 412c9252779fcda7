// The layer's UTF-8 <-> UTF-16 conversions and the host configuration it
// writes when a program gives its service's address or port.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/host_settings.h"
#include "service/text.h"

namespace {

using svckit32::WithServiceSettings;
namespace text = svckit32::text;

// Runs tables of fixed inputs through the text conversions and the configuration rewriter,
// comparing whole results exactly. Conversion never reports failure here: malformed input turns
// into U+FFFD, so a round trip restores well-formed text only. The rewriter takes the old
// configuration as one string and returns the new one, so no test touches a file or depends on
// another.
TEST(LayerText, Utf8ToUtf16AndBack) {
  struct Case {
    std::string utf8;
    std::u16string utf16;  // FromUtf8
    // Differs from utf16 only outside the 16-bit range: F0 9F 98 80 is a surrogate pair there but
    // a single U+FFFD here.
    std::u16string line;   // LineFromUtf8, for the wire
    // Equals utf8 unless the input was malformed: the one byte FF comes back as the three bytes EF
    // BF BD.
    std::string back;      // ToUtf8(FromUtf8(utf8))
  } cases[] = {
      {"", u"", u"", ""},
      {"abc", u"abc", u"abc", "abc"},
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC", u"caf\u00E9 \u20AC",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", u"\uFFFD", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       u"a\uFFFDb", u"a\uFFFDb",
       "a\xEF\xBF\xBD"
       "b"},                                                                       // not UTF-8
      {"\xC3", u"\uFFFD", u"\uFFFD", "\xEF\xBF\xBD"},                              // cut short
      {"\xC0\xAF", u"\uFFFD\uFFFD", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3),
       std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(text::LineFromUtf8(c.utf8), c.line) << c.utf8;
    EXPECT_EQ(text::ToUtf8(text::FromUtf8(c.utf8)), c.back) << c.utf8;
  }
}

TEST(LayerText, LoneSurrogatesBecomeReplacements) {
  const std::u16string lone[] = {std::u16string(1, char16_t(0xD800)),
                                 std::u16string(1, char16_t(0xDC00)),
                                 std::u16string{char16_t(0xDC00), char16_t(0xD800)}};
  EXPECT_EQ(text::ToUtf8(lone[0]), "\xEF\xBF\xBD");
  EXPECT_EQ(text::ToUtf8(lone[1]), "\xEF\xBF\xBD");
  EXPECT_EQ(text::ToUtf8(lone[2]), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(LayerHostSettings, OneServiceReplacedLinesKeepTheirNumbers) {
  struct Case {
    const char* what;
    std::string config;
    std::optional<std::string> address;
    // Zero is a value to write, giving "port = 0"; only nullopt means not given.
    std::optional<uint16_t> port;
    std::string expected;
  } cases[] = {
      {"no file", "", std::nullopt, 4000, "[service Kv]\nport = 4000\n"},
      {"another service stays", "[service Other]\nport = 1\n[contexts]\n1 = Sysop\n", "0.0.0.0",
       std::nullopt,
       "[service Other]\nport = 1\n[contexts]\n1 = Sysop\n[service Kv]\naddress = 0.0.0.0\n"},
      {"its own section: the other keys kept, the given ones replaced",
       "# top\n[service  Kv ]\naddress = 10.0.0.1\nport = 5\nmax clients per address = 3\n"
       "\n[contexts]\r\n12 = Jane\r\n",
       std::nullopt, 0,
       "# top\n"
       "# (written again below) [service  Kv ]\n"
       "# (written again below) address = 10.0.0.1\n"
       "# (written again below) port = 5\n"
       "# (written again below) max clients per address = 3\n"
       "# (written again below) \n"
       "[contexts]\n12 = Jane\n"
       "[service Kv]\naddress = 10.0.0.1\nmax clients per address = 3\nport = 0\n"},
      {"a name that only starts the same is another service", "[service Kv2]\nport = 9\n",
       std::nullopt, 7, "[service Kv2]\nport = 9\n[service Kv]\nport = 7\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithServiceSettings(c.config, "Kv", c.address, c.port), c.expected) << c.what;
  }
}

}  // namespace
