// Points the automation registry at a file in a fresh temporary directory
// for the lifetime of the object, so tests never touch the user's registry.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

class TempRegistry {
 public:
  TempRegistry() : dir_("automation"), path_(dir_.File("registry")) {
    setenv("AUTOMATION_REGISTRY", path_.c_str(), 1);
  }
  ~TempRegistry() { unsetenv("AUTOMATION_REGISTRY"); }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  std::string dir() const { return dir_.path().string(); }
  const std::string& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};
