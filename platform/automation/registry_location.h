// Which registry file the automation runtime reads and writes.
//
// In order:
//   1. $AUTOMATION_REGISTRY, when set and not empty;
//   2. the registry that "automation.conf" names, when that file lies in the
//      directory of the runtime library itself. A build tree writes one there,
//      so the programs, tests and benchmarks of a tree use that tree's own
//      registry and two trees on one machine never capture each other; an
//      install has none;
//   3. the per-user file ${XDG_DATA_HOME:-$HOME/.local/share}/automation/registry
//      (XDG_DATA_HOME counts only when it is an absolute path).
//
// automation.conf holds one line "registry = PATH" (a relative PATH is taken
// from the directory of the file), with blank lines and lines starting with #
// around it. A file that cannot be read or holds anything else leaves no
// registry at all: every registry call fails and names the fault, rather than
// falling back to a registry the tree never meant.
#pragma once

#include <string>

namespace automation {

inline constexpr const char* kRegistryVariable = "AUTOMATION_REGISTRY";
inline constexpr const char* kRegistryConfName = "automation.conf";

struct RegistryLocation {
  std::string path;    // the registry file; empty when there is none
  std::string origin;  // what chose it: kRegistryVariable, the conf file's path, or "per-user"
  std::string error;   // why there is none: "<conf>:<line>: what is wrong"
};

// The location for the current environment, with `runtime_dir` standing for
// the runtime library's directory.
RegistryLocation LocateRegistry(const std::string& runtime_dir);

// LocateRegistry for the directory this runtime library was loaded from.
RegistryLocation CurrentRegistry();

// CurrentRegistry().path.
std::string RegistryPath();

}  // namespace automation
