// Where a failed creation's advice finds regsvr and the server library: the
// layouts of a build tree and of installs, what is passed over, and the
// command's words.
#include "platform/automation/register_advice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture_server.h"
#include "temp_registry.h"

namespace {

namespace fs = std::filesystem;

std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? buf : path;
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

constexpr fs::perms kExecutable = fs::perms::owner_all;
constexpr fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(RegisterAdvice, FindsRegsvrBesideTheRuntimeOrInTheInstallsBin) {
  TempRegistry scratch;  // for its directory
  const fs::path root = scratch.dir();
  struct Case {
    const char* layout;
    const char* runtime_dir;            // below root
    std::vector<const char*> programs;  // executable files below root
    std::vector<const char*> others;    // not executable
    const char* expected;               // below root; "" for none
  } cases[] = {
      {"build tree", "build/bin", {"build/bin/regsvr"}, {}, "build/bin/regsvr"},
      {"install", "opt/lib", {"opt/bin/regsvr"}, {}, "opt/bin/regsvr"},
      {"install with a multiarch libdir",
       "usr/lib/x86_64-linux-gnu",
       {"usr/bin/regsvr"},
       {},
       "usr/bin/regsvr"},
      {"the runtime's own directory first",
       "both/lib",
       {"both/lib/regsvr", "both/bin/regsvr"},
       {},
       "both/lib/regsvr"},
      {"a regsvr that cannot run is passed over", "plain/lib", {}, {"plain/bin/regsvr"}, ""},
      {"a directory named regsvr is passed over", "dirs/lib", {}, {}, ""},
      {"none at all", "empty/lib", {}, {}, ""},
  };
  fs::create_directories(root / "dirs/bin/regsvr");
  for (const Case& c : cases) {
    fs::create_directories(root / c.runtime_dir);
    for (const char* p : c.programs) WriteFile(root / p, "#!/bin/sh\n", kExecutable);
    for (const char* p : c.others) WriteFile(root / p, "#!/bin/sh\n", kPlain);
    const std::string expected = *c.expected ? (root / c.expected).string() : "";
    EXPECT_EQ(automation::FindRegsvr((root / c.runtime_dir).string()), expected) << c.layout;
  }
  EXPECT_EQ(automation::FindRegsvr(""), "");
}

// Only a shared object that defines the server's entry points and hands out
// the class is named; the file is never mistaken for another by its name.
TEST(RegisterAdvice, FindsTheLibraryThatServesTheClass) {
  TempRegistry scratch;
  const fs::path dir = fs::path(scratch.dir()) / "lib";
  fs::create_directories(dir);
  // Libraries that are not the server: one whose DllGetClassObject is its
  // dependency's, a file that only has a library's name, a directory.
  fs::copy_file(DEPENDENT_PATH, dir / "libadependent.so");
  WriteFile(dir / "libbjunk.so", "not an ELF file", kPlain);
  fs::create_directories(dir / "libcdir.so");
  EXPECT_EQ(automation::FindServerLibrary(dir.string(), CLSID_Gadget), "");

  // The server under a name that is not a library's is not looked at.
  fs::copy_file(FIXTURE_PATH, dir / "gadget.bin");
  EXPECT_EQ(automation::FindServerLibrary(dir.string(), CLSID_Gadget), "");

  fs::copy_file(FIXTURE_PATH, dir / "libgadget.so.2");
  EXPECT_EQ(automation::FindServerLibrary(dir.string(), CLSID_Gadget),
            (dir / "libgadget.so.2").string());
  // It serves Gadget and nothing else.
  const CLSID other = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(automation::FindServerLibrary(dir.string(), other), "");
}

TEST(RegisterAdvice, ShellWords) {
  struct Case {
    std::string word, expected;
  } cases[] = {
      {"/home/me/opt/svckit32/bin/regsvr", "/home/me/opt/svckit32/bin/regsvr"},
      {"/a/lib-x_1.so.1,v=2:@%+", "/a/lib-x_1.so.1,v=2:@%+"},
      {"/my dir/regsvr", "'/my dir/regsvr'"},
      {"/it's/$HOME", "'/it'\\''s/$HOME'"},
      {"", "''"},
  };
  for (const Case& c : cases) EXPECT_EQ(automation::ShellWord(c.word), c.expected) << c.word;
}

// The advice as a whole: the registry variable goes into the command only
// when it chose the registry, and a library already registered under any of
// its names gets no advice to register it again.
TEST(RegisterAdvice, TheCommandAndWhenThereIsNone) {
  TempRegistry scratch;
  const std::string bin = fs::path(RealPath(OLEAUT32_PATH)).parent_path().string();
  const std::string fixture = RealPath(FIXTURE_PATH);
  const std::string link = scratch.dir() + "/link.so";
  fs::create_symlink(fixture, link);
  const std::string regsvr = bin + "/regsvr";
  using automation::RegistryLocation;
  const RegistryLocation by_variable{"/r/registry", automation::kRegistryVariable, ""};
  const RegistryLocation per_user{"/home/me/.local/share/automation/registry", "per-user", ""};
  const RegistryLocation none{"", "/b/automation.conf",
                              "/b/automation.conf:1: empty registry path"};
  struct Case {
    const char* what;
    RegistryLocation where;
    std::string registered;
    std::string expected;
  } cases[] = {
      {"not registered, variable", by_variable, "",
       "; register it with: AUTOMATION_REGISTRY=/r/registry " + regsvr + " " + fixture},
      {"not registered, per-user", per_user, "", "; register it with: " + regsvr + " " + fixture},
      {"another library registered", per_user, "/gone/libgadget.so",
       "; register it with: " + regsvr + " " + fixture},
      {"this very library registered", per_user, fixture, ""},
      {"this library registered through a link", per_user, link, ""},
      {"no registry to register into", none, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(automation::RegisterAdvice(bin, c.where, CLSID_Gadget, c.registered), c.expected)
        << c.what;

  // Without a regsvr the advice says so, and names the library.
  const fs::path lib = fs::path(scratch.dir()) / "lib";
  fs::create_directories(lib);
  fs::copy_file(FIXTURE_PATH, lib / "libgadget.so");
  EXPECT_EQ(automation::RegisterAdvice(lib.string(), per_user, CLSID_Gadget, ""),
            "; register " + (lib / "libgadget.so").string() +
                " with regsvr (there is none beside the runtime in " + lib.string() + ")");
}

}  // namespace
