// The registry file's text on any input: it is read or refused without a
// fault; a refusal names the file and a line that exists; a text that is
// read is written back as one that reads as the same keys, values and
// spellings, and writing that again gives the same text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/automation/registry.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  automation::RegTree tree;
  if (FAILED(automation::ParseRegistryText("fuzz.reg", text, &tree))) {
    const std::string error = automation::RegLastError();
    Check(error.rfind("fuzz.reg:", 0) == 0);
    const long line = std::strtol(error.c_str() + 9, nullptr, 10);
    const long lines = static_cast<long>(std::count(text.begin(), text.end(), '\n')) + 1;
    Check(line >= 1 && line <= lines);
    return 0;
  }
  const std::string written = automation::RegistryText(tree);
  automation::RegTree again;
  Check(SUCCEEDED(automation::ParseRegistryText("written.reg", written, &again)));
  Check(again == tree);
  Check(automation::RegistryText(again) == written);
  return 0;
}
