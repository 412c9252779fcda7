// A fresh directory of the test's own under the temporary directory ($TMPDIR,
// else /tmp), removed with everything in it when the object goes. Tests put
// registries, host configurations and homes in it, so that they never touch
// the user's and two runs at once never meet. Header-only; include as
// "tests/support/temp_dir.h" (the repository root on the include path).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

class TempDir {
 public:
  // `prefix` names what the directory is for, so that one left behind by a
  // killed test can be told apart in /tmp.
  explicit TempDir(const std::string& prefix = "svckit32-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("cannot make a temporary directory " + pattern + ": " +
                               std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name inside the directory (nothing is made there).
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
