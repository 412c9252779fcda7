// Text from a file or the environment the way a warning may show it on one
// line of a terminal: control characters (C0, DEL and C1) and bytes that are
// not UTF-8 become escapes (\t, \n, \r, \xHH for a byte, \u0080 to \u009F
// for a C1 character) and a backslash is doubled, so that nothing in the
// text can start a line or move the cursor, and every escape reads one way.
// Printable UTF-8 stays as it is.
//
// Every layer that warns about a setting's value, and the host's reading of
// its file, show text this one way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace codepage {

// A setting's value is shown up to about this many bytes: enough to see what
// was meant, not a screenful when a value is a file's contents by mistake.
inline constexpr size_t kShownValueBytes = 80;
// For a whole message, which is shown as long as it is.
inline constexpr size_t kWholeText = std::string_view::npos;

// The text escaped as above. Past `at_most` bytes of what is shown (never in
// the middle of an escape or a character) the rest is left out, and the
// shown text ends in "...[N more bytes]", N counting the bytes of `text` not
// shown.
std::string ShownOnOneLine(std::string_view text, size_t at_most = kShownValueBytes);

}  // namespace codepage
