// The type library of a server loaded from its file: the library's
// attributes, the coclass leading to the dispatch and vtable views, function
// descriptions, names and documentation, ids of names, and the files that
// carry no description or a malformed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_fixture.h"

namespace {

using server_fixture::FixtureLoaded;
using server_fixture::FixturePath;
using server_fixture::RealPath;
using server_fixture::ServerTest;
using server_fixture::Text;

// Loads the fixture server's type library and reads it through ITypeLib and ITypeInfo as a client
// would. SetUp first lets ServerTest initialise COM and register the server, then fetches the
// library and the dispatch view of IID__Gadget that the tests share. Func finds function
// descriptions by member id and notes them in held_, so tests can use them without releasing them.
// TearDown undoes this in order: descriptions, type info, library, and COM last.
class TypeLibTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(LoadTypeLib(FixturePath().c_str(), &lib_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID__Gadget, &dispatch_), S_OK);
  }
  void TearDown() override {
    for (const Held& h : held_) h.info->ReleaseFuncDesc(h.fd);
    // These may be null, because gtest runs TearDown even after a failed assertion in SetUp.
    if (dispatch_) dispatch_->Release();
    if (lib_) lib_->Release();
    ServerTest::TearDown();
  }

  // Searches by index, releasing each description that does not match. The match stays valid until
  // TearDown, so callers must not release it; null means that no function has the id.
  const FUNCDESC* Func(ITypeInfo* info, MEMBERID memid) {
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    // Copied out because attr is released before the loop runs.
    const WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
      FUNCDESC* fd = nullptr;
      info->GetFuncDesc(i, &fd);
      if (fd->memid == memid) {
        held_.push_back({info, fd});
        return fd;
      }
      info->ReleaseFuncDesc(fd);
    }
    return nullptr;
  }

  ITypeLib* lib_ = nullptr;
  ITypeInfo* dispatch_ = nullptr;
  // Takes no reference on info. The vtable view is released by its own test before TearDown uses
  // it here, so this relies on type infos living as long as their library.
  struct Held {
    ITypeInfo* info;
    FUNCDESC* fd;
  };
  std::vector<Held> held_;  // released in TearDown, while the library lives
};

TEST_F(TypeLibTest, LibraryAttributes) {
  // The library keeps its own copy of the description, not the file.
  EXPECT_FALSE(FixtureLoaded());
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, LIBID_GadgetLib);
  EXPECT_EQ(attr->lcid, 0x0409u);
  EXPECT_EQ(attr->syskind, SYS_WIN64);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_TRUE(attr->wLibFlags & LIBFLAG_FHASDISKIMAGE);
  lib_->ReleaseTLibAttr(attr);

  BSTR name = nullptr;
  BSTR doc = nullptr;
  // Index -1 stands for the library itself, and null pointers skip the outputs that are not
  // wanted.
  ASSERT_EQ(lib_->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), u"GadgetLib");
  EXPECT_EQ(Text(doc), u"Gadgets for tests");
  SysFreeString(name);
  SysFreeString(doc);
  // Valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(lib_->GetDocumentation(2, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  // The vtable view is not counted as a type; it is reached through the dispatch view.
  ASSERT_EQ(lib_->GetTypeInfoCount(), 2u);
  TYPEKIND kind{};
  ASSERT_EQ(lib_->GetTypeInfoType(0, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_COCLASS);
  ASSERT_EQ(lib_->GetTypeInfoType(1, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_DISPATCH);
  ITypeInfo* none = nullptr;
  EXPECT_EQ(lib_->GetTypeInfo(2, &none), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(lib_->GetTypeInfoOfGuid(IID_IDispatch, &none), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(TypeLibTest, CoClassLeadsToTheDispatchViewAndOnToTheVtableView) {
  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(CLSID_Gadget, &coclass), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->cImplTypes, 1);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  coclass->ReleaseTypeAttr(attr);
  INT flags = 0;
  ASSERT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  EXPECT_EQ(coclass->GetImplTypeFlags(1, &flags), TYPE_E_ELEMENTNOTFOUND);

  HREFTYPE ref = 0;
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* dispatch = nullptr;
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, &dispatch), S_OK);
  ASSERT_EQ(dispatch->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID__Gadget);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->cFuncs, 13);
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                                  TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
  dispatch->ReleaseTypeAttr(attr);

  // Index -1 asks the dispatch view of a dual interface for its vtable partner.
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(dispatch->GetRefTypeInfo(ref, &vtable), S_OK);
  ASSERT_EQ(vtable->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->cFuncs, 13);
  // The 7 slots of IDispatch and the 13 functions make 20, or 160 bytes with 8-byte pointers.
  EXPECT_EQ(attr->cbSizeVft, 20 * sizeof(void*));
  vtable->ReleaseTypeAttr(attr);
  // The link goes one way: the vtable view has no partner at -1.
  EXPECT_EQ(vtable->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), TYPE_E_ELEMENTNOTFOUND);

  ITypeLib* container = nullptr;
  // Starts at a value that is no valid index, so the check shows that the call wrote it.
  UINT index = 99;
  ASSERT_EQ(vtable->GetContainingTypeLib(&container, &index), S_OK);
  EXPECT_EQ(container, lib_);
  // The vtable view reports the index of the dispatch type it belongs to.
  EXPECT_EQ(index, 1u);
  container->Release();

  IUnknown* obj = nullptr;
  ASSERT_EQ(coclass->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
  obj->Release();
  // An interface cannot be instantiated, so the same call that worked on the coclass is refused.
  EXPECT_EQ(dispatch->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)),
            TYPE_E_WRONGTYPEKIND);

  vtable->Release();
  dispatch->Release();
  coclass->Release();
}

TEST_F(TypeLibTest, FunctionDescriptionsInBothViews) {
  const FUNCDESC* bump = Func(dispatch_, kBumpId);
  ASSERT_NE(bump, nullptr);
  EXPECT_EQ(bump->funckind, FUNC_DISPATCH);
  EXPECT_EQ(bump->invkind, INVOKE_FUNC);
  EXPECT_EQ(bump->cParams, 2);
  // oVft is a byte offset: slot 9 times 8 bytes is 72, the third function after IDispatch's seven
  // slots.
  EXPECT_EQ(bump->oVft, 9 * static_cast<SHORT>(sizeof(void*)));
  // The dispatch view leaves out the HRESULT, so a function without a result shows VT_VOID.
  EXPECT_EQ(bump->elemdescFunc.tdesc.vt, VT_VOID);
  // A by-reference argument is a pointer type whose target type is found through lptdesc.
  EXPECT_EQ(bump->lprgelemdescParam[0].tdesc.vt, VT_PTR);
  EXPECT_EQ(bump->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_I4);
  EXPECT_EQ(bump->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
  EXPECT_EQ(bump->lprgelemdescParam[1].tdesc.vt, VT_I4);
  EXPECT_EQ(bump->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN);

  const FUNCDESC* label = Func(dispatch_, kLabelId);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->invkind, INVOKE_PROPERTYGET);
  // The result of a property read is the return type in this view, so no parameter remains.
  EXPECT_EQ(label->cParams, 0);
  EXPECT_EQ(label->elemdescFunc.tdesc.vt, VT_BSTR);

  HREFTYPE ref = 0;
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(dispatch_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ASSERT_EQ(dispatch_->GetRefTypeInfo(ref, &vtable), S_OK);
  const FUNCDESC* sum = Func(vtable, kSumId);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->funckind, FUNC_PUREVIRTUAL);
  // The vtable view shows the real signature: two inputs and a pointer for the result, with
  // HRESULT as the return type.
  EXPECT_EQ(sum->cParams, 3);
  EXPECT_EQ(sum->elemdescFunc.tdesc.vt, VT_HRESULT);
  EXPECT_EQ(sum->lprgelemdescParam[2].tdesc.vt, VT_PTR);
  EXPECT_EQ(sum->lprgelemdescParam[2].tdesc.lptdesc->vt, VT_I4);
  EXPECT_EQ(sum->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  EXPECT_EQ(sum->oVft, 7 * static_cast<SHORT>(sizeof(void*)));
  vtable->Release();

  FUNCDESC* fd = nullptr;
  // Indexes run from 0 to 12, so 13 is one past the last function.
  EXPECT_EQ(dispatch_->GetFuncDesc(13, &fd), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(TypeLibTest, NamesAndDocumentation) {
  BSTR names[5] = {};
  UINT count = 0;
  // The member's own name comes first and its parameters follow in order, which makes 4 names for
  // 3 parameters.
  ASSERT_EQ(dispatch_->GetNames(kScaleId, names, 5, &count), S_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(Text(names[0]), u"Scale");
  EXPECT_EQ(Text(names[1]), u"x");
  EXPECT_EQ(Text(names[2]), u"factor");
  EXPECT_EQ(Text(names[3]), u"offset");
  for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
  // A short array is no error: the call fills what fits, and count gives the number of strings to
  // free.
  ASSERT_EQ(dispatch_->GetNames(kScaleId, names, 2, &count), S_OK);
  EXPECT_EQ(count, 2u);
  for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
  EXPECT_EQ(dispatch_->GetNames(0x1234, names, 5, &count), TYPE_E_ELEMENTNOTFOUND);

  BSTR name = nullptr;
  BSTR doc = nullptr;
  ASSERT_EQ(dispatch_->GetDocumentation(kSumId, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), u"Sum");
  EXPECT_EQ(Text(doc), u"a + b");
  SysFreeString(name);
  SysFreeString(doc);
  // MEMBERID_NIL asks about the type itself and not one of its members.
  ASSERT_EQ(dispatch_->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), u"_Gadget");
  SysFreeString(name);

  // A writable array is needed because IsName corrects the spelling in place to the library's own
  // case.
  char16_t buf[] = u"isPOSITIVE";
  BOOL found = 0;
  ASSERT_EQ(lib_->IsName(buf, 0, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(std::u16string(buf), u"IsPositive");
  char16_t missing[] = u"Nothing";
  // A name that is not there is still S_OK; the answer is in found.
  ASSERT_EQ(lib_->IsName(missing, 0, &found), S_OK);
  EXPECT_FALSE(found);

  char16_t join[] = u"join";
  ITypeInfo* infos[2] = {};
  MEMBERID ids[2] = {};
  // Goes in as the room in the arrays and comes back as the number of matches.
  USHORT n = 2;
  ASSERT_EQ(lib_->FindName(join, 0, infos, ids, &n), S_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ids[0], kJoinId);
  // The match is the same object as dispatch_, but it comes with its own reference, which the test
  // releases.
  EXPECT_EQ(infos[0], dispatch_);
  infos[0]->Release();
}

TEST_F(TypeLibTest, IdsOfNamesIgnoreCase) {
  // The first name is the member and the others are its parameters, whose ids are their positions.
  // For Sum(a, b), b gives 1 and a gives 0, whatever the order of asking.
  const char16_t* member[] = {u"sUM", u"B", u"a"};
  DISPID ids[3] = {};
  ASSERT_EQ(DispGetIDsOfNames(dispatch_, const_cast<LPOLESTR*>(member), 3, ids), S_OK);
  EXPECT_EQ(ids[0], kSumId);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);

  const char16_t* unknown[] = {u"Summ"};
  // Set to another value first, to show that a failed lookup overwrites it.
  ids[0] = 7;
  EXPECT_EQ(DispGetIDsOfNames(dispatch_, const_cast<LPOLESTR*>(unknown), 1, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);

  // One unknown parameter fails the call, but the remaining names are still resolved: b gets 1
  // although c before it is unknown.
  const char16_t* bad_param[] = {u"Sum", u"c", u"b"};
  EXPECT_EQ(DispGetIDsOfNames(dispatch_, const_cast<LPOLESTR*>(bad_param), 3, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], kSumId);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(ids[2], 1);
}

TEST_F(TypeLibTest, LoadFailures) {
  ITypeLib* lib = nullptr;
  EXPECT_EQ(LoadTypeLib(u"/nonexistent/lib.so", &lib), TYPE_E_CANTLOADLIBRARY);
  const std::string ole = RealPath(OLEAUT32_PATH);
  // Widens byte by byte, which is right for ASCII paths.
  const std::u16string wide(ole.begin(), ole.end());
  EXPECT_EQ(LoadTypeLib(wide.c_str(), &lib), TYPE_E_CANTLOADLIBRARY);  // carries no description
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
  // An empty path counts as a file that cannot be loaded, while a null one is a bad argument.
  EXPECT_EQ(LoadTypeLib(u"", &lib), TYPE_E_CANTLOADLIBRARY);
  const std::string dependent = RealPath(DEPENDENT_PATH);
  EXPECT_EQ(LoadTypeLib(std::u16string(dependent.begin(), dependent.end()).c_str(), &lib),
            TYPE_E_CANTLOADLIBRARY);  // the description is its dependency's
  // This library does carry a description, so the code differs: the format is refused, not the
  // file.
  const std::string malformed = RealPath(MALFORMED_PATH);
  EXPECT_EQ(LoadTypeLib(std::u16string(malformed.begin(), malformed.end()).c_str(), &lib),
            TYPE_E_UNSUPFORMAT);
  EXPECT_EQ(lib, nullptr);
}

}  // namespace
