// What the tests of the automation runtime's server support share: the
// fixture server library (FIXTURE_PATH) and the programs beside it, its
// entry points called directly, and a fixture that registers it into a
// registry of the test's own on an initialised thread. Header-only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture_server.h"
#include "platform/automation/oleauto.h"
#include "temp_registry.h"

namespace server_fixture {

inline std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? buf : path;
}

inline const std::u16string& FixturePath() {
  static const std::u16string path = [] {
    const std::string p = RealPath(FIXTURE_PATH);
    return std::u16string(p.begin(), p.end());
  }();
  return path;
}

inline int RunRegsvr(const std::string& args) {
  const std::string cmd = std::string(REGSVR_PATH) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command; its exit status, and its standard output and error.
inline int RunCaptured(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output->append(buf, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using EntryPoint = HRESULT (*)();

inline HRESULT CallEntry(const char* name) {
  void* module = dlopen(FIXTURE_PATH, RTLD_NOW);
  if (!module) return E_FAIL;
  auto entry = reinterpret_cast<EntryPoint>(dlsym(module, name));
  const HRESULT hr = entry ? entry() : E_FAIL;
  dlclose(module);
  return hr;
}

inline bool FixtureLoaded() {
  void* module = dlopen(FIXTURE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (module) dlclose(module);
  return module != nullptr;
}

inline std::u16string Text(BSTR b) {
  return b ? std::u16string(b, SysStringLen(b)) : u"";
}

// A registered fixture server in a private registry, on an initialised thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  _Gadget* Create() {
    _Gadget* g = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID__Gadget,
                               reinterpret_cast<void**>(&g)),
              S_OK);
    return g;
  }

  TempRegistry registry_;
};

}  // namespace server_fixture
