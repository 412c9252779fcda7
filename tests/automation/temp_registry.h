// Points the automation registry at a file in a fresh temporary directory
// for the lifetime of the object, so tests never touch the user's registry.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TempRegistry {
 public:
  TempRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "automation-XXXXXX").string();
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    path_ = dir_ + "/registry";
    setenv("AUTOMATION_REGISTRY", path_.c_str(), 1);
  }
  ~TempRegistry() {
    unsetenv("AUTOMATION_REGISTRY");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};
