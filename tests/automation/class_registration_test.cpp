// What a server's DllRegisterServer writes (its class, its programmatic
// name and, through RegisterTypeLib, its type library, in the platform's
// layout) and what DllUnregisterServer takes away again.
#include <gtest/gtest.h>

#include <string>

#include "platform/automation/registry.h"
#include "server_fixture.h"

namespace {

using server_fixture::CallEntry;
using server_fixture::RealPath;
using server_fixture::ServerTest;

// Both tests start from a registry in which ServerTest has already registered the fixture, so
// neither calls DllRegisterServer itself. The first reads the values back one at a time. The
// second unregisters through the library's exported entry point, then looks for leftovers both in
// the registry and through the runtime's own lookups.
TEST_F(ServerTest, RegistrationWritesThePlatformLayout) {
  const std::string clsid = automation::GuidToString(CLSID_Gadget);
  const std::string libid = automation::GuidToString(LIBID_GadgetLib);
  const std::string iid = automation::GuidToString(IID__Gadget);
  // The server registers the path the loader reports for it, so the expected path is resolved
  // first; a relative or linked spelling would not compare equal.
  const std::string path = RealPath(FIXTURE_PATH);
  std::string v;
  struct Expect {
    std::string key, name, data;
  };
  const Expect expected[] = {
      {"CLSID\\" + clsid + "\\InprocServer32", "", path},
      {"CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {"CLSID\\" + clsid + "\\ProgID", "", "GadgetLib.Gadget"},
      {"CLSID\\" + clsid + "\\TypeLib", "", libid},
      {"CLSID\\" + clsid + "\\Version", "", "1.0"},
      {"GadgetLib.Gadget\\CLSID", "", clsid},
      {"TypeLib\\" + libid + "\\1.0", "", "Gadgets for tests"},
      {"TypeLib\\" + libid + "\\1.0\\409\\win64", "", path},
      {"Interface\\" + iid, "", "_Gadget"},
      {"Interface\\" + iid + "\\TypeLib", "", libid},
      {"Interface\\" + iid + "\\TypeLib", "Version", "1.0"},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(automation::RegQueryValue(e.key, e.name, &v), S_OK) << e.key << " " << e.name;
    EXPECT_EQ(v, e.data) << e.key << " " << e.name;
  }
}

TEST_F(ServerTest, UnregisterRemovesEverythingItWrote) {
  // A key the server never wrote acts as the control: an unregistration that emptied the whole
  // registry would pass the checks in the loop but fail on this one.
  ASSERT_EQ(automation::RegSetValue("Unrelated\\Key", "", "stays"), S_OK);
  ASSERT_EQ(CallEntry("DllUnregisterServer"), S_OK);
  for (const std::string& key :
       {"CLSID\\" + automation::GuidToString(CLSID_Gadget), std::string("GadgetLib.Gadget"),
        "TypeLib\\" + automation::GuidToString(LIBID_GadgetLib),
        "Interface\\" + automation::GuidToString(IID__Gadget)})
    EXPECT_FALSE(automation::RegKeyExists(key)) << key;
  EXPECT_TRUE(automation::RegKeyExists("Unrelated\\Key"));
  void* p = nullptr;
  // Class id and programmatic name are looked up through separate keys, so both lookups have to
  // fail.
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(kGadgetProgID, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CallEntry("DllUnregisterServer"), S_OK);  // twice is harmless
}

}  // namespace
