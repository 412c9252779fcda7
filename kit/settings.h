// The kit's settings from the process environment: what they are called,
// how their values read, and what a value that does not read as one gives.
// A value that is ignored is named through the Environment's Warn, the one
// path the kit's warnings take.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kit {

class Environment;

// "123", "64K", "16M", "1G" (K = 1024); nullopt for anything else or zero.
std::optional<size_t> ParseByteCount(std::string_view text);

// The total memory bound of the process: SVCKIT32_MAX_TOTAL_OUTPUT when it
// reads as a byte count ("64M", "500000"), else kDefaultMaxTotalOutput, and
// then a warning through `env` names the value it ignored.
size_t MaxTotalOutputFromEnvironment(Environment& env);

}  // namespace kit
