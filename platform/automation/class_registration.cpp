// Class registration (class_registration.h) over the registry's calls.
#include "platform/automation/class_registration.h"

#include <vector>

#include "platform/automation/registry.h"
#include "platform/automation/text.h"
#include "platform/automation/typedesc.h"

namespace automation {

// Turns a class description into registry values and takes them out again. RegisterServer writes
// the class first and the type library second; UnregisterServer works the other way round. The
// class values are gathered in one list and handed over in a single call, and a relative library
// path is refused before anything is written.
HRESULT RegisterInprocClass(const ClassRegistration& reg) {
  if (reg.libraryPath.empty() || reg.libraryPath.front() != '/')
    return RegFail(E_INVALIDARG, "library path must be absolute: " + reg.libraryPath);
  const std::string clsid = GuidToString(reg.clsid);
  const std::string key = "CLSID\\" + clsid;
  std::vector<RegValue> values = {
      {key, "", reg.name},
      {key + "\\InprocServer32", "", reg.libraryPath},
      {key + "\\InprocServer32", "ThreadingModel", reg.threadingModel},
      {key + "\\TypeLib", "", GuidToString(reg.libid)},
      {key + "\\Version", "", reg.version},
      {key + "\\Programmable", "", ""},
  };
  // A class without a ProgID skips these values. Otherwise the links run both ways, from class to
  // ProgID and from ProgID to class.
  if (!reg.progId.empty()) {
    values.push_back({key + "\\ProgID", "", reg.progId});
    values.push_back({reg.progId, "", reg.name});
    values.push_back({reg.progId + "\\CLSID", "", clsid});
  }
  return RegSetValues(values);
}

HRESULT UnregisterInprocClass(REFCLSID clsid, std::string_view progId) {
  const std::string text = GuidToString(clsid);
  std::vector<std::string> doomed = {"CLSID\\" + text};
  std::string registered;
  // The ProgID may by now belong to another class, so its key goes only if it still names this
  // one. Case is ignored because hex digits may be written either way.
  if (!progId.empty() &&
      SUCCEEDED(RegQueryValue(std::string(progId) + "\\CLSID", "", &registered)) &&
      EqualsNoCase(registered, text))
    doomed.emplace_back(progId);
  return RegDeleteTrees(doomed);
}

HRESULT RegisterServer(const ClassRegistration& reg, const TypeLibDesc* typelib) {
  if (FAILED(RegisterInprocClass(reg))) return SELFREG_E_CLASS;
  ITypeLib* lib = nullptr;
  // SELFREG_E_TYPELIB from here on means the class values are already written.
  if (FAILED(CreateTypeLibFromDesc(typelib, &lib))) return SELFREG_E_TYPELIB;
  const HRESULT hr = RegisterTypeLib(lib, FromUtf8(reg.libraryPath).c_str(), nullptr);
  lib->Release();
  return SUCCEEDED(hr) ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT UnregisterServer(const ClassRegistration& reg, const TypeLibDesc* typelib) {
  if (typelib) {
    const HRESULT hr = UnRegisterTypeLib(typelib->guid, typelib->wMajorVerNum,
                                         typelib->wMinorVerNum, typelib->lcid, SYS_WIN64);
    // TYPE_E_REGISTRYACCESS is let through as "not registered", so the class keys are still
    // removed.
    if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS) return SELFREG_E_TYPELIB;
  }
  return SUCCEEDED(UnregisterInprocClass(reg.clsid, reg.progId)) ? S_OK : SELFREG_E_CLASS;
}

}  // namespace automation
