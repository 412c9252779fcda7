// A setting's value as a warning may show it on one line: control bytes as
// \xNN, so that the value cannot forge lines or move a terminal's cursor,
// and at most about 80 characters of it. Header-only, so that every layer
// that warns about a value can use it without linking anything.
#pragma once

#include <cstdio>
#include <string>

namespace codepage {

inline std::string ShownOnOneLine(const char* value) {
  std::string shown;
  for (const char* c = value; *c != '\0' && shown.size() < 80; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += *c;
    }
  }
  return shown;
}

}  // namespace codepage
