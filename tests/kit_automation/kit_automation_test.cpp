// SVCKIT32 through its public face only: the library file's entry points,
// registration and creation by class id and name, the type library read
// from the file, members called by vtable slot number and through IDispatch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/svckit32.h"
#include "platform/automation/oleauto.h"
#include "platform/automation/registry.h"
#include "tests/automation/temp_registry.h"
#include "tests/kit_automation/failing_new.h"
#include "tests/support/variants.h"

namespace {

using testsupport::I4;
using testsupport::NewStr;
using testsupport::R8;
using testsupport::Ref;
using testsupport::RefVariant;

// realpath turns the compiled-in path into an absolute one without symbolic links.
// RegistrationRoundTrip compares this text with what the library wrote into the registry, so both
// sides must name the file in the same resolved form. If realpath fails, the path is returned as
// it was compiled in. The string is copied out of buf before buf goes away.
std::string LibraryPath() {
  char buf[PATH_MAX];
  return realpath(SVCKIT32_PATH, buf) ? buf : SVCKIT32_PATH;
}

// Widens byte by byte with no decoding, so the result is right for ASCII text. A path with UTF-8
// bytes above 0x7F would come out as different characters.
std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Takes ownership: b is freed here and must not be used afterwards. SysStringLen gives the length,
// so text with embedded nulls is kept whole. A null BSTR and an empty one both come back as u"",
// so a test cannot tell them apart through this helper.
std::u16string Take(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : u"";
  SysFreeString(b);
  return s;
}

// The library opened by file name, the way a client without the registry uses it.
class Library {
 public:
  // RTLD_NOW resolves the library's undefined symbols at load, so a missing one fails here and not
  // in the middle of a test. A failed load leaves handle_ null, which the methods below turn into
  // nullptr or E_FAIL.
  Library() : handle_(dlopen(SVCKIT32_PATH, RTLD_NOW)) {}
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  // A copy would hold the same handle and dlclose it a second time.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // nullptr means either that the library did not open or that it has no such symbol. Nothing
  // checks Fn against the real function, so the caller must give the exact signature.
  template <typename Fn>
  Fn Entry(const char* name) const {
    return handle_ ? reinterpret_cast<Fn>(dlsym(handle_, name)) : nullptr;
  }
  // E_FAIL stands for a missing export or a library that did not load. The tests expect other
  // codes, so such a failure shows up as a mismatch and not as a call through null.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) const {
    auto get = Entry<HRESULT (*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    return get ? get(clsid, iid, ppv) : E_FAIL;
  }
  HRESULT CanUnloadNow() const {
    auto can = Entry<HRESULT (*)()>("DllCanUnloadNow");
    return can ? can() : E_FAIL;
  }
  HRESULT Call(const char* name) const {
    auto entry = Entry<HRESULT (*)()>(name);
    return entry ? entry() : E_FAIL;
  }

 private:
  void* handle_;
};

// Slot n of an interface's vtable as a function of the given type.
template <typename Fn>
Fn Slot(void* object, int n) {
  // The first word of the object points to its vtable, an array of function pointers, and n counts
  // from 0. The caller passes the object again as the first argument, because that is where a
  // virtual member expects `this`. Neither n nor Fn is checked: a wrong slot calls another member
  // with the wrong arguments.
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[n]);
}

using GetLong = HRESULT (*)(void*, int32_t*);
using LongToLong = HRESULT (*)(void*, int32_t, int32_t*);
using TwoLongsToLong = HRESULT (*)(void*, int32_t, int32_t, int32_t*);
using EventCall = HRESULT (*)(void*, int32_t, int32_t, int32_t*, int32_t*);
using SetTwo = HRESULT (*)(void*, int32_t, int32_t);
using SetThree = HRESULT (*)(void*, int32_t, int32_t, int32_t);
using SetText = HRESULT (*)(void*, int32_t, int32_t, BSTR);
using GetText = HRESULT (*)(void*, int32_t, int32_t, BSTR*);
using GetTextOne = HRESULT (*)(void*, int32_t, BSTR*);
using GetBool = HRESULT (*)(void*, int32_t, VARIANT_BOOL*);
using SendText = HRESULT (*)(void*, int32_t, BSTR, VARIANT_BOOL*);
using GetDate = HRESULT (*)(void*, int32_t, DATE*);
using TimeoutCall = HRESULT (*)(void*, int32_t, int32_t*, int32_t*);
using HandleOnly = HRESULT (*)(void*, int32_t);

// The member table as the interface documents it.
struct Member {
  // Counted from 0 over the whole vtable. IUnknown takes slots 0 to 2 and IDispatch 3 to 6, so the
  // interface's own members start at 7.
  int slot;
  const char16_t* name;
  INVOKEKIND kind;
  std::vector<std::pair<const char16_t*, VARTYPE>> params;  // VT_BYREF | VT_I4: by reference
  VARTYPE result;                                           // VT_VOID: none
  // In this table the low 16 bits are the slot times 4, and the high half is 0x6003 for methods
  // and 0x6803 for properties. SendData in slot 15 has 15 * 4 = 0x3C, hence 0x6003003C. Clients
  // may have these ids compiled in, so they must stay as they are.
  DISPID id;
};

// The order is part of the expectation: TheTwentyOneMembers compares entry i with function i of
// the type library, so a new entry belongs at its slot position.
const std::vector<Member>& Members() {
  constexpr VARTYPE N = VT_I4;
  // The VT_BYREF bit tells TheTwentyOneMembers to expect a pointer to VT_I4 with both the in and
  // out flags. Without the bit it expects the plain type with the in flag alone.
  constexpr VARTYPE R = VT_BYREF | VT_I4;
  constexpr INVOKEKIND M = INVOKE_FUNC;
  constexpr INVOKEKIND P = INVOKE_PROPERTYGET;
  static const std::vector<Member> members = {
      {7,
       u"StartupService",
       M,
       {{u"SName", VT_BSTR}, {u"SVendor", VT_BSTR}, {u"SVersion", N}, {u"hWnd", N}},
       N,
       0x6003001C},
      {8, u"Add", M, {{u"Socket", N}}, N, 0x60030020},
      {9, u"ProcessIncoming", M, {{u"wp", N}, {u"lp", N}, {u"ClientHandle", R}}, N, 0x60030024},
      {10, u"CloseClient", M, {{u"ClientHandle", N}}, VT_VOID, 0x60030028},
      {11, u"ProcessMessage", M, {{u"wp", N}, {u"lp", N}, {u"ClientHandle", R}}, N, 0x6003002C},
      {12, u"DataReady", P, {{u"ClientHandle", N}}, VT_BOOL, 0x68030030},
      {13, u"ReadData", P, {{u"ClientHandle", N}}, VT_BSTR, 0x68030034},
      {14, u"CloseWhenDoneSending", M, {{u"ClientHandle", N}}, VT_VOID, 0x60030038},
      {15, u"SendData", M, {{u"ClientHandle", N}, {u"Str", VT_BSTR}}, VT_BOOL, 0x6003003C},
      {16, u"CheckTimeouts", M, {{u"Start", N}, {u"Mask", R}}, N, 0x60030040},
      {17, u"SetStatus", M, {{u"ClientHandle", N}, {u"nStatus", N}}, VT_VOID, 0x60030044},
      {18,
       u"SetFlag",
       M,
       {{u"ClientHandle", N}, {u"FlagIndex", N}, {u"nFlag", N}},
       VT_VOID,
       0x60030048},
      {19,
       u"SetTimeout",
       M,
       {{u"ClientHandle", N}, {u"TOIndex", N}, {u"nTime", N}},
       VT_VOID,
       0x6003004C},
      {20,
       u"SetMiscData",
       M,
       {{u"ClientHandle", N}, {u"DataIndex", N}, {u"data", VT_BSTR}},
       VT_VOID,
       0x60030050},
      {21, u"Status", P, {{u"ClientHandle", N}}, N, 0x68030054},
      {22, u"flags", P, {{u"ClientHandle", N}, {u"FlagIndex", N}}, N, 0x68030058},
      {23, u"MiscData", P, {{u"ClientHandle", N}, {u"DataIndex", N}}, VT_BSTR, 0x6803005C},
      {24, u"SocketHandle", P, {{u"ClientHandle", N}}, N, 0x68030060},
      {25, u"ClientCreate", P, {{u"ClientHandle", N}}, VT_DATE, 0x68030064},
      {26, u"ClientCount", P, {}, N, 0x68030068},
      {27, u"IterateClients", P, {{u"Start", N}}, N, 0x6803006C},
  };
  return members;
}

// ---- The library's own entry points.

TEST(KitLibrary, FactoryCreatesClientsAndUnloadFollowsReferences) {
  Library lib;
  // Checked before anything is created, so that each later S_FALSE can be put down to something
  // this test holds. A reference left over from elsewhere in the process would show here.
  ASSERT_EQ(lib.CanUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      lib.GetClassObject(CLSID_Clients, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);  // the factory is held

  _Clients* clients = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID__Clients, reinterpret_cast<void**>(&clients)),
            S_OK);
  // Any non-null outer object asks for aggregation, which the factory must refuse, so the live
  // clients object will do.
  IUnknown* outer = clients;
  // Set to a non-null value so that the nullptr check below proves the failing call cleared the
  // out pointer.
  void* p = &p;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // The object does not support ITypeLib, so creation must fail without leaving a live object
  // behind. One that leaked here would keep the library busy and break the S_OK check after the
  // last Release.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITypeLib, &p), E_NOINTERFACE);
  // Released before the next check, so that S_FALSE there can come from the clients object alone.
  factory->Release();
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);  // an object is alive

  // One object answers for IUnknown, IDispatch and _Clients.
  IUnknown* unknown = nullptr;
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(clients->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  ASSERT_EQ(clients->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // COM tells objects apart by comparing their IUnknown pointers, so this address must not change.
  // KitObject also relies on the three interfaces sharing it, as it keeps the object as a void*
  // and casts it to either base.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(clients));
  EXPECT_EQ(static_cast<void*>(dispatch), static_cast<void*>(clients));
  EXPECT_EQ(clients->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  unknown->Release();
  dispatch->Release();
  // Release returns the references that remain. 0 shows that the two QueryInterface references
  // were given back and that no hidden one is left.
  EXPECT_EQ(clients->Release(), 0u);
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);

  ASSERT_EQ(
      lib.GetClassObject(CLSID_Clients, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  // The lock must outlast the factory it was made through. The factory is released next, so a
  // second one has to be fetched to undo the lock.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);  // locked
  ASSERT_EQ(
      lib.GetClassObject(CLSID_Clients, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  factory->LockServer(0);
  factory->Release();
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);

  // An unlock without a lock cancels out neither a live object nor the
  // caller's own reference to the factory.
  ASSERT_EQ(
      lib.GetClassObject(CLSID_Clients, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  // The lock count is already 0 here. Were it to go to -1, it could cancel the reference of the
  // factory or of the object created next, and the library would report that it can be unloaded
  // while still in use.
  factory->LockServer(0);
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);  // the factory is held
  ASSERT_EQ(factory->CreateInstance(nullptr, IID__Clients, reinterpret_cast<void**>(&clients)),
            S_OK);
  factory->LockServer(0);
  factory->Release();
  EXPECT_EQ(lib.CanUnloadNow(), S_FALSE);  // the object is alive
  clients->Release();
  EXPECT_EQ(lib.CanUnloadNow(), S_OK);

  EXPECT_EQ(lib.GetClassObject(IID__Clients, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(lib.GetClassObject(CLSID_Clients, IID_IDispatch, &p), E_NOINTERFACE);
}

// The library offers its entry points and nothing else: the kit's own
// functions, those from its static libraries too, stay inside it.
TEST(KitLibrary, ExportsOnlyItsEntryPoints) {
  Library lib;
  // Looked up as void* because presence is all that is tested; nothing is called.
  for (const char* entry : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                            "DllUnregisterServer", "DllGetTypeLibDesc"})
    EXPECT_NE(lib.Entry<void*>(entry), nullptr) << entry;
  // Mangled names, as the dynamic symbol table would spell them. The loop above must have found
  // its entries for this one to mean anything: with a library that failed to open, these lookups
  // would give nullptr as well.
  for (const char* inner : {"_ZN3kit10LockServerEb",                   // kit::LockServer(bool)
                            "_ZN7hostapi4HostC1ENS_12LibraryNamesE"})  // hostapi::Host::Host
    EXPECT_EQ(lib.Entry<void*>(inner), nullptr) << inner;
}

TEST(KitLibrary, RegistrationRoundTrip) {
  // Declared before lib, so it is destroyed after the library has been closed.
  TempRegistry registry;
  Library lib;
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);
  const std::string clsid = automation::GuidToString(CLSID_Clients);
  const std::string libid = automation::GuidToString(LIBID_SVCKIT32);
  std::string value;
  // The empty value name reads the key's default value. The path stored there has to equal the
  // resolved one, so that a client started in another directory finds the same file.
  ASSERT_EQ(automation::RegQueryValue("CLSID\\" + clsid + "\\InprocServer32", "", &value), S_OK);
  EXPECT_EQ(value, LibraryPath());
  ASSERT_EQ(
      automation::RegQueryValue("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", &value),
      S_OK);
  EXPECT_EQ(value, "Apartment");
  ASSERT_EQ(automation::RegQueryValue("CLSID\\" + clsid + "\\ProgID", "", &value), S_OK);
  EXPECT_EQ(value, "SVCKIT32.Clients");
  ASSERT_EQ(automation::RegQueryValue("CLSID\\" + clsid + "\\Version", "", &value), S_OK);
  EXPECT_EQ(value, "1.0");
  ASSERT_EQ(automation::RegQueryValue(
                "Interface\\" + automation::GuidToString(IID__Clients) + "\\TypeLib", "", &value),
            S_OK);
  EXPECT_EQ(value, libid);
  std::string typelib_path;
  // The subkeys are the version, 1.0, and the locale in hexadecimal without a prefix: 409 is the
  // 0x0409 that the library's attributes report.
  ASSERT_EQ(automation::RegQueryValue("TypeLib\\" + libid + "\\1.0\\409\\win64", "", &typelib_path),
            S_OK);
  EXPECT_EQ(typelib_path, LibraryPath());

  // COM must be initialized before the CoCreateInstance calls. CoUninitialize at the end balances
  // this, after the created objects have been released.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IDispatch* by_id = nullptr;
  // Unlike lib.GetClassObject, this finds the library file through the keys just written, so it
  // tests that the registration can be used and not merely that it is there.
  ASSERT_EQ(CoCreateInstance(CLSID_Clients, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&by_id)),
            S_OK);
  by_id->Release();
  CLSID by_name{};
  ASSERT_EQ(CLSIDFromProgID(kClientsProgID, &by_name), S_OK);
  EXPECT_EQ(by_name, CLSID_Clients);
  _Clients* clients = nullptr;
  ASSERT_EQ(CoCreateInstance(by_name, nullptr, CLSCTX_INPROC_SERVER, IID__Clients,
                             reinterpret_cast<void**>(&clients)),
            S_OK);
  // Starts at -1 so that the expected 0 must have been written by the member.
  int32_t count = -1;
  EXPECT_EQ(clients->get_ClientCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  clients->Release();

  ITypeLib* tl = nullptr;
  // Loads from the path read back out of the registry, so a registered value that cannot be opened
  // fails here.
  ASSERT_EQ(LoadTypeLib(Wide(typelib_path).c_str(), &tl), S_OK);
  tl->Release();

  ASSERT_EQ(lib.Call("DllUnregisterServer"), S_OK);
  void* p = nullptr;
  // The library is still open through lib, so the failure comes from the removed keys and not from
  // a file that cannot be loaded.
  EXPECT_EQ(CoCreateInstance(CLSID_Clients, nullptr, CLSCTX_INPROC_SERVER, IID__Clients, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromProgID(kClientsProgID, &by_name), CO_E_CLASSSTRING);
  EXPECT_FALSE(automation::RegKeyExists("TypeLib\\" + libid));
  EXPECT_FALSE(automation::RegKeyExists("Interface\\" + automation::GuidToString(IID__Clients)));
  CoUninitialize();
}

// ---- The type library read from the file.

class KitTypeLib : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but still runs TearDown, which is why the pointers
  // start as null and are tested before Release.
  void SetUp() override {
    ASSERT_EQ(LoadTypeLib(Wide(LibraryPath()).c_str(), &lib_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID__Clients, &info_), S_OK);
  }
  void TearDown() override {
    if (info_) info_->Release();
    if (lib_) lib_->Release();
  }
  ITypeLib* lib_ = nullptr;
  ITypeInfo* info_ = nullptr;
};

TEST_F(KitTypeLib, LibraryClassAndInterfaceIdentity) {
  TLIBATTR* attr = nullptr;
  // The attribute block belongs to the library and must go back through ReleaseTLibAttr on the
  // same object. The TYPEATTR and FUNCDESC blocks in the tests below follow the same rule with
  // their type info.
  ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, LIBID_SVCKIT32);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->lcid, 0x0409u);
  lib_->ReleaseTLibAttr(attr);
  BSTR name = nullptr;
  BSTR doc = nullptr;
  // Index -1 asks for the name and help text of the library itself instead of one of its types.
  ASSERT_EQ(lib_->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"SVCKIT32");
  EXPECT_EQ(Take(doc), u"QORN Service Kit for VB32");

  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(CLSID_Clients, &coclass), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_COCLASS);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FCANCREATE);
  EXPECT_EQ(ta->wMajorVerNum, 1);
  EXPECT_EQ(ta->cImplTypes, 1);
  coclass->ReleaseTypeAttr(ta);
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"Clients");
  INT flags = 0;
  ASSERT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  // A reference handle has meaning only for the type info that gave it out, so it is resolved
  // through coclass and later, for the vtable view, through info_.
  HREFTYPE ref = 0;
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* implemented = nullptr;
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, &implemented), S_OK);
  ASSERT_EQ(implemented->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->guid, IID__Clients);
  implemented->ReleaseTypeAttr(ta);
  implemented->Release();
  coclass->Release();

  ASSERT_EQ(info_->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
  EXPECT_EQ(ta->wTypeFlags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                                TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  // Only the interface's own members are counted, not the seven inherited from IUnknown and
  // IDispatch. Function 0 is therefore slot 7.
  EXPECT_EQ(ta->cFuncs, 21);
  EXPECT_EQ(ta->wMajorVerNum, 1);
  info_->ReleaseTypeAttr(ta);
  ASSERT_EQ(info_->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Take(name), u"_Clients");

  // Index -1 is the special request by which the dispatch view of a dual interface gives its
  // vtable view.
  ASSERT_EQ(info_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(info_->GetRefTypeInfo(ref, &vtable), S_OK);
  ASSERT_EQ(vtable->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  // 3 slots of IUnknown, 4 of IDispatch and 21 of its own make 28, which is 224 bytes with 8-byte
  // pointers.
  EXPECT_EQ(ta->cbSizeVft, 28 * sizeof(void*));
  vtable->ReleaseTypeAttr(ta);
  vtable->Release();
}

TEST_F(KitTypeLib, TheTwentyOneMembers) {
  const std::vector<Member>& members = Members();
  ASSERT_EQ(members.size(), 21u);
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // Adds the member's name to failures inside the loop. Copying char16_t to char keeps the text
    // because the names are ASCII.
    SCOPED_TRACE(std::string(m.name, m.name + std::char_traits<char16_t>::length(m.name)));
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info_->GetFuncDesc(static_cast<UINT>(i), &fd), S_OK);
    EXPECT_EQ(fd->memid, m.id);
    EXPECT_EQ(fd->invkind, m.kind);
    // oVft is a byte offset, not an index: with 8-byte pointers, slot 26 must give 208.
    EXPECT_EQ(fd->oVft, m.slot * static_cast<int>(sizeof(void*)));
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, m.result);
    ASSERT_EQ(fd->cParams, static_cast<SHORT>(m.params.size()));
    for (size_t p = 0; p < m.params.size(); ++p) {
      const ELEMDESC& e = fd->lprgelemdescParam[p];
      if (m.params[p].second & VT_BYREF) {
        // By-reference parameters are described as a pointer with the real type one level below,
        // not as VT_BYREF | VT_I4, the form a VARIANT uses.
        EXPECT_EQ(e.tdesc.vt, VT_PTR);
        EXPECT_EQ(e.tdesc.lptdesc->vt, VT_I4);
        EXPECT_EQ(e.paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
      } else {
        EXPECT_EQ(e.tdesc.vt, m.params[p].second);
        EXPECT_EQ(e.paramdesc.wParamFlags, PARAMFLAG_FIN);
      }
    }
    info_->ReleaseFuncDesc(fd);

    // GetNames returns the member's name first and then its parameters in order. StartupService
    // needs the most, one name and four parameters, so eight entries are enough.
    BSTR names[8] = {};
    UINT count = 0;
    ASSERT_EQ(info_->GetNames(m.id, names, 8, &count), S_OK);
    // Must stop the test on a mismatch, because the loop below reads names[p + 1] on the strength
    // of this count.
    ASSERT_EQ(count, m.params.size() + 1);
    EXPECT_EQ(Take(names[0]), m.name);
    for (size_t p = 0; p < m.params.size(); ++p) EXPECT_EQ(Take(names[p + 1]), m.params[p].first);

    LPOLESTR name = const_cast<LPOLESTR>(m.name);
    DISPID id = 0;
    ASSERT_EQ(info_->GetIDsOfNames(&name, 1, &id), S_OK);
    EXPECT_EQ(id, m.id);
  }
}

// ---- Members by vtable slot and through IDispatch on a fresh object.

class KitObject : public ::testing::Test {
 protected:
  // The object comes straight from the exported entry point, so these tests need neither
  // registration nor CoInitialize. The factory can go at once, as the object keeps the library in
  // use by itself.
  void SetUp() override {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        lib_.GetClassObject(CLSID_Clients, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID__Clients, &object_), S_OK);
    factory->Release();
  }
  // Runs before the destructor of lib_ closes the library. The order matters because the code of
  // Release lives in that library.
  void TearDown() override {
    if (object_) static_cast<IUnknown*>(object_)->Release();
  }

  // v starts at 99, a value no caller expects, so a member that returns S_OK without writing its
  // result is noticed. The overload below does the same for members with one input.
  int32_t Long(int slot) {
    int32_t v = 99;
    EXPECT_EQ(Slot<GetLong>(object_, slot)(object_, &v), S_OK);
    return v;
  }
  int32_t Long(int slot, int32_t a) {
    int32_t v = 99;
    EXPECT_EQ(Slot<LongToLong>(object_, slot)(object_, a, &v), S_OK);
    return v;
  }

  IDispatch* Dispatch() { return static_cast<IDispatch*>(object_); }

  // Arguments are given in declaration order and belong to this call, which clears them: a
  // by-value text must not be used again. The default flags allow a method or a property read.
  // Tests that check the kind of call pass one flag alone.
  HRESULT Invoke(DISPID id, std::vector<VARIANT> args, VARIANT* result,
                 WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
    // IDispatch takes arguments last first. SetFlag(1, "x", 3) goes out as 3, "x", 1, and the
    // index in arg_err_ counts in that reversed order too.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                         static_cast<UINT>(reversed.size()), 0};
    // Sets the result to empty without freeing what it held. A text from an earlier call must
    // therefore have been taken by the test before r is used again.
    VariantInit(result);
    // 99 is no valid index for these calls, so a test can see whether Invoke reported the failing
    // argument.
    arg_err_ = 99;
    const HRESULT hr =
        Dispatch()->Invoke(id, IID_NULL, 0x0409, flags, &params, result, nullptr, &arg_err_);
    // For a by-reference argument this clears the VARIANT alone; the variable it points to keeps
    // the value the member wrote.
    for (VARIANT& v : reversed) VariantClear(&v);  // by-value texts belong to the test
    return hr;
  }

  static VARIANT Str(const char16_t* s) { return testsupport::NewStr(s); }

  Library lib_;
  void* object_ = nullptr;
  UINT arg_err_ = 0;
};

TEST_F(KitObject, FreshObjectThroughSlots) {
  EXPECT_EQ(Long(26), 0);       // ClientCount
  EXPECT_EQ(Long(24, 2), -1);   // SocketHandle(2): outside the table
  EXPECT_EQ(Long(24, 1), 0);    // record 1 exists, zero
  EXPECT_EQ(Long(27, 0), -1);   // IterateClients(0)
  EXPECT_EQ(Long(21, -1), -1);  // Status(-1)
  // Starts at 1 so that 0.0 must have been written. Handle 0 is answered with a zero date and
  // S_OK, not with an error.
  DATE created = 1;
  ASSERT_EQ(Slot<GetDate>(object_, 25)(object_, 0, &created), S_OK);
  EXPECT_EQ(created, 0.0);
  // A null result pointer is the caller's error and gives E_POINTER, whereas a handle outside the
  // table gives S_OK with -1 as the result.
  EXPECT_EQ(Slot<GetLong>(object_, 26)(object_, nullptr), E_POINTER);
}

TEST_F(KitObject, ClientTableThroughSlots) {
  EXPECT_EQ(Long(8, 77), 1);  // Add
  // The socket number is not judged: -1 gets handle 2 and counts as a client like 77 did.
  EXPECT_EQ(Long(8, -1), 2);
  EXPECT_EQ(Long(26), 2);
  EXPECT_EQ(Long(24, 1), 77);
  // The argument is the handle to go on from: 0 gives the first client, 1, and 1 gives the next,
  // 2.
  EXPECT_EQ(Long(27, 0), 1);
  EXPECT_EQ(Long(27, 1), 2);

  ASSERT_EQ(Slot<SetTwo>(object_, 17)(object_, 1, 3), S_OK);  // SetStatus
  EXPECT_EQ(Long(21, 1), 3);
  ASSERT_EQ(Slot<SetThree>(object_, 18)(object_, 2, 5, 7), S_OK);  // SetFlag
  int32_t flag = 0;
  ASSERT_EQ(Slot<TwoLongsToLong>(object_, 22)(object_, 2, 5, &flag), S_OK);
  EXPECT_EQ(flag, 7);
  // Flag index 21 is out of range and reads as -1 with S_OK, the same preset that a bad handle
  // gives.
  ASSERT_EQ(Slot<TwoLongsToLong>(object_, 22)(object_, 2, 21, &flag), S_OK);
  EXPECT_EQ(flag, -1);

  // The euro sign, U+20AC, does not fit in one byte, so a conversion that merely cut off the upper
  // half of the code units would be caught in the round trip.
  BSTR text = SysAllocString(u"caf\u00e9 \u20ac");
  ASSERT_EQ(Slot<SetText>(object_, 20)(object_, 1, 1, text), S_OK);  // SetMiscData
  // Freed before the text is read back, so the client record must hold a copy of its own.
  SysFreeString(text);
  BSTR back = nullptr;
  ASSERT_EQ(Slot<GetText>(object_, 23)(object_, 1, 1, &back), S_OK);
  EXPECT_EQ(Take(back), u"caf\u00e9 \u20ac");
  // Index 0 was not written, so an empty text shows that the entries of one client are separate.
  ASSERT_EQ(Slot<GetText>(object_, 23)(object_, 1, 0, &back), S_OK);
  EXPECT_EQ(Take(back), u"");

  VARIANT_BOOL ready = VARIANT_TRUE;
  ASSERT_EQ(Slot<GetBool>(object_, 12)(object_, 1, &ready), S_OK);  // DataReady
  EXPECT_EQ(ready, VARIANT_FALSE);
  ASSERT_EQ(Slot<GetTextOne>(object_, 13)(object_, 1, &back), S_OK);  // ReadData
  EXPECT_EQ(Take(back), u"");

  DATE created = 0;
  ASSERT_EQ(Slot<GetDate>(object_, 25)(object_, 1, &created), S_OK);
  // A DATE counts days from the end of 1899, so the 0 that created started with would fail here.
  EXPECT_GT(created, 45000.0);  // some day after 2023

  // CheckTimeouts: a new client's timers were never set, so all 20 are due.
  int32_t mask = 0;
  int32_t due = 0;
  ASSERT_EQ(Slot<TimeoutCall>(object_, 16)(object_, 0, &mask, &due), S_OK);
  EXPECT_EQ(due, 1);
  // 0x3FFFFC has bits 2 to 21 set, twenty bits in all; bits 0 and 1 stay clear.
  EXPECT_EQ(mask, 0x3FFFFC);

  // ProcessMessage with FD_CLOSE for client 1's socket names it by reference.
  int32_t handle = 0;
  int32_t bits = 0;
  // The first argument carries the socket number and the second the event. 77 was added first, so
  // the handle written back is 1.
  ASSERT_EQ(Slot<EventCall>(object_, 11)(object_, 77, 32, &handle, &bits), S_OK);
  EXPECT_EQ(bits, 4);
  EXPECT_EQ(handle, 1);
  // ProcessIncoming without a service leaves the handle alone.
  handle = 123;
  // 123 is a marker. Without a service the by-reference argument must stay as it was, unlike
  // ProcessMessage, which writes -1 for a socket that belongs to no client.
  ASSERT_EQ(Slot<EventCall>(object_, 9)(object_, 5, 8, &handle, &bits), S_OK);
  EXPECT_EQ(bits, 0);
  EXPECT_EQ(handle, 123);
  EXPECT_EQ(Slot<EventCall>(object_, 9)(object_, 5, 8, nullptr, &bits), E_POINTER);

  ASSERT_EQ(Slot<HandleOnly>(object_, 10)(object_, 1), S_OK);  // CloseClient
  // Closing client 1 takes it out of the count and the iteration but moves nobody: client 2 keeps
  // handle 2, and IterateClients(0) now goes straight to it.
  EXPECT_EQ(Long(26), 1);
  EXPECT_EQ(Long(27, 0), 2);
  EXPECT_EQ(Long(24, 1), 77);  // a freed record keeps its socket number
}

// A text argument that cannot be converted fails the member like any other
// failure inside it: the preset result, S_OK, nothing stored.
TEST_F(KitObject, OutOfMemoryInAConversionGivesThePreset) {
  ASSERT_EQ(Long(8, 77), 1);  // Add: client 1, its send path not yet open
  // At 41 characters the text is beyond what the usual std::string implementations keep in place,
  // so converting it must allocate. It is created before the flag is raised, so that it cannot use
  // up the one failure.
  BSTR text = SysAllocString(u"longer than any short-string buffer holds");
  VARIANT_BOOL queued = VARIANT_TRUE;
  // Raised directly before the call: the flag serves a single allocation, and one made by the test
  // in between would take it.
  fail_next_allocation = true;
  EXPECT_EQ(Slot<SendText>(object_, 15)(object_, 1, text, &queued), S_OK);  // SendData
  // Lowered by hand in case the member did not allocate. Otherwise the failure would hit the next
  // allocation of the test itself.
  fail_next_allocation = false;
  EXPECT_EQ(queued, VARIANT_FALSE);
  // Success with the same arguments shows that the earlier FALSE came from the failed allocation,
  // and that the object is still usable after it.
  ASSERT_EQ(Slot<SendText>(object_, 15)(object_, 1, text, &queued), S_OK);
  EXPECT_EQ(queued, VARIANT_TRUE);  // the same call with memory to spare

  fail_next_allocation = true;
  EXPECT_EQ(Slot<SetText>(object_, 20)(object_, 1, 1, text), S_OK);  // SetMiscData
  fail_next_allocation = false;
  BSTR stored = nullptr;
  ASSERT_EQ(Slot<GetText>(object_, 23)(object_, 1, 1, &stored), S_OK);
  EXPECT_EQ(Take(stored), u"");
  SysFreeString(text);
}

TEST_F(KitObject, DispatchNamesIgnoreCase) {
  UINT count = 0;
  ASSERT_EQ(Dispatch()->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(Dispatch()->GetTypeInfo(0, 0x0409, &info), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->guid, IID__Clients);
  info->ReleaseTypeAttr(ta);
  info->Release();
  // One type info is offered, so index 0 is the last valid one.
  EXPECT_EQ(Dispatch()->GetTypeInfo(1, 0x0409, &info), DISP_E_BADINDEX);

  const char16_t* names[] = {u"socketHANDLE"};
  DISPID id = 0;
  ASSERT_EQ(Dispatch()->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(names), 1, 0x0409, &id),
            S_OK);
  EXPECT_EQ(id, 0x68030060);
  // The first name is the member and the next ones are its parameters, whose ids are their
  // positions from 0. FlagIndex follows ClientHandle, so its id is 1.
  const char16_t* with_param[] = {u"FLAGS", u"flagindex"};
  DISPID ids[2] = {};
  ASSERT_EQ(Dispatch()->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(with_param), 2, 0x0409, ids),
            S_OK);
  EXPECT_EQ(ids[0], 0x68030058);
  EXPECT_EQ(ids[1], 1);
  const char16_t* unknown[] = {u"NoSuchMember"};
  EXPECT_EQ(Dispatch()->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(unknown), 1, 0x0409, &id),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // The reserved interface id must be IID_NULL. The same name was accepted with it above, so the
  // refusal comes from the id.
  EXPECT_EQ(Dispatch()->GetIDsOfNames(IID__Clients, const_cast<LPOLESTR*>(names), 1, 0, &id),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(KitObject, InvokeByMemberId) {
  VARIANT r;
  ASSERT_EQ(Invoke(0x68030060, {I4(2)}, &r, DISPATCH_PROPERTYGET), S_OK);  // SocketHandle(2)
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, -1);
  ASSERT_EQ(Invoke(0x68030068, {}, &r), S_OK);  // ClientCount
  EXPECT_EQ(r.lVal, 0);
  // StartupService takes every integer register a call has; with no window
  // the host refuses.
  ASSERT_EQ(Invoke(0x6003001C, {Str(u"Svc"), Str(u"Vendor"), I4(1), I4(0)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, -1);

  // Invoke converts a text that reads as a number to the declared I4: "77" becomes socket 77, as
  // the SocketHandle call below confirms.
  ASSERT_EQ(Invoke(0x60030020, {Str(u"77")}, &r), S_OK);  // Add("77"): text for a number
  EXPECT_EQ(r.lVal, 1);
  ASSERT_EQ(Invoke(0x68030060, {Str(u"1")}, &r), S_OK);
  EXPECT_EQ(r.lVal, 77);

  int32_t handle = 0;
  ASSERT_EQ(Invoke(0x6003002C, {I4(77), I4(32), Ref(&handle)}, &r), S_OK);  // ProcessMessage
  EXPECT_EQ(r.lVal, 4);
  EXPECT_EQ(handle, 1);
  // No client has socket 78, so the result is 0 and the 1 left in handle by the call before is
  // overwritten with -1.
  ASSERT_EQ(Invoke(0x6003002C, {I4(78), I4(32), Ref(&handle)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(handle, -1);

  int32_t mask = 0;
  ASSERT_EQ(Invoke(0x60030040, {I4(0), Ref(&mask)}, &r), S_OK);  // CheckTimeouts
  EXPECT_EQ(r.lVal, 1);
  EXPECT_EQ(mask, 0x3FFFFC);

  ASSERT_EQ(Invoke(0x60030050, {I4(1), I4(2), Str(u"kept")}, &r), S_OK);  // SetMiscData
  // A member without a result leaves the VARIANT empty.
  EXPECT_EQ(r.vt, VT_EMPTY);
  ASSERT_EQ(Invoke(0x6803005C, {I4(1), I4(2)}, &r), S_OK);  // MiscData
  EXPECT_EQ(r.vt, VT_BSTR);
  // Take frees the text that r still points to. That does no harm, because the next Invoke resets
  // r without clearing it.
  EXPECT_EQ(Take(r.bstrVal), u"kept");
  ASSERT_EQ(Invoke(0x68030030, {I4(1)}, &r), S_OK);  // DataReady
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_FALSE);
  ASSERT_EQ(Invoke(0x68030064, {I4(1)}, &r), S_OK);  // ClientCreate
  EXPECT_EQ(r.vt, VT_DATE);
  EXPECT_GT(r.date, 45000.0);
}

TEST_F(KitObject, BadDispatchCalls) {
  VARIANT r;
  EXPECT_EQ(Invoke(0x68030060, {}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Invoke(0x68030068, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Invoke(0x68030060, {Str(u"abc")}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 0u);
  EXPECT_EQ(Invoke(0x60030048, {I4(1), Str(u"x"), I4(3)}, &r), DISP_E_TYPEMISMATCH);  // SetFlag
  // The index is the same from both ends here: "x" is the middle one of three arguments.
  EXPECT_EQ(arg_err_, 1u);
  // A by-reference argument needs exactly the declared type. The member writes an int32_t through
  // the pointer, which would run past this two-byte variable.
  int16_t small = 0;
  VARIANT wrong_ref;
  VariantInit(&wrong_ref);
  wrong_ref.vt = VT_BYREF | VT_I2;
  wrong_ref.piVal = &small;
  EXPECT_EQ(Invoke(0x60030040, {I4(0), wrong_ref}, &r), DISP_E_TYPEMISMATCH);
  // Mask is the last parameter and so the first in the reversed array, hence index 0.
  EXPECT_EQ(arg_err_, 0u);
  EXPECT_EQ(Invoke(0x12345, {}, &r), DISP_E_MEMBERNOTFOUND);
  // The kind of call must fit the member: ClientCount is a property and refuses a plain method
  // call, and Add, in the next check, refuses a property read.
  EXPECT_EQ(Invoke(0x68030068, {}, &r, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Invoke(0x60030020, {I4(1)}, &r, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(Dispatch()->Invoke(0x68030068, IID__Clients, 0, DISPATCH_PROPERTYGET, &none, &r,
                               nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

}  // namespace
