// What a server's DllRegisterServer and DllUnregisterServer write and remove:
// the keys of one creatable in-process class (CLSID\\{...}, its ProgID) and,
// through RegisterTypeLib, its type library, in the platform's layout.
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/oleauto.h"

struct TypeLibDesc;

namespace automation {

// What an in-process server writes for one creatable class.
struct ClassRegistration {
  CLSID clsid;
  std::string name;            // CLSID\{...} default value
  std::string progId;          // CLSID\{...}\ProgID and <progId>\CLSID
  std::string version;         // CLSID\{...}\Version, e.g. "1.0"
  std::string threadingModel;  // InprocServer32's ThreadingModel, e.g. "Apartment"
  std::string libraryPath;     // InprocServer32 default value: the library's absolute path
  GUID libid;                  // CLSID\{...}\TypeLib
};
HRESULT RegisterInprocClass(const ClassRegistration& reg);
// Removes CLSID\{clsid} and the ProgID key when it points at that class.
HRESULT UnregisterInprocClass(REFCLSID clsid, std::string_view progId);

// What DllRegisterServer does for a server with one creatable class: the
// class as above, then its type library (RegisterTypeLib: TypeLib\{libid}
// with the library file, Interface\{iid} for each automation interface).
// SELFREG_E_CLASS or SELFREG_E_TYPELIB on failure.
HRESULT RegisterServer(const ClassRegistration& reg, const TypeLibDesc* typelib);
// The reverse; a type library that is not registered is no failure.
HRESULT UnregisterServer(const ClassRegistration& reg, const TypeLibDesc* typelib);

}  // namespace automation
