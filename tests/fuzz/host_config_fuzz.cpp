// The host configuration parser on any text: it never faults, a refusal
// names the file and a line that exists and holds no control character (it
// goes to a terminal), and an accepted file parses the same way twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codepage/codepage.h"
#include "platform/host/host_config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  mxhost::ConfigResult result = mxhost::ParseConfig(text, "fuzz.conf");
  if (result.ok) {
    Check(result.error.empty());
    Check(mxhost::ParseConfig(text, "fuzz.conf").config == result.config);
  } else {
    Check(result.error.rfind("fuzz.conf:", 0) == 0);
    long line = std::strtol(result.error.c_str() + 10, nullptr, 10);
    long lines = static_cast<long>(std::count(text.begin(), text.end(), '\n')) + 1;
    Check(line >= 1 && line <= lines);
    // Valid UTF-8 without a C0, DEL or C1 control character.
    for (size_t i = 0; i < result.error.size();) {
      const int32_t cp = codepage::DecodeUtf8(result.error, &i);
      Check(cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F));
    }
  }
  return 0;
}
