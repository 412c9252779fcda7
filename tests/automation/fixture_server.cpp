// A small in-process server for the runtime's tests: class Gadget with the
// dual interface _Gadget, its type description, a class factory and the
// Dll* entry points, the way a real server is put together.
#include <atomic>
#include <new>
#include <string>

#include "fixture_server.h"
#include "platform/automation/class_registration.h"
#include "platform/automation/registry.h"
#include "platform/automation/typedesc.h"
#include "platform/automation/unknown.h"
#include "platform/loader/loader.h"

namespace {

// Implements one in-process class that can be called directly through the _Gadget vtable or late
// bound through Invoke, which hands the constant tables below to DispInvoke to find and call the
// same methods. The tables therefore have to agree with the method signatures and their order.
// Objects come from a single static factory reached through DllGetClassObject. Two counters, one
// for living objects and one for factory references and locks, decide whether DllCanUnloadNow lets
// the library go. Registration and unregistration share one record and the same type description.
std::atomic<int> live_objects{0};
std::atomic<int> server_locks{0};

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;

constexpr TypeLibParam kSumParams[] = {{u"a", VT_I4, kIn}, {u"b", VT_I4, kIn}};
constexpr TypeLibParam kScaleParams[] = {
    {u"x", VT_R8, kIn}, {u"factor", VT_R4, kIn}, {u"offset", VT_I2, kIn}};
constexpr TypeLibParam kBumpParams[] = {{u"n", VT_BYREF | VT_I4, kInOut}, {u"by", VT_I4, kIn}};
constexpr TypeLibParam kJoinParams[] = {{u"a", VT_BSTR, kIn}, {u"b", VT_BSTR, kIn}};
constexpr TypeLibParam kFailParams[] = {{u"code", VT_I4, kIn}};
constexpr TypeLibParam kIsPositiveParams[] = {{u"v", VT_I4, kIn}};
constexpr TypeLibParam kManyParams[] = {{u"a", VT_I4, kIn},
                                        {u"b", VT_I4, kIn},
                                        {u"c", VT_I4, kIn},
                                        {u"d", VT_I4, kIn},
                                        {u"e", VT_I4, kIn}};
// Integer and floating types alternate, so a call that mixes up the two kinds of argument register
// changes the result of Mixed.
constexpr TypeLibParam kMixedParams[] = {{u"i", VT_I4, kIn},   {u"d", VT_R8, kIn},
                                         {u"b", VT_BOOL, kIn}, {u"f", VT_R4, kIn},
                                         {u"u", VT_UI1, kIn},  {u"t", VT_DATE, kIn}};
constexpr TypeLibParam kLevelParams[] = {{u"value", VT_I4, kIn}};
constexpr TypeLibParam kSwapParams[] = {{u"a", VT_BYREF | VT_I4, kInOut},
                                        {u"b", VT_BYREF | VT_I4, kInOut}};

// The numbers 7 to 19 follow the order of the methods in Gadget, after the seven slots of IUnknown
// and IDispatch. Moving or inserting a method means renumbering here, or late-bound calls reach
// the wrong one. VT_EMPTY marks a member without a result. Level has two rows with one id, told
// apart by the invoke kind.
constexpr TypeLibFunc kGadgetFuncs[] = {
    {kSumId, u"Sum", INVOKE_FUNC, kSumParams, 2, VT_I4, 7, 0, u"a + b"},
    {kScaleId, u"Scale", INVOKE_FUNC, kScaleParams, 3, VT_R8, 8, 0, nullptr},
    {kBumpId, u"Bump", INVOKE_FUNC, kBumpParams, 2, VT_EMPTY, 9, 0, nullptr},
    {kLabelId, u"Label", INVOKE_PROPERTYGET, nullptr, 0, VT_BSTR, 10, 0, u"the label"},
    {kJoinId, u"Join", INVOKE_FUNC, kJoinParams, 2, VT_BSTR, 11, 0, nullptr},
    {kFailId, u"Fail", INVOKE_FUNC, kFailParams, 1, VT_EMPTY, 12, 0, nullptr},
    {kIsPositiveId, u"IsPositive", INVOKE_PROPERTYGET, kIsPositiveParams, 1, VT_BOOL, 13, 0,
     nullptr},
    {kStampId, u"Stamp", INVOKE_PROPERTYGET, nullptr, 0, VT_DATE, 14, 0, nullptr},
    {kManyId, u"Many", INVOKE_FUNC, kManyParams, 5, VT_I4, 15, 0, nullptr},
    {kMixedId, u"Mixed", INVOKE_FUNC, kMixedParams, 6, VT_R8, 16, 0, nullptr},
    {kSwapId, u"Swap", INVOKE_FUNC, kSwapParams, 2, VT_EMPTY, 17, 0, nullptr},
    {kLevelId, u"Level", INVOKE_PROPERTYPUT, kLevelParams, 1, VT_EMPTY, 18, 0, nullptr},
    {kLevelId, u"Level", INVOKE_PROPERTYGET, nullptr, 0, VT_I4, 19, 0, nullptr},
};

constexpr TypeLibImpl kGadgetImpls[] = {{1, IMPLTYPEFLAG_FDEFAULT}};

// The coclass row carries the implemented interfaces and no functions, the interface row the
// reverse. The function count follows the table by sizeof, but the parameter counts above and the
// type count in kGadgetLib are literals to be changed by hand.
constexpr TypeLibType kTypes[] = {
    {TKIND_COCLASS, u"Gadget", CLSID_Gadget, u"A gadget", TYPEFLAG_FCANCREATE, 1, 0, nullptr, 0,
     kGadgetImpls, 1},
    {TKIND_INTERFACE, u"_Gadget", IID__Gadget, nullptr,
     TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION |
         TYPEFLAG_FDISPATCHABLE,
     1, 0, kGadgetFuncs, sizeof kGadgetFuncs / sizeof kGadgetFuncs[0], nullptr, 0},
};

constexpr TypeLibDesc kGadgetLib = {kTypeLibDescFormat,
                                    u"GadgetLib",
                                    LIBID_GadgetLib,
                                    1,
                                    0,
                                    0x0409,
                                    u"Gadgets for tests",
                                    0,
                                    kTypes,
                                    2};

// Built on the first call and shared by all gadgets. The pointer is borrowed: callers that pass it
// on must add a reference, as GetTypeInfo does.
ITypeInfo* GadgetTypeInfo() {
  static ServerTypeInfo info(kGadgetLib, IID__Gadget);
  return info.get();
}

class Gadget final : public automation::Unknown<Gadget, _Gadget, IID_IDispatch, IID__Gadget> {
 public:
  Gadget() { ++live_objects; }
  ~Gadget() { --live_objects; }
  // A default copy would skip the increment but still run the decrement, leaving live_objects too
  // low and letting the library unload under a living object.
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;

  HRESULT GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT i, LCID, ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // GetTypeInfoCount answers 1, so 0 is the one valid index; for others the caller gets the null
    // already stored.
    if (i != 0) return DISP_E_BADINDEX;
    *out = GadgetTypeInfo();
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispGetIDsOfNames(GadgetTypeInfo(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argerr) override {
    // The cast selects the interface whose slots the type description numbers, since DispInvoke
    // calls through the vtable of the pointer it is given.
    return DispInvoke(static_cast<_Gadget*>(this), GadgetTypeInfo(), id, flags, params, result,
                      excep, argerr);
  }

  HRESULT Sum(int32_t a, int32_t b, int32_t* result) override {
    *result = a + b;
    return S_OK;
  }
  HRESULT Scale(double x, float factor, int16_t offset, double* result) override {
    *result = x * factor + offset;
    return S_OK;
  }
  HRESULT Bump(int32_t* n, int32_t by) override {
    *n += by;
    return S_OK;
  }
  // The caller owns the returned string and frees it with SysFreeString; the same holds for Join.
  HRESULT get_Label(BSTR* result) override {
    *result = SysAllocString(u"gadget");
    return S_OK;
  }
  HRESULT Join(BSTR a, BSTR b, BSTR* result) override {
    // A null BSTR counts as an empty string, so joining null and "x" gives "-x". Taking the length
    // from SysStringLen keeps embedded null characters.
    std::u16string text = a ? std::u16string(a, SysStringLen(a)) : u"";
    text += u'-';
    if (b) text.append(b, SysStringLen(b));
    *result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
  }
  // Returns the caller's code unchanged, so a test can produce a failure or a success other than
  // S_OK at will.
  HRESULT Fail(int32_t code) override { return code; }
  HRESULT get_IsPositive(int32_t v, VARIANT_BOOL* result) override {
    *result = v > 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Stamp(DATE* result) override {
    *result = 36526.5;  // 2000-01-01 12:00
    return S_OK;
  }
  HRESULT Many(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t* result) override {
    *result = a + b + c + d + e;
    return S_OK;
  }
  // Each argument lands in its own decimal place, so a swap shows.
  HRESULT Mixed(int32_t i, double d, VARIANT_BOOL b, float f, uint8_t u, DATE t,
                double* result) override {
    *result = i * 1.0 + d * 10 + (b == VARIANT_TRUE ? 100 : 0) + f * 1000 + u * 10000 + t * 100000;
    return S_OK;
  }
  HRESULT Swap(int32_t* a, int32_t* b) override {
    const int32_t t = *a;
    *a = *b;
    *b = t;
    return S_OK;
  }
  HRESULT put_Level(int32_t value) override {
    level_ = value;
    return S_OK;
  }
  HRESULT get_Level(int32_t* result) override {
    *result = level_;
    return S_OK;
  }

 private:
  int32_t level_ = 0;
};

class GadgetFactory final
    : public automation::Unknown<GadgetFactory, IClassFactory, IID_IClassFactory> {
 public:
  // The factory is static; it counts as a lock while referenced.
  ULONG AddRef() override { return static_cast<ULONG>(++server_locks); }
  // Does not delete at zero, because the factory has static storage. The number returned is the
  // whole lock count, LockServer calls included, not just the references.
  ULONG Release() override { return static_cast<ULONG>(--server_locks); }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The nothrow form turns a failed allocation into an HRESULT instead of an exception leaving a
    // COM method.
    auto* g = new (std::nothrow) Gadget;
    if (!g) return E_OUTOFMEMORY;
    // The new object starts with one reference. QueryInterface adds the caller's, and the Release
    // drops the first one; if the interface is refused, that same Release destroys the object and
    // live_objects falls back.
    const HRESULT hr = g->QueryInterface(riid, ppv);
    g->Release();
    return hr;
  }
  // Locks nest: two calls with a nonzero argument need two with zero before the count is back
  // where it was.
  HRESULT LockServer(BOOL lock) override {
    server_locks += lock ? 1 : -1;
    return S_OK;
  }
};

GadgetFactory factory;

// Used for both directions, so unregistering names the same keys that registering wrote.
// ModulePath gets the address of an object inside this library, which identifies this file and not
// the program that loaded it.
automation::ClassRegistration Registration() {
  return {CLSID_Gadget,   "Gadget",    "GadgetLib.Gadget",
          "1.0",          "Apartment", loader::ModulePath(&kGadgetLib),
          LIBID_GadgetLib};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const TypeLibDesc* DllGetTypeLibDesc() {
  return &kGadgetLib;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                 void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_Gadget) return CLASS_E_CLASSNOTAVAILABLE;
  // A successful query goes through the factory's own AddRef, so a class object held by a client
  // also keeps the library loaded.
  return factory.QueryInterface(riid, ppv);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  // After LockServer(1) and the release of the factory, server_locks is still 1 and the answer is
  // S_FALSE, even with no gadget alive.
  return live_objects == 0 && server_locks == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return automation::RegisterServer(Registration(), &kGadgetLib);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return automation::UnregisterServer(Registration(), &kGadgetLib);
}

}  // extern "C"
