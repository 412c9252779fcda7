// Object creation through the runtime: initialisation of the thread, creation
// by class id and by programmatic name, the text that says why a creation
// failed and what to run so that it succeeds, and the unloading of servers no
// longer in use.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/registry.h"
#include "platform/automation/text.h"
#include "server_fixture.h"

namespace {

using server_fixture::FixtureLoaded;
using server_fixture::RealPath;
using server_fixture::RunCaptured;
using server_fixture::ServerTest;

TEST(ServerCreation, NeedsAnInitialisedThread) {
  TempRegistry registry;
  void* p = &registry;
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);  // still initialised once
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CO_E_NOTINITIALIZED);
}

std::string DirectoryOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The command a failure in `registry` advises: this tree's regsvr and the
// fixture, the server beside the runtime that serves the Gadget class.
std::string AdvisedCommand(const TempRegistry& registry) {
  return "AUTOMATION_REGISTRY=" + registry.path() + " " + DirectoryOf(RealPath(OLEAUT32_PATH)) +
         "/regsvr " + RealPath(FIXTURE_PATH);
}

// Each failure to create says why, naming the registry and the library, and
// what to run so that the class can be created.
TEST(ServerCreation, UnregisteredClassAndName) {
  TempRegistry registry;
  const std::string clsid = automation::GuidToString(CLSID_Gadget);
  const std::string key = "CLSID\\" + clsid + "\\InprocServer32";
  const std::string names = "class " + clsid + ": registry " + registry.path() + " names ";
  const std::string advice = "; register it with: " + AdvisedCommand(registry);
  CoInitialize(nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> library;  // registered for the class
    HRESULT expected;
    std::string why;
  } cases[] = {
      {"no registry file", std::nullopt, REGDB_E_CLASSNOTREG,
       "class " + clsid + " is not registered: registry " + registry.path() + " does not exist" +
           advice},
      {"a path that does not load", "/nonexistent/libnothing.so", CO_E_DLLNOTFOUND,
       names +
           "/nonexistent/libnothing.so, which cannot be loaded: /nonexistent/libnothing.so: "
           "cannot open shared object file: No such file or directory" +
           advice},
      // An empty path, which dlopen would take for this program.
      {"an empty path", "", CO_E_DLLNOTFOUND, names + "no library" + advice},
      // Libraries without DllGetClassObject of their own, one of them linked
      // to a server that has one.
      {"the runtime itself", RealPath(OLEAUT32_PATH), CO_E_ERRORINDLL,
       names + RealPath(OLEAUT32_PATH) + ", which has no DllGetClassObject of its own" + advice},
      {"a library linked to a server", RealPath(DEPENDENT_PATH), CO_E_ERRORINDLL,
       names + RealPath(DEPENDENT_PATH) + ", which has no DllGetClassObject of its own" + advice},
  };
  for (const Case& c : cases) {
    if (c.library) automation::RegSetValue(key, "", *c.library);
    void* p = &registry;
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              c.expected)
        << c.name;
    EXPECT_EQ(p, nullptr) << c.name;
    EXPECT_EQ(std::string(AutomationCreateError()), c.why) << c.name;
  }
  CLSID clsid_of_name{};
  EXPECT_EQ(CLSIDFromProgID(kGadgetProgID, &clsid_of_name), CO_E_CLASSSTRING);
  EXPECT_EQ(std::string(AutomationCreateError()), "ProgID " + automation::ToUtf8(kGadgetProgID) +
                                                      " is not registered in " + registry.path());
  CoUninitialize();
}

// A class that no library beside the runtime serves: the advice names the
// regsvr to use and leaves the library to the caller.
TEST(ServerCreation, AClassNoLibraryBesideTheRuntimeServes) {
  TempRegistry registry;
  CoInitialize(nullptr);
  const CLSID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string key = "CLSID\\" + automation::GuidToString(other) + "\\InprocServer32";
  ASSERT_EQ(automation::RegSetValue(key, "", RealPath(FIXTURE_PATH)), S_OK);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CLASS_E_CLASSNOTAVAILABLE);
  const std::string bin = DirectoryOf(RealPath(OLEAUT32_PATH));
  EXPECT_EQ(std::string(AutomationCreateError()),
            "DllGetClassObject of " + RealPath(FIXTURE_PATH) +
                " failed with 0x80040111; no library beside the runtime in " + bin +
                " serves it: register the one that does with: AUTOMATION_REGISTRY=" +
                registry.path() + " " + bin + "/regsvr LIBRARY");
  CoUninitialize();
}

// The advised command, run as printed in a shell that does not have the
// test's AUTOMATION_REGISTRY, makes the creation succeed: for a registry
// that does not exist yet and for one naming a library that is gone.
TEST(ServerCreation, TheAdvisedCommandRunAsPrintedMakesCreationSucceed) {
  const std::string gone = "/nonexistent/libgadget.so";
  for (const bool registry_exists : {false, true}) {
    TempRegistry registry;
    const std::string clsid = automation::GuidToString(CLSID_Gadget);
    if (registry_exists) {
      ASSERT_EQ(automation::RegSetValue("CLSID\\" + clsid + "\\InprocServer32", "", gone), S_OK);
    }
    CoInitialize(nullptr);
    void* p = nullptr;
    EXPECT_NE(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID__Gadget, &p), S_OK);
    const std::string why = AutomationCreateError();
    constexpr std::string_view kLead = "; register it with: ";
    const size_t at = why.find(kLead);
    ASSERT_NE(at, std::string::npos) << why;
    const std::string command = why.substr(at + kLead.size());
    EXPECT_EQ(command, AdvisedCommand(registry));
    std::string output;
    unsetenv("AUTOMATION_REGISTRY");
    EXPECT_EQ(RunCaptured(command, &output), 0) << output;
    setenv("AUTOMATION_REGISTRY", registry.path().c_str(), 1);
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID__Gadget, &p), S_OK)
        << AutomationCreateError();
    ASSERT_NE(p, nullptr);
    static_cast<IUnknown*>(p)->Release();
    CoUninitialize();
  }
}

// A success leaves no failure text behind.
TEST_F(ServerTest, CreationThatSucceedsClearsTheFailureText) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, 0, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_STREQ(AutomationCreateError(), "only in-process servers can be created");
  _Gadget* gadget = Create();
  ASSERT_NE(gadget, nullptr);
  EXPECT_STREQ(AutomationCreateError(), "");
  gadget->Release();
}

TEST_F(ServerTest, CreatesByClassIdAndByName) {
  _Gadget* g = Create();
  ASSERT_NE(g, nullptr);
  int32_t sum = 0;
  EXPECT_EQ(g->Sum(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  g->Release();

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"gadgetlib.GADGET", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Gadget);
  IDispatch* d = nullptr;
  ASSERT_EQ(
      CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&d)),
      S_OK);
  d->Release();

  void* p = &clsid;
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_ITypeLib, &p),
            E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  _Gadget* outer = Create();
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CLASS_E_NOAGGREGATION);
  outer->Release();
}

TEST_F(ServerTest, UnusedServersAreUnloaded) {
  _Gadget* g = Create();
  ASSERT_NE(g, nullptr);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(FixtureLoaded());  // an object is alive
  g->Release();

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Gadget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(FixtureLoaded());  // locked
  ASSERT_EQ(CoGetClassObject(CLSID_Gadget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(0);
  factory->Release();

  CoFreeUnusedLibraries();
  EXPECT_FALSE(FixtureLoaded());
  // Created again, it loads again.
  g = Create();
  ASSERT_NE(g, nullptr);
  g->Release();
}

TEST_F(ServerTest, LastUninitializeUnloadsUnusedServers) {
  _Gadget* g = Create();
  ASSERT_NE(g, nullptr);
  g->Release();
  EXPECT_TRUE(FixtureLoaded());
  CoUninitialize();
  EXPECT_FALSE(FixtureLoaded());
  CoInitialize(nullptr);  // for TearDown
}

}  // namespace
