// Type descriptions as plain data. A server library describes its type
// library with these aggregates (no constructors, no virtual functions, only
// pointers to constant data) and exports it through one C symbol,
// DllGetTypeLibDesc; LoadTypeLib on the library file finds that symbol and
// builds ITypeLib and ITypeInfo over the description.
//
// Model of a dual interface: the library's type info for it (GetTypeInfo,
// GetTypeInfoOfGuid, a coclass's GetRefTypeInfo) is the dispatch view,
// TKIND_DISPATCH, whose functions are FUNC_DISPATCH with the result as the
// function's type and no result parameter. GetRefTypeOfImplType(-1) on that
// view leads to the vtable view, TKIND_INTERFACE, whose functions are
// FUNC_PUREVIRTUAL returning HRESULT with a trailing [out, retval] pointer.
// Both views keep oVft = slot * sizeof(void*). The base interfaces (IUnknown,
// IDispatch) are not described: cImplTypes is 0 in both views.
#pragma once

#include <cstdint>

#include "platform/automation/oleauto.h"

// Raised when the layout of these structs changes.
constexpr uint32_t kTypeLibDescFormat = 1;

struct TypeLibParam {
  const OLECHAR* name;
  // The parameter's type: VT_I2, VT_I4, VT_UI1, VT_R4, VT_R8, VT_BOOL, VT_BSTR,
  // VT_DATE, VT_CY, VT_DISPATCH or VT_UNKNOWN; VT_BYREF | one of those (or
  // VT_BYREF | VT_VARIANT) passes a pointer, an in/out argument.
  VARTYPE vt;
  USHORT wParamFlags;  // PARAMFLAG_FIN; PARAMFLAG_FIN | PARAMFLAG_FOUT when by reference
};

struct TypeLibFunc {
  MEMBERID memid;
  const OLECHAR* name;
  INVOKEKIND invkind;
  const TypeLibParam* params = nullptr;  // in declaration order, without the result
  USHORT cParams = 0;
  VARTYPE vtResult;     // type of the trailing [out, retval] pointer; VT_EMPTY when none
  USHORT slot;          // vtable slot: 0-2 are IUnknown's, 3-6 IDispatch's; at most 4095
  WORD wFuncFlags = 0;  // FUNCFLAG_* bits
  const OLECHAR* docString = nullptr;
};

struct TypeLibImpl {
  USHORT type;         // index in TypeLibDesc::types of the implemented interface
  INT wImplTypeFlags;  // IMPLTYPEFLAG_*
};

struct TypeLibType {
  TYPEKIND typekind;  // TKIND_COCLASS, or TKIND_INTERFACE (dual when TYPEFLAG_FDUAL is set)
  const OLECHAR* name;
  GUID guid;
  const OLECHAR* docString = nullptr;
  WORD wTypeFlags = 0;  // TYPEFLAG_*
  WORD wMajorVerNum = 0;
  WORD wMinorVerNum = 0;
  const TypeLibFunc* funcs = nullptr;  // interface: its own members in slot order; coclass: none
  USHORT cFuncs = 0;
  const TypeLibImpl* impls = nullptr;  // coclass: the interfaces it implements; interface: none
  USHORT cImpls = 0;
};

struct TypeLibDesc {
  uint32_t format;  // kTypeLibDescFormat
  const OLECHAR* name;
  GUID guid;
  WORD wMajorVerNum;
  WORD wMinorVerNum = 0;
  LCID lcid;
  const OLECHAR* docString = nullptr;
  WORD wLibFlags = 0;  // LIBFLAG_*
  const TypeLibType* types;
  USHORT cTypes;
};

// The symbol a server library exports: extern "C" const TypeLibDesc* DllGetTypeLibDesc(void).
inline constexpr const char* kTypeLibDescSymbol = "DllGetTypeLibDesc";
using DllGetTypeLibDescFn = const TypeLibDesc* (*)();

extern "C" {

// Builds a type library over a description in this process, without loading
// a file (a server uses it for its own IDispatch). The library copies the
// description (LoadTypeLib does too, and unloads the file again), so type
// infos may outlive the module that described them. TYPE_E_UNSUPFORMAT when
// the description is malformed or of another format.
HRESULT CreateTypeLibFromDesc(const TypeLibDesc* desc, ITypeLib** pptlib);

}  // extern "C"

// A server's type info for one of its own interfaces, built from its
// description. Keep one as a function-local static: it is built at the first
// call and released when the server library unloads.
class ServerTypeInfo {
 public:
  ServerTypeInfo(const TypeLibDesc& desc, REFIID iid) {
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(CreateTypeLibFromDesc(&desc, &lib))) {
      lib->GetTypeInfoOfGuid(iid, &info_);
      lib->Release();
    }
  }
  ~ServerTypeInfo() {
    if (info_) info_->Release();
  }
  ServerTypeInfo(const ServerTypeInfo&) = delete;
  ServerTypeInfo& operator=(const ServerTypeInfo&) = delete;

  ITypeInfo* get() const { return info_; }  // null only when the description is malformed

 private:
  ITypeInfo* info_ = nullptr;
};
