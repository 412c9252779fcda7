// Where a service listens when its program gives the address or the port:
// the host reads both from its configuration file only (MXHOST_CONF), so the
// layer writes a file of its own that is the program's file with that one
// service's address and port replaced, and points MXHOST_CONF at it while
// the service runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace svckit32 {

// `config` (the text of a host configuration, may be empty) with the
// address and port of [service NAME] replaced by those given. Every line of
// that service's own section is turned into a comment where it stands, so
// the other lines keep their numbers, and the section is written again at
// the end with its other keys and the given ones.
std::string WithServiceSettings(std::string_view config, std::string_view service,
                                const std::optional<std::string>& address,
                                const std::optional<uint16_t>& port);

// MXHOST_CONF pointed at such a file for the lifetime of the object; the
// variable is put back and the file removed at the end.
class HostSettings {
 public:
  HostSettings() = default;
  ~HostSettings();
  HostSettings(const HostSettings&) = delete;
  HostSettings& operator=(const HostSettings&) = delete;

  // Empty on success, else what went wrong.
  std::string Apply(std::string_view service, const std::optional<std::string>& address,
                    const std::optional<uint16_t>& port);

 private:
  std::string dir_;
  std::optional<std::string> previous_;
  bool applied_ = false;
};

}  // namespace svckit32
