// Sets or clears environment variables for the lifetime of the object and
// puts the old values back after, so that a test of a setting leaves the
// process as it found it. Header-only; include as "tests/support/scoped_env.h".
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  // A value of nullptr clears the variable.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old != nullptr, old ? old : ""});
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto s = saved_.rbegin(); s != saved_.rend(); ++s) {
      if (s->set) {
        setenv(s->name.c_str(), s->value.c_str(), 1);
      } else {
        unsetenv(s->name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace testsupport
