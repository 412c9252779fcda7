// regsvr: registers or unregisters an in-process server by calling the
// library's DllRegisterServer or DllUnregisterServer.
//
//   regsvr <library>      register
//   regsvr -u <library>   unregister
//
// Exit status: 0 done, 1 usage, 2 the library cannot be loaded, 3 it lacks
// the entry point, 4 the entry point failed.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/automation/oleauto.h"
#include "platform/automation/registry.h"
#include "platform/loader/loader.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitLoad = 2;
constexpr int kExitEntry = 3;
constexpr int kExitFailed = 4;

using EntryPoint = HRESULT (*)();

int Usage() {
  std::fprintf(stderr, "usage: regsvr [-u] <library>\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "-u") == 0) {
    unregister = true;
    ++arg;
  }
  if (arg + 1 != argc || argv[arg][0] == '-') return Usage();
  std::string path = argv[arg];
  // A bare file name would send dlopen searching the library path.
  if (path.find('/') == std::string::npos) path = "./" + path;

  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "regsvr: cannot load %s: %s\n", path.c_str(), dlerror());
    return kExitLoad;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<EntryPoint>(loader::OwnSymbol(module, entry));
  if (!call) {
    std::fprintf(stderr, "regsvr: %s has no %s\n", path.c_str(), entry);
    dlclose(module);
    return kExitEntry;
  }
  const HRESULT hr = call();
  dlclose(module);
  const automation::RegistryLocation where = automation::CurrentRegistry();
  const std::string registry = where.path.empty() ? "none: " + where.error : where.path;
  if (FAILED(hr)) {
    std::fprintf(stderr, "regsvr: %s in %s failed with 0x%08X (registry %s)\n", entry, path.c_str(),
                 static_cast<unsigned>(hr), registry.c_str());
    const std::string detail = automation::RegLastError();
    if (!detail.empty() && detail != where.error)
      std::fprintf(stderr, "regsvr: %s\n", detail.c_str());
    return kExitFailed;
  }
  std::printf("regsvr: %s %s (registry %s)\n", unregister ? "unregistered" : "registered",
              path.c_str(), registry.c_str());
  return 0;
}
