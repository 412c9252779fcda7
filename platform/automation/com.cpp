// Object creation: apartment initialisation, class lookup in the registry,
// loading in-process servers and unloading the ones that are no longer used.
//
// As on the platform, creating an object needs CoInitialize on the calling
// thread first (CO_E_NOTINITIALIZED otherwise); the calls nest and count.
// The last CoUninitialize of a thread unloads the servers that report they
// can be unloaded (the platform unloads every server there; keeping those
// still in use is the safer choice for a library that may outlive the call).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/automation/oleauto.h"
#include "platform/automation/register_advice.h"
#include "platform/automation/registry.h"
#include "platform/automation/text.h"
#include "platform/loader/loader.h"

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

thread_local int apartment_depth = 0;

// Servers loaded by CoGetClassObject, by their registered path.
struct LoadedServers {
  std::mutex mutex;
  std::map<std::string, void*> handles;
};

LoadedServers& Servers() {
  static auto* servers = new LoadedServers;  // never destroyed: servers stay until exit
  return *servers;
}

thread_local std::string create_error;

HRESULT CreateFailure(HRESULT hr, std::string why) {
  create_error = std::move(why);
  return hr;
}

// The directory this runtime library was loaded from.
std::string RuntimeDir() {
  const std::string library = loader::ModulePath(reinterpret_cast<const void*>(&RuntimeDir));
  const size_t slash = library.rfind('/');
  return slash == std::string::npos ? std::string() : library.substr(0, slash);
}

// "not registered in R", or, when there is no file R at all, that it does not exist.
std::string NotRegisteredIn(const std::string& registry) {
  if (!registry.empty() && access(registry.c_str(), F_OK) != 0)
    return "not registered: registry " + registry + " does not exist";
  return "not registered in " + registry;
}

// What to run so that the class can be created, for the end of a failure
// text; `registered` is the library the registry names for it, if any.
std::string Advice(REFCLSID rclsid, const std::string& registered) {
  return automation::RegisterAdvice(RuntimeDir(), automation::CurrentRegistry(), rclsid,
                                    registered);
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The DllGetClassObject of the server at `path`, loading the library at its
// first use. A library without one of its own serves no class and is closed
// again at once. `named` says where the path came from, for the failure text.
HRESULT ServerEntry(const std::string& path, const std::string& named, DllGetClassObjectFn* get) {
  LoadedServers& servers = Servers();
  std::lock_guard<std::mutex> lock(servers.mutex);
  auto it = servers.handles.find(path);
  const bool loaded = it != servers.handles.end();
  if (!loaded && path.empty()) return CreateFailure(CO_E_DLLNOTFOUND, named + " no library");
  void* handle = loaded ? it->second : loader::OpenLibrary(path);
  if (!handle) {
    const char* reason = dlerror();
    return CreateFailure(CO_E_DLLNOTFOUND, named + " " + path + ", which cannot be loaded: " +
                                               (reason ? reason : "unknown reason"));
  }
  *get = reinterpret_cast<DllGetClassObjectFn>(loader::OwnSymbol(handle, "DllGetClassObject"));
  if (!*get) {
    if (!loaded) dlclose(handle);
    return CreateFailure(CO_E_ERRORINDLL,
                         named + " " + path + ", which has no DllGetClassObject of its own");
  }
  if (!loaded) servers.handles.emplace(path, handle);
  return S_OK;
}

// CoGetClassObject with the server library's path in `server` once known.
HRESULT GetClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, void** ppv,
                       std::string* server) {
  if (!ppv) return CreateFailure(E_POINTER, "no place for the result");
  *ppv = nullptr;
  if (apartment_depth == 0)
    return CreateFailure(CO_E_NOTINITIALIZED, "CoInitialize has not been called on this thread");
  if (!(dwClsContext & CLSCTX_INPROC_SERVER))
    return CreateFailure(REGDB_E_CLASSNOTREG, "only in-process servers can be created");
  const std::string clsid = automation::GuidToString(rclsid);
  const std::string key = "CLSID\\" + clsid + "\\InprocServer32";
  const std::string registry = automation::RegistryPath();
  if (HRESULT hr = automation::RegQueryValue(key, "", server); FAILED(hr)) {
    if (hr == REGDB_E_KEYMISSING)
      return CreateFailure(REGDB_E_CLASSNOTREG, "class " + clsid + " is " +
                                                    NotRegisteredIn(registry) + Advice(rclsid, ""));
    return CreateFailure(hr, "cannot read the registry: " + automation::RegLastError());
  }
  DllGetClassObjectFn get = nullptr;
  const std::string named = "class " + clsid + ": registry " + registry + " names";
  if (HRESULT hr = ServerEntry(*server, named, &get); FAILED(hr)) {
    create_error += Advice(rclsid, *server);
    return hr;
  }
  const HRESULT hr = get(rclsid, riid, ppv);
  if (FAILED(hr))
    return CreateFailure(hr, "DllGetClassObject of " + *server + " failed with " + Hex(hr) +
                                 Advice(rclsid, *server));
  create_error.clear();
  return hr;
}

void FreeUnusedServers() {
  LoadedServers& servers = Servers();
  std::lock_guard<std::mutex> lock(servers.mutex);
  for (auto it = servers.handles.begin(); it != servers.handles.end();) {
    auto can_unload =
        reinterpret_cast<DllCanUnloadNowFn>(loader::OwnSymbol(it->second, "DllCanUnloadNow"));
    if (can_unload && can_unload() == S_OK) {
      dlclose(it->second);
      it = servers.handles.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

extern "C" {

HRESULT CoInitialize(void*) {
  return apartment_depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize(void) {
  if (apartment_depth == 0) return;
  if (--apartment_depth == 0) FreeUnusedServers();
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
  std::string server;
  return GetClassObject(rclsid, dwClsContext, riid, ppv, &server);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) {
  if (!ppv) return CreateFailure(E_POINTER, "no place for the result");
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  std::string server;
  HRESULT hr = GetClassObject(rclsid, dwClsContext, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory), &server);
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  if (FAILED(hr))
    return CreateFailure(hr, "the class factory of " + server + " failed with " + Hex(hr));
  return hr;
}

void CoFreeUnusedLibraries(void) {
  FreeUnusedServers();
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return CreateFailure(E_INVALIDARG, "no ProgID or no place for it");
  const std::string progid = automation::ToUtf8(lpszProgID);
  if (progid.empty() || progid.find('\\') != std::string::npos)
    return CreateFailure(CO_E_CLASSSTRING, "\"" + progid + "\" is not a ProgID");
  std::string text;
  if (HRESULT hr = automation::RegQueryValue(progid + "\\CLSID", "", &text); FAILED(hr)) {
    if (hr == REGDB_E_KEYMISSING)
      return CreateFailure(CO_E_CLASSSTRING, "ProgID " + progid + " is " +
                                                 NotRegisteredIn(automation::RegistryPath()));
    return CreateFailure(hr, "cannot read the registry: " + automation::RegLastError());
  }
  if (!automation::ParseGuid(automation::FromUtf8(text), lpclsid))
    return CreateFailure(CO_E_CLASSSTRING, "ProgID " + progid + " names no class id: " + text);
  create_error.clear();
  return S_OK;
}

const char* AutomationCreateError(void) {
  return create_error.c_str();
}

}  // extern "C"
