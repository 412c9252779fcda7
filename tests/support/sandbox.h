// A registry with the kit registered in it by regsvr, and a host
// configuration, in a temporary directory of the test's own, so that a
// program run for real finds the kit and its services without touching the
// user's. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace testsupport {

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

class Sandbox {
 public:
  // `regsvr` registers `kit`; `prefix` names the directory (TempDir).
  Sandbox(const std::string& regsvr, const std::string& kit, const std::string& host_config,
          const std::string& prefix)
      : dir_(prefix) {
    WriteFile(config(), host_config);
    std::string output;
    const int status = Run({regsvr, kit}, {{"AUTOMATION_REGISTRY", registry().string()}}, &output);
    if (status != 0)
      throw std::runtime_error("regsvr failed (" + std::to_string(status) + "): " + output);
  }
  std::filesystem::path registry() const { return dir_.path() / "registry"; }
  std::filesystem::path config() const { return dir_.path() / "host.conf"; }
  // The variables that point a program at this registry and configuration.
  Env Environment() const {
    return {{"AUTOMATION_REGISTRY", registry().string()}, {"MXHOST_CONF", config().string()}};
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport
