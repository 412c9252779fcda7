// Registration of type libraries: RegisterTypeLib and UnRegisterTypeLib
// write and remove TypeLib\\{libid}\\<version> and the Interface keys of its
// automation-compatible interfaces, in the platform's layout.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/automation/oleauto.h"
#include "platform/automation/registry.h"
#include "platform/automation/text.h"

namespace automation {
namespace {

// Proxy/stub class of automation-compatible interfaces, as the platform registers it.
constexpr char kOleAutomationProxy[] = "{00020424-0000-0000-C000-000000000046}";

// Any kind outside the three named cases, not just SYS_WIN64, yields "win64". The result is the
// last part of the key holding the file's path, so registering and unregistering must get the same
// name for the same kind.
const char* SysKindName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16:
      return "win16";
    case SYS_WIN32:
      return "win32";
    case SYS_MAC:
      return "mac";
    case SYS_WIN64:
      break;
  }
  return "win64";
}

// Lower case, without prefix or padding: 10 gives "a" and 1033 gives "409". The buffer has room
// for the eight digits of a 32-bit value.
std::string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// TypeLib\{libid}\<major>.<minor>, the version in hex as the platform writes it.
std::string VersionKey(REFGUID libid, WORD major, WORD minor) {
  return "TypeLib\\" + GuidToString(libid) + "\\" + Hex(major) + "." + Hex(minor);
}

std::string Text(BSTR b) {
  return ToUtf8(BstrView(b));
}

}  // namespace
}  // namespace automation

extern "C" {

// Writes TypeLib\{libid}\<ver> (description, FLAGS, HELPDIR, <lcid>\<sys> =
// the file) and Interface\{iid} for every automation-compatible interface.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  using namespace automation;
  if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  if (HRESULT hr = ptlib->GetLibAttr(&attr); FAILED(hr)) return hr;
  // The structure belongs to the library and may not be read after ReleaseTLibAttr, so the fields
  // needed later are copied first.
  const TLIBATTR lib = *attr;
  ptlib->ReleaseTLibAttr(attr);
  BSTR name = nullptr;
  BSTR doc = nullptr;
  ptlib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  const std::string libname = Text(name);
  const std::string libdoc = Text(doc);
  SysFreeString(name);
  SysFreeString(doc);

  const std::string path = ToUtf8(szFullPath);
  std::string helpdir = szHelpDir ? ToUtf8(szHelpDir) : std::string();
  // Without a help directory the file's own directory is used: "/opt/lib/x.tlb" gives "/opt/lib",
  // and a bare "x.tlb" gives ".".
  if (helpdir.empty()) {
    const size_t slash = path.rfind('/');
    helpdir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }
  const std::string version = Hex(lib.wMajorVerNum) + "." + Hex(lib.wMinorVerNum);
  const std::string key = VersionKey(lib.guid, lib.wMajorVerNum, lib.wMinorVerNum);
  const std::string libid = GuidToString(lib.guid);
  // Values are only gathered here and written by the single RegSetValues call at the end, so a
  // return before that leaves the registry untouched. FLAGS is decimal text, while the version and
  // lcid parts of the keys are hex.
  std::vector<RegValue> values = {
      {key, "", libdoc.empty() ? libname : libdoc},
      {key + "\\FLAGS", "", std::to_string(lib.wLibFlags & ~LIBFLAG_FHASDISKIMAGE)},
      {key + "\\HELPDIR", "", helpdir},
      {key + "\\" + Hex(lib.lcid) + "\\" + SysKindName(lib.syskind), "", path},
  };
  for (UINT i = 0; i < ptlib->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    // A type that cannot be loaded is skipped and does not fail the registration.
    if (FAILED(ptlib->GetTypeInfo(i, &info))) continue;
    TYPEATTR* ta = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&ta))) {
      // A dispinterface qualifies as it is; a vtable interface needs the oleautomation or dual
      // flag. Coclasses, enums, records and the like get no Interface key.
      const bool automation_compatible =
          ta->typekind == TKIND_DISPATCH ||
          (ta->typekind == TKIND_INTERFACE &&
           (ta->wTypeFlags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDUAL)));
      if (automation_compatible) {
        BSTR type_name = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &type_name, nullptr, nullptr, nullptr);
        // The key carries no library version, so registering another version that has the same
        // interface overwrites its TypeLib and Version values. UnRegisterTypeLib therefore
        // compares both before it removes the key.
        const std::string ikey = "Interface\\" + GuidToString(ta->guid);
        values.push_back({ikey, "", Text(type_name)});
        values.push_back({ikey + "\\ProxyStubClsid", "", kOleAutomationProxy});
        values.push_back({ikey + "\\ProxyStubClsid32", "", kOleAutomationProxy});
        values.push_back({ikey + "\\TypeLib", "", libid});
        values.push_back({ikey + "\\TypeLib", "Version", version});
        SysFreeString(type_name);
      }
      info->ReleaseTypeAttr(ta);
    }
    info->Release();
  }
  return SUCCEEDED(RegSetValues(values)) ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes the version's key and the Interface keys that point at this
// library version; the library's key goes too when no version remains.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                          SYSKIND syskind) {
  using namespace automation;
  const std::string key = VersionKey(libID, wVerMajor, wVerMinor);
  // The entry for exactly this lcid and system must exist before anything is removed; for version
  // 1.0, lcid 0 and SYS_WIN64 that is the key ending in "\1.0\0\win64".
  if (FAILED(RegQueryValue(key + "\\" + Hex(lcid) + "\\" + SysKindName(syskind), "", nullptr)))
    return TYPE_E_REGISTRYACCESS;
  const std::string libid = GuidToString(libID);
  const std::string version = Hex(wVerMajor) + "." + Hex(wVerMinor);
  // Keys are collected first and deleted together at the end, so a failed enumeration returns with
  // nothing removed.
  std::vector<std::string> doomed = {key};
  std::vector<std::string> interfaces;
  if (FAILED(RegEnumKeys("Interface", &interfaces))) return TYPE_E_REGISTRYACCESS;
  for (const std::string& iid : interfaces) {
    const std::string tkey = "Interface\\" + iid + "\\TypeLib";
    std::string owner;
    std::string owner_version;
    // The GUID may have been written in either letter case, but the version must match the text
    // Hex produces. An interface now owned by another library or version stays.
    if (SUCCEEDED(RegQueryValue(tkey, "", &owner)) && EqualsNoCase(owner, libid) &&
        SUCCEEDED(RegQueryValue(tkey, "Version", &owner_version)) && owner_version == version)
      doomed.push_back("Interface\\" + iid);
  }
  // This runs before the deletion, so the version being removed is still counted: one entry means
  // it is the last.
  std::vector<std::string> versions;
  if (SUCCEEDED(RegEnumKeys("TypeLib\\" + libid, &versions)) && versions.size() <= 1)
    doomed.push_back("TypeLib\\" + libid);
  return SUCCEEDED(RegDeleteTrees(doomed)) ? S_OK : TYPE_E_REGISTRYACCESS;
}

}  // extern "C"
