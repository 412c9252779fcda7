// A server library end to end: registration (through regsvr and directly),
// creation by class id and programmatic name, the type library loaded from
// the file, late binding through DispInvoke, and unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_server.h"
#include "platform/automation/oleauto.h"
#include "platform/automation/registry.h"
#include "platform/automation/text.h"
#include "platform/automation/typedesc.h"
#include "temp_registry.h"
#include "tests/support/variants.h"

namespace {

using testsupport::I4;
using testsupport::NewStr;
using testsupport::R8;
using testsupport::Ref;
using testsupport::RefVariant;

// Takes a real server library through its life: registered, found, created, called by name and
// unloaded. ServerTest prepares an initialised thread and a private registry with the fixture in
// it; TypeLibTest adds the library's type description and InvokeTest a live object. Tests that
// need an unregistered class or their own initialisation stand outside these fixtures. Each
// CoInitialize must be matched and each reference released, because later checks ask whether the
// library is still in memory. Child processes reach the same registry through the inherited
// environment.
std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? buf : path;
}

// Widens each char to one UTF-16 unit, which is right for ASCII paths. The string is static, so
// pointers from c_str() stay valid.
const std::u16string& FixturePath() {
  static const std::u16string path = [] {
    const std::string p = RealPath(FIXTURE_PATH);
    return std::u16string(p.begin(), p.end());
  }();
  return path;
}

// The child inherits AUTOMATION_REGISTRY and so writes to the test's registry. The result is the
// exit code, or -1 when the shell did not exit normally.
int RunRegsvr(const std::string& args) {
  const std::string cmd = std::string(REGSVR_PATH) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command; its exit status, and its standard output and error.
int RunCaptured(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  // Appends to what the caller passed, so a string used twice must be cleared in between. Reading
  // to the end before pclose keeps the command from blocking on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output->append(buf, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using EntryPoint = HRESULT (*)();

// Calls an entry point straight from the library, without the runtime's loader. The handle is
// closed again, so this leaves no load count behind that would upset the unloading tests. A
// missing library or symbol gives E_FAIL.
HRESULT CallEntry(const char* name) {
  void* module = dlopen(FIXTURE_PATH, RTLD_NOW);
  if (!module) return E_FAIL;
  auto entry = reinterpret_cast<EntryPoint>(dlsym(module, name));
  const HRESULT hr = entry ? entry() : E_FAIL;
  dlclose(module);
  return hr;
}

bool FixtureLoaded() {
  // RTLD_NOLOAD does not load the library, but it does add a reference when the library is
  // resident. That one must be given back, or asking would keep the library loaded.
  void* module = dlopen(FIXTURE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (module) dlclose(module);
  return module != nullptr;
}

// A null BSTR reads as the empty string. The length comes from the BSTR, so embedded null
// characters are kept.
std::u16string Text(BSTR b) {
  return b ? std::u16string(b, SysStringLen(b)) : u"";
}

// A registered fixture server in a private registry, on an initialised thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK, and not S_FALSE, shows that no earlier test left this thread initialised.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CallEntry("DllRegisterServer"), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  // Returns a reference the caller must release, or null on failure. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  _Gadget* Create() {
    _Gadget* g = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID__Gadget,
                               reinterpret_cast<void**>(&g)),
              S_OK);
    return g;
  }

  // Built before SetUp and destroyed after TearDown, so registration and all lookups use this
  // private registry.
  TempRegistry registry_;
};

TEST(ServerCreation, NeedsAnInitialisedThread) {
  TempRegistry registry;
  // Starts non-null to prove that a failed creation clears the output.
  void* p = &registry;
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // S_FALSE is still a success and counts: two initialisations need two CoUninitialize calls.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // The error changes from "not initialised" to "not registered", which shows the call got past
  // the thread check and reached the registry.
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);  // still initialised once
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CO_E_NOTINITIALIZED);
}

// A path without a slash comes back unchanged, as rfind then gives npos.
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
  // The order matters. The first case needs the registry file to be absent, and the later ones
  // create it and then overwrite the same value.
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
    // The text is compared whole, so both the reason and the advised command are fixed by it.
    EXPECT_EQ(std::string(AutomationCreateError()), c.why) << c.name;
  }
  CLSID clsid_of_name{};
  EXPECT_EQ(CLSIDFromProgID(kGadgetProgID, &clsid_of_name), CO_E_CLASSSTRING);
  // A failed name lookup replaces the text left by the last failed creation.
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
  // Points the unknown class at a library that loads and has the entry point, so the failure comes
  // from DllGetClassObject itself and not from the lookup or the load.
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
  // The first pass has no registry file; the second has one that names a missing library.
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
    // Must stop here on failure, since substr below would be given a position computed from npos.
    ASSERT_NE(at, std::string::npos) << why;
    const std::string command = why.substr(at + kLead.size());
    EXPECT_EQ(command, AdvisedCommand(registry));
    std::string output;
    // The printed command has to carry the variable itself. It is put back afterwards so that this
    // process looks in the registry the command has just written.
    unsetenv("AUTOMATION_REGISTRY");
    EXPECT_EQ(RunCaptured(command, &output), 0) << output;
    setenv("AUTOMATION_REGISTRY", registry.path().c_str(), 1);
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID__Gadget, &p), S_OK)
        << AutomationCreateError();
    ASSERT_NE(p, nullptr);
    // The void pointer holds a _Gadget, whose vtable begins with IUnknown's methods, so Release
    // can be called through IUnknown.
    static_cast<IUnknown*>(p)->Release();
    CoUninitialize();
  }
}

// A success leaves no failure text behind.
TEST_F(ServerTest, CreationThatSucceedsClearsTheFailureText) {
  void* p = nullptr;
  // A context of 0 has no in-process bit, so the call is refused although the class is registered.
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, 0, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_STREQ(AutomationCreateError(), "only in-process servers can be created");
  _Gadget* gadget = Create();
  ASSERT_NE(gadget, nullptr);
  EXPECT_STREQ(AutomationCreateError(), "");
  gadget->Release();
}

TEST(Regsvr, RegistersAndUnregisters) {
  TempRegistry registry;
  const std::string clsid_key = "CLSID\\" + automation::GuidToString(CLSID_Gadget);
  // regsvr is a separate process, so reading the value back here shows it reached the file and not
  // just some state in memory.
  ASSERT_EQ(RunRegsvr(FIXTURE_PATH), 0);
  std::string path;
  ASSERT_EQ(automation::RegQueryValue(clsid_key + "\\InprocServer32", "", &path), S_OK);
  EXPECT_EQ(path, RealPath(FIXTURE_PATH));
  ASSERT_EQ(RunRegsvr(std::string("-u ") + FIXTURE_PATH), 0);
  EXPECT_FALSE(automation::RegKeyExists(clsid_key));

  // Each kind of failure has its own exit code: 1 for wrong usage, 2 for a library that does not
  // load, 3 for one without the entry point. The last check shows that none of them registered
  // anything.
  EXPECT_EQ(RunRegsvr(""), 1);
  EXPECT_EQ(RunRegsvr("-x lib.so"), 1);
  EXPECT_EQ(RunRegsvr("/nonexistent/lib.so"), 2);
  EXPECT_EQ(RunRegsvr(OLEAUT32_PATH), 3);   // no DllRegisterServer
  EXPECT_EQ(RunRegsvr(DEPENDENT_PATH), 3);  // only its dependency has one
  EXPECT_FALSE(automation::RegKeyExists(clsid_key));
}

// regsvr and the runtime copied into a directory of their own, as an install
// would place them: with no automation.conf beside the runtime they use the
// per-user registry; with a faulty one they use none and say why.
TEST(Regsvr, ARuntimeFindsItsRegistryFromItsOwnDirectory) {
  namespace fs = std::filesystem;
  TempRegistry scratch;  // only for the directory; the commands run without AUTOMATION_REGISTRY
  const fs::path bin = fs::path(scratch.dir()) / "bin";
  fs::create_directory(bin);
  fs::copy_file(REGSVR_PATH, bin / "regsvr");
  // The copy keeps the soname as its file name, because that is the name the loader looks for when
  // regsvr starts.
  fs::copy_file(OLEAUT32_SONAME_PATH, bin / fs::path(OLEAUT32_SONAME_PATH).filename());
  const std::string xdg = scratch.dir() + "/xdg";
  // Removing the variable lets the location rules decide, and setting XDG_DATA_HOME keeps the
  // per-user registry inside the scratch directory.
  const std::string command = "env -u AUTOMATION_REGISTRY XDG_DATA_HOME=" + xdg + " " +
                              (bin / "regsvr").string() + " " + FIXTURE_PATH;

  std::string output;
  EXPECT_EQ(RunCaptured(command, &output), 0) << output;
  const std::string per_user = xdg + "/automation/registry";
  EXPECT_NE(output.find("(registry " + per_user + ")"), std::string::npos) << output;
  // Reads the file directly, so the check does not depend on this process's own choice of
  // registry.
  std::ifstream registry(per_user);
  const std::string text{std::istreambuf_iterator<char>(registry), {}};
  EXPECT_NE(text.find(RealPath(FIXTURE_PATH)), std::string::npos) << text;

  const fs::path conf = bin / "automation.conf";
  std::ofstream(conf) << "registry =\n";
  // RunCaptured appends, so the first run's output has to go.
  output.clear();
  // Exit code 4 sets a registry that cannot be used apart from the library faults above.
  EXPECT_EQ(RunCaptured(command, &output), 4) << output;
  EXPECT_NE(output.find(conf.string() + ":1: empty registry path"), std::string::npos) << output;
}

TEST_F(ServerTest, RegistrationWritesThePlatformLayout) {
  const std::string clsid = automation::GuidToString(CLSID_Gadget);
  const std::string libid = automation::GuidToString(LIBID_GadgetLib);
  const std::string iid = automation::GuidToString(IID__Gadget);
  const std::string path = RealPath(FIXTURE_PATH);
  std::string v;
  struct Expect {
    std::string key, name, data;
  };
  // The keys form links in both directions: class to name and name to class, and class and
  // interface to the library. The "409" in the library's path is its language id 0x0409 in
  // hexadecimal without the leading zero.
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

TEST_F(ServerTest, CreatesByClassIdAndByName) {
  _Gadget* g = Create();
  ASSERT_NE(g, nullptr);
  int32_t sum = 0;
  EXPECT_EQ(g->Sum(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  g->Release();

  CLSID clsid{};
  // The name differs in case from the registered "GadgetLib.Gadget" and must still be found.
  ASSERT_EQ(CLSIDFromProgID(u"gadgetlib.GADGET", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Gadget);
  IDispatch* d = nullptr;
  ASSERT_EQ(
      CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&d)),
      S_OK);
  d->Release();

  // The object exists but does not implement ITypeLib, so the failure comes after the server was
  // reached; the output must be null all the same.
  void* p = &clsid;
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_ITypeLib, &p),
            E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  _Gadget* outer = Create();
  // A non-null outer object asks for aggregation, which this class refuses.
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            CLASS_E_NOAGGREGATION);
  outer->Release();
}

TEST_F(ServerTest, UnregisterRemovesEverythingItWrote) {
  // An unrelated key shows that unregistering removes the server's own trees and not the whole
  // file.
  ASSERT_EQ(automation::RegSetValue("Unrelated\\Key", "", "stays"), S_OK);
  ASSERT_EQ(CallEntry("DllUnregisterServer"), S_OK);
  for (const std::string& key :
       {"CLSID\\" + automation::GuidToString(CLSID_Gadget), std::string("GadgetLib.Gadget"),
        "TypeLib\\" + automation::GuidToString(LIBID_GadgetLib),
        "Interface\\" + automation::GuidToString(IID__Gadget)})
    EXPECT_FALSE(automation::RegKeyExists(key)) << key;
  EXPECT_TRUE(automation::RegKeyExists("Unrelated\\Key"));
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(kGadgetProgID, &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CallEntry("DllUnregisterServer"), S_OK);  // twice is harmless
}

TEST_F(ServerTest, UnusedServersAreUnloaded) {
  _Gadget* g = Create();
  ASSERT_NE(g, nullptr);
  // Offers to unload servers that are no longer needed. A live object must prevent it, since its
  // code would vanish under the caller.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(FixtureLoaded());  // an object is alive
  g->Release();

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_Gadget, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // A server lock outlives the factory it was set through: the factory is released next, and the
  // library must still stay.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(FixtureLoaded());  // locked
  // Fetches the class object again to undo the lock. The lock counts for the server and not for
  // one factory reference, so this call may drop it.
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
  // Releasing the last object does not unload the library by itself; the last CoUninitialize does
  // that.
  EXPECT_TRUE(FixtureLoaded());
  CoUninitialize();
  EXPECT_FALSE(FixtureLoaded());
  // Restores the count, so that TearDown's CoUninitialize has an initialisation to match.
  CoInitialize(nullptr);  // for TearDown
}

// ---- Type library loaded from the file.

class TypeLibTest : public ServerTest {
 protected:
  // The base class must register the server and initialise the thread first. dispatch_ is the view
  // of _Gadget that late binding uses, and lib_ is what the tests reach the other types through.
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(LoadTypeLib(FixturePath().c_str(), &lib_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID__Gadget, &dispatch_), S_OK);
  }
  void TearDown() override {
    // Releases from the inside out: descriptions through the type info that gave them, then the
    // type info, then the library, and the thread last.
    for (const Held& h : held_) h.info->ReleaseFuncDesc(h.fd);
    if (dispatch_) dispatch_->Release();
    if (lib_) lib_->Release();
    ServerTest::TearDown();
  }

  // Finds a member by id with a linear scan, because GetFuncDesc takes an index. It returns null
  // when no member has the id. The caller must not release the result; TearDown does.
  const FUNCDESC* Func(ITypeInfo* info, MEMBERID memid) {
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    const WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
      FUNCDESC* fd = nullptr;
      info->GetFuncDesc(i, &fd);
      if (fd->memid == memid) {
        // Records the type info without taking a reference, so the pointer has to stay good until
        // TearDown, even when a test has released its own reference. lib_ is still held then.
        held_.push_back({info, fd});
        return fd;
      }
      info->ReleaseFuncDesc(fd);
    }
    return nullptr;
  }

  ITypeLib* lib_ = nullptr;
  ITypeInfo* dispatch_ = nullptr;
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
  // Index -1 stands for the library itself; 0 and 1 are its types, which makes 2 the first index
  // past the end.
  ASSERT_EQ(lib_->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), u"GadgetLib");
  EXPECT_EQ(Text(doc), u"Gadgets for tests");
  SysFreeString(name);
  SysFreeString(doc);
  EXPECT_EQ(lib_->GetDocumentation(2, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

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
  // Types refer to each other through handles: the first call gives a handle for the implemented
  // interface, the second turns it into a type info.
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

  // Index -1 is the conventional way from the dispatch view of a dual interface to its vtable
  // view. The cast is needed because the parameter is unsigned.
  ASSERT_EQ(dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(dispatch->GetRefTypeInfo(ref, &vtable), S_OK);
  ASSERT_EQ(vtable->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
  EXPECT_EQ(attr->cFuncs, 13);
  // The table holds the 13 members and the 7 inherited slots before them, three of IUnknown and
  // four of IDispatch: 20 pointers.
  EXPECT_EQ(attr->cbSizeVft, 20 * sizeof(void*));
  vtable->ReleaseTypeAttr(attr);
  // The step goes one way; the vtable view has no partner at index -1.
  EXPECT_EQ(vtable->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), TYPE_E_ELEMENTNOTFOUND);

  ITypeLib* container = nullptr;
  UINT index = 99;
  ASSERT_EQ(vtable->GetContainingTypeLib(&container, &index), S_OK);
  // Both views belong to one entry of the library, so the vtable view reports index 1, the same as
  // the dispatch view.
  EXPECT_EQ(container, lib_);
  EXPECT_EQ(index, 1u);
  container->Release();

  IUnknown* obj = nullptr;
  ASSERT_EQ(coclass->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
  obj->Release();
  // Only a coclass describes something that can be created; an interface is refused by kind.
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
  // The offset is in bytes. Slots 0 to 6 are inherited, so slot 9 is the third slot of the
  // interface's own, at byte 72 with 8-byte pointers.
  EXPECT_EQ(bump->oVft, 9 * static_cast<SHORT>(sizeof(void*)));
  EXPECT_EQ(bump->elemdescFunc.tdesc.vt, VT_VOID);
  // A by-reference parameter is described as a pointer, whose target type hangs off lptdesc.
  EXPECT_EQ(bump->lprgelemdescParam[0].tdesc.vt, VT_PTR);
  EXPECT_EQ(bump->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_I4);
  EXPECT_EQ(bump->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
  EXPECT_EQ(bump->lprgelemdescParam[1].tdesc.vt, VT_I4);
  EXPECT_EQ(bump->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN);

  const FUNCDESC* label = Func(dispatch_, kLabelId);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->invkind, INVOKE_PROPERTYGET);
  // The dispatch view hides the HRESULT and turns the return-value parameter into the function's
  // type, so a getter shows no parameters and a BSTR result.
  EXPECT_EQ(label->cParams, 0);
  EXPECT_EQ(label->elemdescFunc.tdesc.vt, VT_BSTR);

  HREFTYPE ref = 0;
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(dispatch_->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ASSERT_EQ(dispatch_->GetRefTypeInfo(ref, &vtable), S_OK);
  // The same library seen through the vtable shows the real signature: two inputs, a pointer for
  // the result, and HRESULT as the return type.
  const FUNCDESC* sum = Func(vtable, kSumId);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(sum->cParams, 3);
  EXPECT_EQ(sum->elemdescFunc.tdesc.vt, VT_HRESULT);
  EXPECT_EQ(sum->lprgelemdescParam[2].tdesc.vt, VT_PTR);
  EXPECT_EQ(sum->lprgelemdescParam[2].tdesc.lptdesc->vt, VT_I4);
  EXPECT_EQ(sum->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  EXPECT_EQ(sum->oVft, 7 * static_cast<SHORT>(sizeof(void*)));
  vtable->Release();

  FUNCDESC* fd = nullptr;
  // With 13 members the last index is 12.
  EXPECT_EQ(dispatch_->GetFuncDesc(13, &fd), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(TypeLibTest, NamesAndDocumentation) {
  BSTR names[5] = {};
  UINT count = 0;
  // The member's own name comes first, then its parameters in order: one plus three gives four,
  // with room for five.
  ASSERT_EQ(dispatch_->GetNames(kScaleId, names, 5, &count), S_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(Text(names[0]), u"Scale");
  EXPECT_EQ(Text(names[1]), u"x");
  EXPECT_EQ(Text(names[2]), u"factor");
  EXPECT_EQ(Text(names[3]), u"offset");
  for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
  // A short array is filled as far as it goes, and the count tells how many strings the caller has
  // to free.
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

  // IsName corrects the case in place, so it needs a writable buffer and not a literal.
  char16_t buf[] = u"isPOSITIVE";
  BOOL found = 0;
  ASSERT_EQ(lib_->IsName(buf, 0, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(std::u16string(buf), u"IsPositive");
  char16_t missing[] = u"Nothing";
  ASSERT_EQ(lib_->IsName(missing, 0, &found), S_OK);
  EXPECT_FALSE(found);

  char16_t join[] = u"join";
  ITypeInfo* infos[2] = {};
  MEMBERID ids[2] = {};
  // In, the room in both arrays; out, the number of matches.
  USHORT n = 2;
  ASSERT_EQ(lib_->FindName(join, 0, infos, ids, &n), S_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ids[0], kJoinId);
  EXPECT_EQ(infos[0], dispatch_);
  // FindName hands out a reference of its own, although the pointer equals dispatch_.
  infos[0]->Release();
}

TEST_F(TypeLibTest, IdsOfNamesIgnoreCase) {
  // The first name is the member and the rest are its parameters. A parameter's id is its position
  // counted from 0, so "B" gives 1 and "a" gives 0, whatever order they are asked in.
  const char16_t* member[] = {u"sUM", u"B", u"a"};
  DISPID ids[3] = {};
  ASSERT_EQ(DispGetIDsOfNames(dispatch_, const_cast<LPOLESTR*>(member), 3, ids), S_OK);
  EXPECT_EQ(ids[0], kSumId);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);

  const char16_t* unknown[] = {u"Summ"};
  // A value that is neither a result nor the unknown marker, to show that the failure overwrites
  // it.
  ids[0] = 7;
  EXPECT_EQ(DispGetIDsOfNames(dispatch_, const_cast<LPOLESTR*>(unknown), 1, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);

  // One unknown name fails the call but does not stop it: the names around it still get their ids.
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
  const std::u16string wide(ole.begin(), ole.end());
  EXPECT_EQ(LoadTypeLib(wide.c_str(), &lib), TYPE_E_CANTLOADLIBRARY);  // carries no description
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
  // An empty path must count as unloadable, since dlopen would take it for the running program.
  EXPECT_EQ(LoadTypeLib(u"", &lib), TYPE_E_CANTLOADLIBRARY);
  const std::string dependent = RealPath(DEPENDENT_PATH);
  EXPECT_EQ(LoadTypeLib(std::u16string(dependent.begin(), dependent.end()).c_str(), &lib),
            TYPE_E_CANTLOADLIBRARY);  // the description is its dependency's
  // This file loads and exports a description, so it gets further than the ones above and fails on
  // format instead.
  const std::string malformed = RealPath(MALFORMED_PATH);
  EXPECT_EQ(LoadTypeLib(std::u16string(malformed.begin(), malformed.end()).c_str(), &lib),
            TYPE_E_UNSUPFORMAT);
  EXPECT_EQ(lib, nullptr);
}

TEST(TypeDesc, MalformedDescriptionsAreRefused) {
  // The tables below each break one rule, in a type that is otherwise plain. This one passes a
  // VARIANT by value.
  static constexpr TypeLibParam kVariantByValue[] = {{u"v", VT_VARIANT, PARAMFLAG_FIN}};
  static constexpr TypeLibFunc kFuncs[] = {
      {1, u"F", INVOKE_FUNC, kVariantByValue, 1, VT_EMPTY, 7, 0, nullptr}};
  // Slots 0 to 6 belong to IUnknown and IDispatch, so a member of the interface cannot sit in slot
  // 5.
  static constexpr TypeLibFunc kLowSlot[] = {
      {1, u"F", INVOKE_FUNC, nullptr, 0, VT_EMPTY, 5, 0, nullptr}};
  // With 8-byte pointers slot 4096 lies at byte 32768, one more than a signed 16-bit offset can
  // hold.
  static constexpr TypeLibFunc kHighSlot[] = {
      {1, u"F", INVOKE_FUNC, nullptr, 0, VT_EMPTY, 4096, 0, nullptr}};
  static constexpr TypeLibFunc kTooManyParams[] = {
      {1, u"F", INVOKE_FUNC, kVariantByValue, 0x7FFF, VT_EMPTY, 7, 0, nullptr}};
  // Refers to type 9 in a library that has a single type, index 0.
  static constexpr TypeLibImpl kBadImpl[] = {{9, IMPLTYPEFLAG_FDEFAULT}};
  const TypeLibType variant_param[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, kFuncs, 1, nullptr, 0}};
  const TypeLibType low_slot[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, kLowSlot, 1, nullptr, 0}};
  // Beyond what FUNCDESC's 16-bit slot offset and parameter count can hold.
  const TypeLibType high_slot[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, kHighSlot, 1, nullptr, 0}};
  const TypeLibType too_many_params[] = {{TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL,
                                          1, 0, kTooManyParams, 1, nullptr, 0}};
  const TypeLibType bad_impl[] = {
      {TKIND_COCLASS, u"C", IID_NULL, nullptr, 0, 1, 0, nullptr, 0, kBadImpl, 1}};
  // Counts for tables a kind does not have, with nothing behind them.
  const TypeLibType coclass_members[] = {
      {TKIND_COCLASS, u"C", IID_NULL, nullptr, 0, 1, 0, nullptr, 3, nullptr, 0}};
  const TypeLibType interface_impls[] = {
      {TKIND_INTERFACE, u"I", IID_NULL, nullptr, TYPEFLAG_FDUAL, 1, 0, nullptr, 0, nullptr, 2}};
  const TypeLibType* cases[] = {variant_param, low_slot,        high_slot,      too_many_params,
                                bad_impl,      coclass_members, interface_impls};
  for (const TypeLibType* types : cases) {
    // The format number and the library fields are good and there is one type, so a refusal can
    // come from that type alone.
    const TypeLibDesc desc = {kTypeLibDescFormat, u"L", IID_NULL, 1, 0, 0, nullptr, 0, types, 1};
    ITypeLib* lib = nullptr;
    EXPECT_EQ(CreateTypeLibFromDesc(&desc, &lib), TYPE_E_UNSUPFORMAT);
    EXPECT_EQ(lib, nullptr);
  }
  // No types at all here, so nothing but the format number can cause the refusal.
  const TypeLibDesc other_format = {
      kTypeLibDescFormat + 1, u"L", IID_NULL, 1, 0, 0, nullptr, 0, nullptr, 0};
  ITypeLib* lib = nullptr;
  EXPECT_EQ(CreateTypeLibFromDesc(&other_format, &lib), TYPE_E_UNSUPFORMAT);
  EXPECT_EQ(CreateTypeLibFromDesc(nullptr, &lib), TYPE_E_UNSUPFORMAT);
}

// ---- Late binding through the object's IDispatch (DispInvoke).

class InvokeTest : public ServerTest {
 protected:
  // The object is made once the server is registered and the thread initialised, and every call in
  // these tests goes through its Invoke.
  void SetUp() override {
    ServerTest::SetUp();
    gadget_ = Create();
    ASSERT_NE(gadget_, nullptr);
  }
  void TearDown() override {
    // The object must go before the base class leaves the thread, as the last CoUninitialize
    // unloads unused servers.
    if (gadget_) gadget_->Release();
    ServerTest::TearDown();
  }

  // Arguments in call order; they are handed over reversed, as callers do.
  HRESULT Call(DISPID id, std::vector<VARIANT> args, VARIANT* result,
               WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
    // DISPPARAMS holds the last argument first, so Sum(2, 3) travels as {3, 2}. An argument's
    // index in errors counts the same way.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                         static_cast<UINT>(reversed.size()), 0};
    // This resets the result without freeing it, so a test must clear a string result before the
    // next call.
    VariantInit(result);
    // 99 is no valid index for these short argument lists, so a call that leaves it alone cannot
    // be mistaken for one that reports argument 0 or 1.
    arg_err_ = 99;
    std::memset(&excep_, 0, sizeof excep_);
    return gadget_->Invoke(id, IID_NULL, 0x0409, flags, &params, result, &excep_, &arg_err_);
  }

  // The VARIANT is copied by value on its way to Invoke, and the copies share one string. strings_
  // is its single owner, so tests must not clear what this returns.
  VARIANT Str(const char16_t* s) {
    VARIANT r = NewStr(s);
    strings_.push_back(r.bstrVal);
    return r;
  }

 public:
  ~InvokeTest() override {
    // Runs after TearDown, when no call can still be using the strings.
    for (BSTR b : strings_) SysFreeString(b);
  }

 protected:
  _Gadget* gadget_ = nullptr;
  UINT arg_err_ = 0;
  EXCEPINFO excep_{};
  std::vector<BSTR> strings_;
};

TEST_F(InvokeTest, CallsByMemberIdWithResults) {
  VARIANT r;
  ASSERT_EQ(Call(kSumId, {I4(2), I4(3)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 5);

  ASSERT_EQ(Call(kJoinId, {Str(u"left"), Str(u"right")}, &r), S_OK);  // order survives reversal
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(Text(r.bstrVal), u"left-right");
  // A string result belongs to the caller.
  VariantClear(&r);

  ASSERT_EQ(Call(kLabelId, {}, &r, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(Text(r.bstrVal), u"gadget");
  VariantClear(&r);

  ASSERT_EQ(Call(kIsPositiveId, {I4(4)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  ASSERT_EQ(Call(kStampId, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DATE);
  EXPECT_EQ(r.date, 36526.5);

  // Bump has no return value, so the result must stay empty. Its first parameter is by reference,
  // yet a plain value is accepted.
  ASSERT_EQ(Call(kBumpId, {I4(1), I4(1)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);                     // no result
  ASSERT_EQ(Call(kLabelId, {}, nullptr), S_OK);  // result not wanted
}

TEST_F(InvokeTest, FloatingAndIntegerArgumentsReachTheirRegisters) {
  VARIANT r;
  VARIANT factor;
  VariantInit(&factor);
  factor.vt = VT_R4;
  factor.fltVal = 2.0f;
  VARIANT offset;
  VariantInit(&offset);
  offset.vt = VT_I2;
  offset.iVal = -3;
  // 1.5 * 2 - 3 is exactly 0. The float and the short do not have their parameters' types and are
  // converted first.
  ASSERT_EQ(Call(kScaleId, {R8(1.5), factor, offset}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_R8);
  EXPECT_DOUBLE_EQ(r.dblVal, 0.0);

  VARIANT yes;
  VariantInit(&yes);
  yes.vt = VT_BOOL;
  yes.boolVal = VARIANT_TRUE;
  // i=1, d=2, b=True, f=3, u=4, t=5 in their own decimal places.
  ASSERT_EQ(Call(kMixedId, {I4(1), R8(2), yes, Str(u"3"), I4(4), R8(5)}, &r), S_OK);
  // The sum is 543121. Each argument owns one digit, so a value that ended up in the wrong place
  // shows which one it was. Integers and floating values alternate because they travel in separate
  // register sets.
  EXPECT_DOUBLE_EQ(r.dblVal, 1 + 20 + 100 + 3000 + 40000 + 500000);
}

TEST_F(InvokeTest, ArgumentsAreCoerced) {
  VARIANT r;
  // The text becomes 1, and 2.5 goes to the even neighbour 2, giving 3. Rounding halves upwards
  // would give 4.
  ASSERT_EQ(Call(kSumId, {Str(u"1"), R8(2.5)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 3);  // 2.5 rounds to 2
  ASSERT_EQ(Call(kJoinId, {I4(7), R8(0.5)}, &r), S_OK);
  EXPECT_EQ(Text(r.bstrVal), u"7-0.5");
  VariantClear(&r);
  int32_t n = 40;
  ASSERT_EQ(Call(kSumId, {Ref(&n), I4(2)}, &r), S_OK);  // a reference for a value
  EXPECT_EQ(r.lVal, 42);
}

TEST_F(InvokeTest, ByReferenceArguments) {
  VARIANT r;
  int32_t n = 10;
  // Bump writes through the reference, so 10 + 5 lands in the caller's own variable.
  ASSERT_EQ(Call(kBumpId, {Ref(&n), I4(5)}, &r), S_OK);
  EXPECT_EQ(n, 15);

  // The reference is to a whole VARIANT, and the integer inside it is what changes: 1 + 2 = 3.
  VARIANT holder = I4(1);
  ASSERT_EQ(Call(kBumpId, {RefVariant(&holder), I4(2)}, &r), S_OK);
  EXPECT_EQ(holder.vt, VT_I4);
  EXPECT_EQ(holder.lVal, 3);

  // The string is turned into the integer 4 inside the caller's VARIANT, and 5 is added. It ends
  // up holding an integer, so there is no string left to clear.
  VARIANT text = NewStr(u"4");
  ASSERT_EQ(Call(kBumpId, {RefVariant(&text), I4(5)}, &r), S_OK);
  EXPECT_EQ(text.vt, VT_I4);  // coerced in place, then changed
  EXPECT_EQ(text.lVal, 9);

  VARIANT by_value = I4(20);
  ASSERT_EQ(Call(kBumpId, {by_value, I4(5)}, &r), S_OK);  // works on a copy

  int32_t a = 1;
  int32_t b = 2;
  ASSERT_EQ(Call(kSwapId, {Ref(&a), Ref(&b)}, &r), S_OK);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);

  int16_t small = 3;
  VARIANT wrong;
  VariantInit(&wrong);
  // A reference to two bytes cannot stand in for one to four, because the callee would write past
  // it. It is refused and not converted. Of two reversed arguments the first has index 1.
  wrong.vt = VT_BYREF | VT_I2;
  wrong.piVal = &small;
  EXPECT_EQ(Call(kBumpId, {wrong, I4(5)}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 1u);
  EXPECT_EQ(small, 3);

  // A conversion that fails must leave the caller's VARIANT as it was, so the string is still
  // there to be cleared.
  VARIANT junk = NewStr(u"junk");
  EXPECT_EQ(Call(kBumpId, {RefVariant(&junk), I4(5)}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Text(junk.bstrVal), u"junk");
  VariantClear(&junk);
}

TEST_F(InvokeTest, BadCallsGetTheDispatchErrors) {
  VARIANT r;
  EXPECT_EQ(Call(kSumId, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kSumId, {I4(1), I4(2), I4(3)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kLabelId, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);

  EXPECT_EQ(Call(kSumId, {Str(u"abc"), I4(1)}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 1u);  // the first argument sits last in rgvarg
  EXPECT_EQ(Call(kSumId, {I4(1), Str(u"abc")}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err_, 0u);
  // 1e10 is a number but larger than a 32-bit integer can hold, about 2.1e9, so the error is
  // overflow and not a type mismatch.
  EXPECT_EQ(Call(kSumId, {R8(1e10), I4(1)}, &r), DISP_E_OVERFLOW);
  EXPECT_EQ(arg_err_, 1u);

  EXPECT_EQ(Call(0x1234, {}, &r), DISP_E_MEMBERNOTFOUND);
  // The id alone is not enough; the flags must fit the member's kind. Sum is a method and Label a
  // property that can be read but not set.
  EXPECT_EQ(Call(kSumId, {I4(1), I4(2)}, &r, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(kLabelId, {}, &r, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(kLabelId, {}, &r, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);

  // Names parameter 0 explicitly. The count of two is right, so it is the named argument that
  // causes the refusal.
  VARIANT args[2] = {I4(1), I4(2)};
  DISPID named[1] = {0};
  DISPPARAMS params = {args, named, 2, 1};
  EXPECT_EQ(gadget_->Invoke(kSumId, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr),
            DISP_E_NONAMEDARGS);

  // The count is right, yet the call is turned down with a bare E_NOTIMPL. A failure returned by
  // the member itself would arrive as DISP_E_EXCEPTION.
  EXPECT_EQ(Call(kManyId, {I4(1), I4(2), I4(3), I4(4), I4(5)}, &r), E_NOTIMPL);
}

TEST_F(InvokeTest, PropertyPutTakesItsNamedValue) {
  VARIANT value = I4(12);
  // A property put passes its new value as a named argument under this reserved id, the one named
  // argument accepted here.
  DISPID put_id = DISPID_PROPERTYPUT;
  DISPPARAMS put = {&value, &put_id, 1, 1};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(
      gadget_->Invoke(kLevelId, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, &r, nullptr, nullptr),
      S_OK);
  ASSERT_EQ(Call(kLevelId, {}, &r), S_OK);  // the same id reads it back
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 12);
  // The same call with the value named 0 instead of the reserved id has to fail.
  DISPID other = 0;
  DISPPARAMS misnamed = {&value, &other, 1, 1};
  EXPECT_EQ(
      gadget_->Invoke(kLevelId, IID_NULL, 0, DISPATCH_PROPERTYPUT, &misnamed, &r, nullptr, nullptr),
      DISP_E_NONAMEDARGS);
}

TEST_F(InvokeTest, FailingMemberIsAnException) {
  VARIANT r;
  // Invoke reports just that the member failed; the member's own code travels in the scode field
  // of EXCEPINFO.
  EXPECT_EQ(Call(kFailId, {I4(E_ACCESSDENIED)}, &r), DISP_E_EXCEPTION);
  EXPECT_EQ(excep_.scode, E_ACCESSDENIED);
  // S_FALSE is non-zero but not a failure, so the test for an exception must look at the sign and
  // not compare with S_OK.
  EXPECT_EQ(Call(kFailId, {I4(S_FALSE)}, &r), S_OK);  // success codes are success
}

}  // namespace
