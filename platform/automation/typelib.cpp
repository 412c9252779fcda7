// ITypeLib and ITypeInfo over a type description (typedesc.h), LoadTypeLib on
// a server library, and the late-binding helpers DispGetIDsOfNames and
// DispInvoke. Registration is typelib_registration.cpp; checking and copying
// descriptions typedesc_copy.cpp.
//
// A library object owns one type-info object per view of each type (the
// dispatch and vtable views of a dual interface, see typedesc.h); the
// type-infos share the library's reference count, so any reference keeps
// the whole library alive. The library keeps a copy of the description, so
// it does not keep the file it came from loaded.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/automation/invoke.h"
#include "platform/automation/oleauto.h"
#include "platform/automation/text.h"
#include "platform/automation/typedesc.h"
#include "platform/automation/typedesc_copy.h"
#include "platform/automation/unknown.h"
#include "platform/loader/loader.h"

namespace automation {
namespace {

// Serves a checked type description through COM interfaces. CreateTypeLibFromDesc and LoadTypeLib
// validate a description and build a TypeLibObject, which copies it and creates its
// TypeInfoObjects at once. A type info holds just the library pointer, a type index and a view; it
// reads the shared copy and forwards AddRef and Release to the library. Clients move between type
// infos with an HREFTYPE from GetRefTypeOfImplType, which GetRefTypeInfo resolves. Late-bound
// callers turn a name into a memid with GetIDsOfNames, then pass it to Invoke, which selects the
// function and hands it to InvokeFunction.
constexpr size_t kPointer = sizeof(void*);

// The face a type info shows. One dual interface has both kDispatch and kInterface objects over
// the same TypeLibType, so code must test the view, not the described typekind.
enum class ViewKind { kCoClass, kDispatch, kInterface };

// The view handed out by index, name or GUID. A dual interface starts as kDispatch; its kInterface
// view is reached only through a reference.
ViewKind DefaultView(const TypeLibType& t) {
  if (t.typekind == TKIND_COCLASS) return ViewKind::kCoClass;
  return IsDual(t) ? ViewKind::kDispatch : ViewKind::kInterface;
}

TYPEKIND KindOf(ViewKind view) {
  switch (view) {
    case ViewKind::kCoClass:
      return TKIND_COCLASS;
    case ViewKind::kDispatch:
      return TKIND_DISPATCH;
    case ViewKind::kInterface:
      break;
  }
  return TKIND_INTERFACE;
}

// A null out pointer means the caller does not want the value. A missing text gives a null BSTR;
// otherwise the caller owns the new string and frees it.
void SetOut(BSTR* out, const OLECHAR* text) {
  if (out) *out = text ? SysAllocString(text) : nullptr;
}

// What GetDocumentation hands out for a name and its text: no help file or context.
HRESULT Documentation(const OLECHAR* name, const OLECHAR* doc, BSTR* pBstrName,
                      BSTR* pBstrDocString, DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
  SetOut(pBstrName, name);
  SetOut(pBstrDocString, doc);
  if (pdwHelpContext) *pdwHelpContext = 0;
  SetOut(pBstrHelpFile, nullptr);
  return S_OK;
}

// Declared early because the two classes refer to each other; the TypeInfoObject methods that use
// the library are defined after its full definition.
class TypeLibObject;

// A part of its type library: its references are the library's.
class TypeInfoObject final : public Unknown<TypeInfoObject, ITypeInfo, IID_ITypeInfo> {
 public:
  TypeInfoObject(TypeLibObject* lib, UINT index, ViewKind view);

  // Both counting methods go to the library, as this object has no lifetime of its own: the
  // library's unique_ptr deletes it.
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  HRESULT GetTypeComp(ITypeComp** ppTComp) override;
  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
  HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
  HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                           DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override;
  HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                      WORD* pwOrdinal) override;
  HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, void** ppv) override;
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override;
  HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) override;
  HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override;
  void ReleaseVarDesc(VARDESC* pVarDesc) override;

 private:
  const TypeLibType& Type() const;
  const TypeLibFunc* FindFunc(MEMBERID memid) const;
  // A coclass lists interfaces, not members. Member lookups test this first, so they report
  // nothing found there.
  bool HasFuncs() const { return view_ != ViewKind::kCoClass; }

  // A plain pointer that holds no reference. A counted one would make the library keep itself
  // alive for ever, as it owns this object.
  TypeLibObject* lib_;
  UINT index_;
  ViewKind view_;
};

// Owns the copied description and all type infos over it. It cannot be copied, because desc_
// points into its own copy_ and the type infos point back to it.
class TypeLibObject final : public Unknown<TypeLibObject, ITypeLib, IID_ITypeLib> {
 public:
  TypeLibObject(const TypeLibDesc& desc, bool from_file)
      : copy_(desc), desc_(&copy_.desc()), from_file_(from_file) {
    // Both vectors get one entry per type, null in interface_views_ where the type is not dual, so
    // a type's index is valid in either.
    for (UINT i = 0; i < desc_->cTypes; ++i) {
      const ViewKind view = DefaultView(desc_->types[i]);
      views_.push_back(std::make_unique<TypeInfoObject>(this, i, view));
      // The vtable view of a dual interface, reached through GetRefTypeOfImplType(-1).
      interface_views_.push_back(view == ViewKind::kDispatch ? std::make_unique<TypeInfoObject>(
                                                                   this, i, ViewKind::kInterface)
                                                             : nullptr);
    }
  }
  TypeLibObject(const TypeLibObject&) = delete;
  TypeLibObject& operator=(const TypeLibObject&) = delete;

  const TypeLibDesc& Desc() const { return *desc_; }
  bool FromFile() const { return from_file_; }

  // A reference: (type index << 1) | 1 for the vtable view of a dual interface.
  static HREFTYPE RefOf(UINT index, bool interface_view) {
    // Keeps the index and the view in one number: type 3 gives 6 for its default view and 7 for
    // the vtable view.
    return static_cast<HREFTYPE>(index << 1 | (interface_view ? 1 : 0));
  }
  TypeInfoObject* Resolve(HREFTYPE ref) const {
    // Undoes RefOf: 7 gives index 3 and the vtable view. The range check covers both vectors,
    // which have equal length. An odd reference to a type that is not dual yields null, and
    // GetRefTypeInfo reports that as not found.
    const UINT index = ref >> 1;
    if (index >= views_.size()) return nullptr;
    return (ref & 1) ? interface_views_[index].get() : views_[index].get();
  }

  UINT GetTypeInfoCount() override { return desc_->cTypes; }

  HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= desc_->cTypes) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = views_[index].get();
    // The reference given to the caller is counted on the library, which is where the type info's
    // Release will drop it.
    AddRef();
    return S_OK;
  }

  HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (!pTKind) return E_INVALIDARG;
    if (index >= desc_->cTypes) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = KindOf(DefaultView(desc_->types[index]));
    return S_OK;
  }

  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (!ppTinfo) return E_INVALIDARG;
    *ppTinfo = nullptr;
    // The first type with this GUID wins. GetTypeInfo supplies the default view and takes the
    // reference, so a dual interface is returned as its dispatch view.
    for (UINT i = 0; i < desc_->cTypes; ++i) {
      if (desc_->types[i].guid == guid) return GetTypeInfo(i, ppTinfo);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (!ppTLibAttr) return E_INVALIDARG;
    // Allocated with new because ReleaseTLibAttr deletes it; the caller must give it back through
    // that method.
    auto* attr = new (std::nothrow) TLIBATTR{};
    if (!attr) return E_OUTOFMEMORY;
    attr->guid = desc_->guid;
    attr->lcid = desc_->lcid;
    attr->syskind = SYS_WIN64;
    attr->wMajorVerNum = desc_->wMajorVerNum;
    attr->wMinorVerNum = desc_->wMinorVerNum;
    // The flag for a disk image is added only for a library that LoadTypeLib built, not for one
    // made from a description in the process.
    attr->wLibFlags = desc_->wLibFlags | (FromFile() ? LIBFLAG_FHASDISKIMAGE : 0);
    *ppTLibAttr = attr;
    return S_OK;
  }

  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (ppTComp) *ppTComp = nullptr;
    return E_NOTIMPL;
  }

  HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override {
    const OLECHAR* name = nullptr;
    const OLECHAR* doc = nullptr;
    // -1 asks about the library itself; other negative values and indexes past the last type are
    // refused before any out value is set.
    if (index == -1) {
      name = desc_->name;
      doc = desc_->docString;
    } else if (index >= 0 && static_cast<UINT>(index) < desc_->cTypes) {
      name = desc_->types[index].name;
      doc = desc_->types[index].docString;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    return Documentation(name, doc, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
  }

  // Finds a type, member or parameter name and corrects its case in the buffer.
  HRESULT IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (!szNameBuf || !pfName) return E_INVALIDARG;
    const std::u16string_view wanted = View(szNameBuf);
    const OLECHAR* found = nullptr;
    // Keeps the first match in description order: a type's name, then each function's name
    // followed by its parameters. Later spellings of the same name do not replace it.
    auto check = [&](const OLECHAR* name) {
      if (!found && name && EqualsNoCase(View(name), wanted)) found = name;
    };
    for (UINT i = 0; i < desc_->cTypes; ++i) {
      const TypeLibType& t = desc_->types[i];
      check(t.name);
      for (USHORT f = 0; f < t.cFuncs && t.typekind == TKIND_INTERFACE; ++f) {
        check(t.funcs[f].name);
        for (USHORT p = 0; p < t.funcs[f].cParams; ++p) check(t.funcs[f].params[p].name);
      }
    }
    *pfName = found ? 1 : 0;
    // Equal names differ only in ASCII case, so they have the same length. Copying wanted.size()
    // characters fits the buffer and leaves its terminator alone: "ADD" becomes "Add" if the
    // description spells it so.
    if (found) std::char_traits<char16_t>::copy(szNameBuf, found, wanted.size());
    return S_OK;
  }

  // Types or members by name, one entry per type; *pcFound is the room on
  // entry and the number found on return.
  HRESULT FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                   USHORT* pcFound) override {
    if (!szNameBuf || !ppTInfo || !rgMemId || !pcFound) return E_INVALIDARG;
    const std::u16string_view wanted = View(szNameBuf);
    // Must be read before the result overwrites it. With room 0 the loop does not run, and the
    // call succeeds with 0 found.
    const USHORT room = *pcFound;
    USHORT found = 0;
    for (UINT i = 0; i < desc_->cTypes && found < room; ++i) {
      const TypeLibType& t = desc_->types[i];
      // Stays MEMBERID_NIL when the type's own name matches. In that case the members are not
      // searched, so the caller can tell a type from a member.
      MEMBERID memid = MEMBERID_NIL;
      bool match = EqualsNoCase(View(t.name), wanted);
      for (USHORT f = 0; !match && f < t.cFuncs && t.typekind == TKIND_INTERFACE; ++f) {
        if (EqualsNoCase(View(t.funcs[f].name), wanted)) {
          match = true;
          memid = t.funcs[f].memid;
        }
      }
      if (!match) continue;
      ppTInfo[found] = views_[i].get();
      // One library reference per entry stored, as the caller releases each type info separately.
      AddRef();
      rgMemId[found] = memid;
      ++found;
    }
    *pcFound = found;
    return S_OK;
  }

  void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

 private:
  // Must stay declared before desc_: members are initialised in declaration order, and desc_ takes
  // its address from this copy.
  DescCopy copy_;
  const TypeLibDesc* desc_;
  bool from_file_;
  std::vector<std::unique_ptr<TypeInfoObject>> views_;
  std::vector<std::unique_ptr<TypeInfoObject>> interface_views_;
};

TypeInfoObject::TypeInfoObject(TypeLibObject* lib, UINT index, ViewKind view)
    : lib_(lib), index_(index), view_(view) {}

const TypeLibType& TypeInfoObject::Type() const {
  return lib_->Desc().types[index_];
}

// Returns the first function with this memid. A property's get and put functions may share one, so
// this suits names and documentation; Invoke searches for itself because it must also match the
// kind of call.
const TypeLibFunc* TypeInfoObject::FindFunc(MEMBERID memid) const {
  const TypeLibType& t = Type();
  for (USHORT f = 0; HasFuncs() && f < t.cFuncs; ++f) {
    if (t.funcs[f].memid == memid) return &t.funcs[f];
  }
  return nullptr;
}

ULONG TypeInfoObject::AddRef() {
  return lib_->AddRef();
}
ULONG TypeInfoObject::Release() {
  // This may drop the last reference and destroy the library together with this object, so nothing
  // here may touch a member afterwards.
  return lib_->Release();
}

HRESULT TypeInfoObject::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (!ppTypeAttr) return E_INVALIDARG;
  const TypeLibType& t = Type();
  // Zero-initialised, so counts that do not apply to the view stay 0. ReleaseTypeAttr deletes it,
  // so it must come from new.
  auto* attr = new (std::nothrow) TYPEATTR{};
  if (!attr) return E_OUTOFMEMORY;
  attr->guid = t.guid;
  attr->lcid = lib_->Desc().lcid;
  attr->memidConstructor = MEMBERID_NIL;
  attr->memidDestructor = MEMBERID_NIL;
  attr->cbSizeInstance = kPointer;
  attr->typekind = KindOf(view_);
  attr->cbAlignment = kPointer;
  attr->wTypeFlags = t.wTypeFlags;
  attr->wMajorVerNum = t.wMajorVerNum;
  attr->wMinorVerNum = t.wMinorVerNum;
  attr->tdescAlias.vt = VT_EMPTY;
  switch (view_) {
    case ViewKind::kCoClass:
      attr->cImplTypes = t.cImpls;
      break;
    case ViewKind::kDispatch:
      attr->cFuncs = t.cFuncs;
      // The dispatch view reports only the entries of IUnknown and IDispatch, 7 * 8 = 56 bytes
      // with 8-byte pointers, however many members the interface adds.
      attr->cbSizeVft = static_cast<WORD>(kFirstDispatchSlot * kPointer);
      break;
    case ViewKind::kInterface: {
      attr->cFuncs = t.cFuncs;
      // Starts from the inherited entries, so an interface without members still has a full base
      // table. The highest slot then sets the size, gaps included: a dual interface whose last
      // member is in slot 9 has 10 entries, or 80 bytes.
      USHORT slots = IsDual(t) ? kFirstDispatchSlot : kFirstUnknownSlot;
      for (USHORT f = 0; f < t.cFuncs; ++f) {
        if (t.funcs[f].slot + 1 > slots) slots = static_cast<USHORT>(t.funcs[f].slot + 1);
      }
      attr->cbSizeVft = static_cast<WORD>(slots * kPointer);
      break;
    }
  }
  *ppTypeAttr = attr;
  return S_OK;
}

HRESULT TypeInfoObject::GetTypeComp(ITypeComp** ppTComp) {
  if (ppTComp) *ppTComp = nullptr;
  return E_NOTIMPL;
}

// One block: the FUNCDESC, then its parameters' ELEMDESCs, then the TYPEDESCs
// that their pointers point to; ReleaseFuncDesc frees the block.
HRESULT TypeInfoObject::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
  if (!ppFuncDesc) return E_INVALIDARG;
  *ppFuncDesc = nullptr;
  const TypeLibType& t = Type();
  if (!HasFuncs() || index >= t.cFuncs) return TYPE_E_ELEMENTNOTFOUND;
  const TypeLibFunc& f = t.funcs[index];
  const bool vtable = view_ == ViewKind::kInterface;
  // Only the vtable view passes the result through a trailing pointer. A function with two
  // parameters and a result therefore shows three parameters there and two in the dispatch view.
  const bool retval_param = vtable && f.vtResult != VT_EMPTY;
  const size_t count = f.cParams + (retval_param ? 1 : 0);
  // These checks let the arrays follow each other without padding: each one starts at a multiple
  // of the size before it, which must suit the next type's alignment.
  static_assert(sizeof(FUNCDESC) % alignof(ELEMDESC) == 0);
  static_assert(sizeof(ELEMDESC) % alignof(TYPEDESC) == 0);
  // Reserves a TYPEDESC for every parameter, needed or not, so pointees[i] always belongs to
  // params[i]. One malloc also means one failure check and one free.
  void* block = std::malloc(sizeof(FUNCDESC) + count * (sizeof(ELEMDESC) + sizeof(TYPEDESC)));
  if (!block) return E_OUTOFMEMORY;
  auto* desc = new (block) FUNCDESC{};
  auto* params = reinterpret_cast<ELEMDESC*>(static_cast<char*>(block) + sizeof(FUNCDESC));
  auto* pointees = reinterpret_cast<TYPEDESC*>(params + count);
  for (size_t i = 0; i < count; ++i) {
    new (&params[i]) ELEMDESC{};
    new (&pointees[i]) TYPEDESC{};
  }
  // Describes parameter i as a pointer. lptdesc points into the same block, so it stays valid
  // until ReleaseFuncDesc and must not be freed by itself.
  auto set_pointer = [&](size_t i, VARTYPE to, USHORT flags) {
    pointees[i].vt = to;
    params[i].tdesc.vt = VT_PTR;
    params[i].tdesc.lptdesc = &pointees[i];
    params[i].paramdesc.wParamFlags = flags;
  };
  for (USHORT p = 0; p < f.cParams; ++p) {
    const TypeLibParam& param = f.params[p];
    if (param.vt & VT_BYREF) {
      // The by-reference bit becomes a level of pointer: VT_BYREF | VT_I4 turns into VT_PTR to
      // VT_I4.
      set_pointer(p, param.vt & ~VT_BYREF, param.wParamFlags);
    } else {
      params[p].tdesc.vt = param.vt;
      params[p].paramdesc.wParamFlags = param.wParamFlags;
    }
  }
  if (retval_param) set_pointer(f.cParams, f.vtResult, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);

  desc->memid = f.memid;
  desc->lprgelemdescParam = count ? params : nullptr;
  desc->funckind = vtable ? FUNC_PUREVIRTUAL : FUNC_DISPATCH;
  desc->invkind = f.invkind;
  desc->callconv = CC_STDCALL;
  desc->cParams = static_cast<SHORT>(count);
  // A byte offset, not a slot number. The limit of 4095 in typedesc.h keeps it in a SHORT with
  // 8-byte pointers: 4095 * 8 = 32760, below the maximum of 32767.
  desc->oVft = static_cast<SHORT>(f.slot * kPointer);
  desc->wFuncFlags = f.wFuncFlags;
  if (vtable) {
    desc->elemdescFunc.tdesc.vt = VT_HRESULT;
  } else {
    // VT_EMPTY marks a function without a result in the description; callers see the usual VT_VOID
    // instead.
    desc->elemdescFunc.tdesc.vt = f.vtResult == VT_EMPTY ? VARTYPE{VT_VOID} : f.vtResult;
  }
  *ppFuncDesc = desc;
  return S_OK;
}

HRESULT TypeInfoObject::GetVarDesc(UINT, VARDESC** ppVarDesc) {
  if (ppVarDesc) *ppVarDesc = nullptr;
  return TYPE_E_ELEMENTNOTFOUND;  // no type here has variables
}

HRESULT TypeInfoObject::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (!rgBstrNames || !pcNames) return E_INVALIDARG;
  *pcNames = 0;
  const TypeLibFunc* f = FindFunc(memid);
  if (!f) return TYPE_E_ELEMENTNOTFOUND;
  UINT n = 0;
  // The member's name comes first, then its parameters in declaration order, cut off at cMaxNames.
  // The caller owns the strings, and *pcNames tells how many there are to free.
  if (n < cMaxNames) rgBstrNames[n++] = SysAllocString(f->name);
  for (USHORT p = 0; p < f->cParams && n < cMaxNames; ++p)
    rgBstrNames[n++] = SysAllocString(f->params[p].name);
  *pcNames = n;
  return S_OK;
}

HRESULT TypeInfoObject::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (!pRefType) return E_INVALIDARG;
  const TypeLibType& t = Type();
  // For a coclass, index selects an implemented interface, and the reference leads to that
  // interface's default view.
  if (view_ == ViewKind::kCoClass) {
    if (index >= t.cImpls) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = TypeLibObject::RefOf(t.impls[index].type, false);
    return S_OK;
  }
  // The index is unsigned, so the special value -1 arrives as the largest UINT. Only the dispatch
  // view answers it; the vtable view has no way back through this method.
  if (view_ == ViewKind::kDispatch && index == static_cast<UINT>(-1)) {
    *pRefType = TypeLibObject::RefOf(index_, true);
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;  // the base interfaces are not described
}

HRESULT TypeInfoObject::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (!pImplTypeFlags) return E_INVALIDARG;
  const TypeLibType& t = Type();
  if (view_ != ViewKind::kCoClass || index >= t.cImpls) return TYPE_E_ELEMENTNOTFOUND;
  *pImplTypeFlags = t.impls[index].wImplTypeFlags;
  return S_OK;
}

// The member first, then names of its parameters (their positions).
HRESULT TypeInfoObject::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
  // Every entry is preset, so a name that is not found reads as MEMBERID_NIL even when the call
  // fails.
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
  const TypeLibType& t = Type();
  const TypeLibFunc* func = nullptr;
  for (USHORT f = 0; HasFuncs() && f < t.cFuncs && !func; ++f) {
    if (EqualsNoCase(View(t.funcs[f].name), View(rgszNames[0]))) func = &t.funcs[f];
  }
  // Parameter names have meaning only within a member, so without the member there is nothing more
  // to look up.
  if (!func) return DISP_E_UNKNOWNNAME;
  pMemId[0] = func->memid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < cNames; ++i) {
    // The id of a parameter is its position from 0: for Add(left, right), the names Add and right
    // give Add's memid and 1. The loop ends at the first match, since a position never equals the
    // negative MEMBERID_NIL.
    for (USHORT p = 0; p < func->cParams && pMemId[i] == MEMBERID_NIL; ++p) {
      if (EqualsNoCase(View(func->params[p].name), View(rgszNames[i]))) pMemId[i] = p;
    }
    // The loop goes on after an unknown name, so the call reports the failure while the other
    // entries still hold their ids.
    if (pMemId[i] == MEMBERID_NIL) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// A call with DISPATCH_METHOD | DISPATCH_PROPERTYGET (what late-bound
// callers send for "x = obj.Member(...)") matches a member of either kind.
HRESULT TypeInfoObject::Invoke(void* pvInstance, MEMBERID memid, WORD wFlags,
                               DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                               UINT* puArgErr) {
  if (!HasFuncs()) return TYPE_E_WRONGTYPEKIND;
  if (!pvInstance || !pDispParams) return E_INVALIDARG;
  const TypeLibType& t = Type();
  for (USHORT f = 0; f < t.cFuncs; ++f) {
    const TypeLibFunc& func = t.funcs[f];
    // The INVOKEKIND and DISPATCH_ values share their bits, which separates functions with the
    // same memid: a property put (4) skips the get function (2), as 2 & 4 is 0. The first function
    // that fits is called.
    if (func.memid == memid && (func.invkind & wFlags))
      return InvokeFunction(pvInstance, func, pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT TypeInfoObject::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                         DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
  const OLECHAR* name = nullptr;
  const OLECHAR* doc = nullptr;
  // MEMBERID_NIL asks about the type itself, just as FindName reports a match on a type's name.
  if (memid == MEMBERID_NIL) {
    name = Type().name;
    doc = Type().docString;
  } else if (const TypeLibFunc* f = FindFunc(memid)) {
    name = f->name;
    doc = f->docString;
  } else {
    return TYPE_E_ELEMENTNOTFOUND;
  }
  return Documentation(name, doc, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
}

HRESULT TypeInfoObject::GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) {
  return E_NOTIMPL;
}

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  *ppTInfo = lib_->Resolve(hRefType);
  if (!*ppTInfo) return TYPE_E_ELEMENTNOTFOUND;
  // Counted only after Resolve found something; a failed call leaves a null pointer and no
  // reference to release.
  AddRef();
  return S_OK;
}

HRESULT TypeInfoObject::AddressOfMember(MEMBERID, INVOKEKIND, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOTIMPL;
}

HRESULT TypeInfoObject::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) {
  if (!ppvObj) return E_INVALIDARG;
  *ppvObj = nullptr;
  // Only a coclass has a class id to create from; an interface's GUID names a contract, not an
  // object.
  if (view_ != ViewKind::kCoClass) return TYPE_E_WRONGTYPEKIND;
  return CoCreateInstance(Type().guid, pUnkOuter, CLSCTX_INPROC_SERVER, riid, ppvObj);
}

HRESULT TypeInfoObject::GetMops(MEMBERID, BSTR* pBstrMops) {
  if (pBstrMops) *pBstrMops = nullptr;
  return E_NOTIMPL;
}

// Either out pointer may be null. The index is the type's position in the library, the same for
// both views of a dual interface.
HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (ppTLib) {
    *ppTLib = lib_;
    lib_->AddRef();
  }
  if (pIndex) *pIndex = index_;
  return S_OK;
}

void TypeInfoObject::ReleaseTypeAttr(TYPEATTR* pTypeAttr) {
  delete pTypeAttr;
}
void TypeInfoObject::ReleaseFuncDesc(FUNCDESC* pFuncDesc) {
  // Frees the parameter and pointee arrays too, as they lie in the same malloc block.
  std::free(pFuncDesc);
}
// Nothing to free, as GetVarDesc never hands out a VARDESC.
void TypeInfoObject::ReleaseVarDesc(VARDESC*) {}

}  // namespace
}  // namespace automation

extern "C" {

HRESULT CreateTypeLibFromDesc(const TypeLibDesc* desc, ITypeLib** pptlib) {
  if (!pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  // Validation must come first: the constructor and the type infos follow the counts, indexes and
  // pointers of the description without checking them again.
  if (!automation::ValidDesc(desc)) return TYPE_E_UNSUPFORMAT;
  *pptlib = new (std::nothrow) automation::TypeLibObject(*desc, false);
  return *pptlib ? S_OK : E_OUTOFMEMORY;
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!szFile || !pptlib) return E_INVALIDARG;
  *pptlib = nullptr;
  const std::string path = automation::ToUtf8(szFile);
  void* module = loader::OpenLibrary(path);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  auto get = reinterpret_cast<DllGetTypeLibDescFn>(loader::OwnSymbol(module, kTypeLibDescSymbol));
  // A library without the symbol and one whose function returns null end the same way: the file is
  // closed and reported as not loadable.
  const TypeLibDesc* desc = get ? get() : nullptr;
  if (!desc) {
    dlclose(module);
    return TYPE_E_CANTLOADLIBRARY;
  }
  // The result is kept in a variable because desc points into the module and must not be read
  // after dlclose. The copy has to be made before that for the same reason.
  const bool valid = automation::ValidDesc(desc);
  if (valid) *pptlib = new (std::nothrow) automation::TypeLibObject(*desc, true);
  dlclose(module);  // the library object holds its own copy
  if (!valid) return TYPE_E_UNSUPFORMAT;
  // A null pointer here can only mean that the allocation failed, as an invalid description has
  // already returned.
  return *pptlib ? S_OK : E_OUTOFMEMORY;
}

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
  if (!ptinfo) return E_INVALIDARG;
  // A server's own IDispatch can forward here with its ITypeInfo; the ids returned are those that
  // DispInvoke expects.
  return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                   DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                   UINT* puArgErr) {
  if (!ptinfo) return E_INVALIDARG;
  return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}

}  // extern "C"
