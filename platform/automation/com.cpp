// Object creation: apartment initialisation, class lookup in the registry,
// loading in-process servers and unloading the ones that are no longer used.
//
// As on the platform, creating an object needs CoInitialize on the calling
// thread first (CO_E_NOTINITIALIZED otherwise); the calls nest and count.
// The last CoUninitialize of a thread unloads the servers that report they
// can be unloaded (the platform unloads every server there; keeping those
// still in use is the safer choice for a library that may outlive the call).
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "automation/module.h"
#include "automation/oleauto.h"
#include "automation/registry.h"
#include "automation/text.h"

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

// The DllGetClassObject of the server at `path`, loading the library at its
// first use. A library without one of its own serves no class and is closed
// again at once.
HRESULT ServerEntry(const std::string& path, DllGetClassObjectFn* get) {
  LoadedServers& servers = Servers();
  std::lock_guard<std::mutex> lock(servers.mutex);
  auto it = servers.handles.find(path);
  const bool loaded = it != servers.handles.end();
  void* handle = loaded ? it->second : automation::OpenLibrary(path);
  if (!handle) return CO_E_DLLNOTFOUND;
  *get = reinterpret_cast<DllGetClassObjectFn>(automation::OwnSymbol(handle, "DllGetClassObject"));
  if (!*get) {
    if (!loaded) dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  if (!loaded) servers.handles.emplace(path, handle);
  return S_OK;
}

void FreeUnusedServers() {
  LoadedServers& servers = Servers();
  std::lock_guard<std::mutex> lock(servers.mutex);
  for (auto it = servers.handles.begin(); it != servers.handles.end();) {
    auto can_unload =
        reinterpret_cast<DllCanUnloadNowFn>(automation::OwnSymbol(it->second, "DllCanUnloadNow"));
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
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (apartment_depth == 0) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  const std::string key = "CLSID\\" + automation::GuidToString(rclsid) + "\\InprocServer32";
  if (HRESULT hr = automation::RegQueryValue(key, "", &path); FAILED(hr))
    return hr == REGDB_E_KEYMISSING ? REGDB_E_CLASSNOTREG : hr;
  DllGetClassObjectFn get = nullptr;
  if (HRESULT hr = ServerEntry(path, &get); FAILED(hr)) return hr;
  return get(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries(void) {
  FreeUnusedServers();
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  const std::string progid = automation::ToUtf8(lpszProgID);
  if (progid.empty() || progid.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  std::string text;
  if (HRESULT hr = automation::RegQueryValue(progid + "\\CLSID", "", &text); FAILED(hr))
    return hr == REGDB_E_KEYMISSING ? CO_E_CLASSSTRING : hr;
  if (!automation::ParseGuid(automation::FromUtf8(text), lpclsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

}  // extern "C"
