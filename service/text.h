// The layer's text conversions: UTF-8, the form of a service's text, to and
// from the kit's UTF-16. The kit turns UTF-16 into its 8-bit code page on
// the wire, one byte per character, '?' for a character without one.
#pragma once

#include <string>
#include <string_view>

namespace svckit32::text {

// Each code point of valid UTF-8 becomes its UTF-16 form; each byte that
// does not begin a valid sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view utf8);
// For the wire: as FromUtf8, but a code point above U+FFFF becomes one
// U+FFFD rather than a surrogate pair, so the kit writes one '?' for it.
std::u16string LineFromUtf8(std::string_view utf8);
// UTF-16 as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

}  // namespace svckit32::text
