// The registry file: values round trip through the file, keys compare
// without case, trees delete cleanly, a malformed file is never rewritten,
// concurrent writers lose nothing, a link planted beside the file catches no
// write, and the file's location follows the environment and the conf file
// beside the runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/automation/registry.h"
#include "temp_registry.h"
#include "tests/support/scoped_env.h"

namespace {

using automation::RegDeleteTree;
using automation::RegEnumKeys;
using automation::RegKeyExists;
using automation::RegQueryValue;
using automation::RegSetValue;
using testsupport::ScopedEnv;

// Registry tests build a TempRegistry, whose constructor points AUTOMATION_REGISTRY at a file in a
// fresh directory, then drive the Reg calls and check their results or the bytes on disk. Query
// reads through the API while ReadFile bypasses it, so a test can tell what was stored from what
// is reported. RegistryLocation tests instead change environment variables through ScopedEnv and
// check which path is chosen. Where such a test also holds a TempRegistry, it needs just the
// directory, and ScopedEnv has to come second because it replaces the variable TempRegistry has
// set.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Any failure becomes "<missing>", which a test can tell from a value that is present but empty.
// An empty name reads the key's default value, written as @ in the file.
std::string Query(std::string_view key, std::string_view name = "") {
  std::string data;
  const HRESULT hr = RegQueryValue(key, name, &data);
  return SUCCEEDED(hr) ? data : "<missing>";
}

TEST(Registry, ValuesRoundTripThroughTheFile) {
  TempRegistry reg;
  EXPECT_EQ(automation::RegistryPath(), reg.path());
  ASSERT_EQ(RegSetValue("CLSID\\{X}\\InprocServer32", "", "/lib/x.so"), S_OK);
  ASSERT_EQ(RegSetValue("CLSID\\{X}\\InprocServer32", "ThreadingModel", "Apartment"), S_OK);
  // The quote, backslash and line break would each break a line-based quoted format if stored raw,
  // and the value name below carries a quote as well.
  const std::string tricky = "a \"quoted\" back\\slash\nnew line = [x]";
  ASSERT_EQ(RegSetValue("Odd\\Key", "na\"me", tricky), S_OK);

  EXPECT_EQ(Query("CLSID\\{X}\\InprocServer32"), "/lib/x.so");
  // Value names are matched without case too, not just keys.
  EXPECT_EQ(Query("clsid\\{x}\\inprocserver32", "threadingmodel"), "Apartment");
  EXPECT_EQ(Query("Odd\\Key", "na\"me"), tricky);
  // A header holds the key with plain backslashes and in the case it was given, unlike quoted
  // text, where a backslash starts an escape.
  EXPECT_NE(ReadFile(reg.path()).find("[CLSID\\{X}\\InprocServer32]"), std::string::npos);

  // Written as {x} and read as {X}, so a key in another case must replace the value and not start
  // a second key.
  ASSERT_EQ(RegSetValue("CLSID\\{x}\\InprocServer32", "", "/lib/y.so"), S_OK);  // overwrite
  EXPECT_EQ(Query("CLSID\\{X}\\InprocServer32"), "/lib/y.so");
  // A missing value in an existing key and a missing key give the same code. A null data pointer
  // is accepted for a mere existence check.
  EXPECT_EQ(RegQueryValue("CLSID\\{X}\\InprocServer32", "Other", nullptr), REGDB_E_KEYMISSING);
  EXPECT_EQ(RegQueryValue("Nowhere", "", nullptr), REGDB_E_KEYMISSING);
}

TEST(Registry, KeysEnumerateAndDeleteAsTrees) {
  TempRegistry reg;
  // A\B-x and A\BC begin with the text of A\B without being below it. In byte order '-' sorts
  // before the backslash, so A\B-x even falls between A\B and A\B\C.
  for (const char* key : {"A\\B", "A\\B\\C", "A\\B\\C\\D", "A\\B-x", "A\\BC", "Z"})
    ASSERT_EQ(RegSetValue(key, "", key), S_OK);
  std::vector<std::string> children;
  // B is listed once although it has deeper keys, and those do not appear.
  ASSERT_EQ(RegEnumKeys("a", &children), S_OK);
  EXPECT_EQ(children, (std::vector<std::string>{"B", "B-x", "BC"}));
  // An empty key lists the root. The vector is reused, so this also shows that old contents are
  // replaced and not appended to.
  ASSERT_EQ(RegEnumKeys("", &children), S_OK);
  EXPECT_EQ(children, (std::vector<std::string>{"A", "Z"}));
  EXPECT_TRUE(RegKeyExists("A"));  // only implied by its subkeys
  EXPECT_FALSE(RegKeyExists("A\\Q"));

  EXPECT_EQ(RegDeleteTree("a\\b"), S_OK);
  EXPECT_FALSE(RegKeyExists("A\\B"));
  EXPECT_FALSE(RegKeyExists("A\\B\\C\\D"));
  // The deletion must match whole key components; a plain prefix match on A\B would take these two
  // as well.
  EXPECT_EQ(Query("A\\B-x"), "A\\B-x");
  EXPECT_EQ(Query("A\\BC"), "A\\BC");
  // S_FALSE is a success code that says nothing was there to delete. The empty key, which means
  // the root to RegEnumKeys, is refused here instead of clearing everything.
  EXPECT_EQ(RegDeleteTree("A\\B"), S_FALSE);
  EXPECT_EQ(RegDeleteTree(""), E_INVALIDARG);
}

TEST(Registry, MalformedFileIsRefusedAndKept) {
  TempRegistry reg;
  // One fault per line: no syntax at all, text after a header, an empty key, an unquoted value, a
  // missing closing quote, an unknown escape, and text after the closing quote.
  const std::string bad_lines[] = {
      "this is not a value",    "[Key] trailing",    "[]", "@=unquoted", R"("name"="unterminated)",
      R"("n"="bad \q escape")", R"(@="v" trailing)",
  };
  for (const std::string& bad : bad_lines) {
    const std::string text = "[Good]\n@=\"1\"\n" + bad + "\n";
    std::ofstream(reg.path()) << text;
    EXPECT_EQ(RegQueryValue("Good", "", nullptr), REGDB_E_READREGDB) << bad;
    EXPECT_NE(automation::RegLastError().find(":3:"), std::string::npos)
        << automation::RegLastError();
    // Both kinds of write must give up too, since a rewrite from a half-read file would lose what
    // could not be parsed.
    EXPECT_EQ(RegSetValue("New", "", "x"), REGDB_E_READREGDB);
    EXPECT_EQ(RegDeleteTree("Good"), REGDB_E_READREGDB);
    EXPECT_EQ(ReadFile(reg.path()), text);
  }
  std::ofstream(reg.path()) << "@=\"value before any key\"\n";
  EXPECT_EQ(RegQueryValue("Good", "", nullptr), REGDB_E_READREGDB);
}

TEST(Registry, CommentsAndBlankLinesAreAllowed) {
  TempRegistry reg;
  // Covers both comment characters, an indented value line, and a default and a named value under
  // one key.
  std::ofstream(reg.path()) << "# hand-written\n\n[K]\n; note\n  @=\"v\"\n\"N\"=\"w\"\n";
  EXPECT_EQ(Query("K"), "v");
  EXPECT_EQ(Query("K", "N"), "w");
}

TEST(Registry, WritesLeaveNoTemporaryFiles) {
  TempRegistry reg;
  ASSERT_EQ(RegSetValue("K", "", "v"), S_OK);
  ASSERT_EQ(RegDeleteTree("K"), S_OK);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(reg.dir()))
    names.push_back(entry.path().filename().string());
  // The directory iterator gives no fixed order. The lock file is expected to remain, and so is
  // the registry, although its last key is gone.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"}));
}

// Whoever can write to the registry's directory may plant links there. The
// new file is written under a name nobody can have prepared a link for, so
// the links planted at every name the writer once used catch nothing.
TEST(Registry, TemporaryFileIsNewAndUnguessable) {
  TempRegistry reg;
  const std::string victim = reg.dir() + "/victim";
  std::ofstream(victim) << "precious";
  const std::vector<std::string> planted = {
      reg.path() + "." + std::to_string(getpid()) + ".tmp",
      reg.path() + ".tmp",
  };
  for (const std::string& link : planted) ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

  // Added after the victim and the links exist, so their creation is not reported. IN_NONBLOCK
  // makes the read loop below end once the queue is empty instead of waiting for more.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, reg.dir().c_str(), IN_CREATE), 0);
  ASSERT_EQ(RegSetValue("K", "", "one"), S_OK);
  // A second write supplies a second temporary name to compare with the first.
  ASSERT_EQ(RegSetValue("K", "", "two"), S_OK);
  std::vector<std::string> created;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) != "registry.lock")
        created.emplace_back(event->name);
      // Records vary in length, as len counts the name with its padding. A 29-character name
      // padded to 32 bytes after the 16-byte header makes a step of 48.
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);

  EXPECT_EQ(ReadFile(victim), "precious");
  for (const std::string& link : planted) {
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
  }
  EXPECT_EQ(Query("K"), "two");
  // One new file per write. Moving a file over the registry raises a move event and not IN_CREATE,
  // so the final name is not counted.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0], created[1]);
  for (const std::string& name : created) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(registry\.[a-z0-9]{16}\.tmp)"))) << name;
  }
  struct stat st {};
  // lstat does not follow links, so a link left at the registry's path would fail the regular file
  // check.
  ASSERT_EQ(lstat(reg.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Nor is the lock file opened through a link, which could create a file
// wherever the link points.
TEST(Registry, LockFileIsNotOpenedThroughALink) {
  TempRegistry reg;
  // Left uncreated, so that the link dangles and the existence check below reveals an open that
  // followed it.
  const std::string target = reg.dir() + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), (reg.path() + ".lock").c_str()), 0);
  EXPECT_EQ(RegSetValue("K", "", "v"), REGDB_E_WRITEREGDB);
  EXPECT_EQ(automation::RegLastError(), reg.path() + ".lock: a symbolic link, not followed");
  EXPECT_FALSE(std::filesystem::exists(target));
  // Without the lock nothing may be written, so the registry must not appear either.
  EXPECT_FALSE(std::filesystem::exists(reg.path()));
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  TempRegistry reg;
  constexpr int kWriters = 4;
  constexpr int kWrites = 15;
  std::vector<pid_t> children;
  // A write has to read the file, add its value and replace the file under one lock. Otherwise a
  // writer could put back a copy lacking another's value. With 4 processes making 15 writes, 60
  // values must be present at the end.
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i)
        ok &= RegSetValue("W" + std::to_string(w), std::to_string(i), "x") == S_OK;
      // _exit keeps the child out of the rest of the test and skips the exit handlers and buffered
      // output it inherited from the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // All writers must have ended before the values are counted, and a child killed by a signal
    // counts as a failure.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(Query("W" + std::to_string(w), std::to_string(i)), "x") << w << " " << i;
}

// Opening truncates, so cases can reuse one file, and the temporary stream closes at the end of
// the statement, before anything reads the file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RegistryLocation, PerUserWithoutAConfBesideTheRuntime) {
  TempRegistry scratch;
  const std::string dir = scratch.dir();  // holds no automation.conf
  const std::string xdg = dir + "/xdg";
  const std::string home = dir + "/home";
  // An absolute XDG_DATA_HOME is used; when unset or relative, the path comes from HOME. Neither
  // directory is created here, so the location does not depend on their existence.
  struct Case {
    const char* xdg_data_home;
    std::string expected;
  } cases[] = {
      {xdg.c_str(), xdg + "/automation/registry"},
      {nullptr, home + "/.local/share/automation/registry"},
      {"relative/ignored", home + "/.local/share/automation/registry"},
  };
  for (const Case& c : cases) {
    // A null pointer unsets a variable. AUTOMATION_REGISTRY has to go because TempRegistry set it
    // and it would win.
    ScopedEnv env{{"AUTOMATION_REGISTRY", nullptr},
                  {"XDG_DATA_HOME", c.xdg_data_home},
                  {"HOME", home.c_str()}};
    const automation::RegistryLocation where = automation::LocateRegistry(dir);
    EXPECT_EQ(where.path, c.expected) << (c.xdg_data_home ? c.xdg_data_home : "(unset)");
    EXPECT_EQ(where.origin, "per-user");
  }
}

// automation.conf beside the runtime names the registry; a faulty one names
// none, so that no call falls back to a registry the tree never meant.
TEST(RegistryLocation, ConfBesideTheRuntimeNamesTheRegistry) {
  TempRegistry scratch;
  const std::string dir = scratch.dir();
  const std::string conf = dir + "/automation.conf";
  struct Case {
    const char* name;
    std::string text;
    // A relative path is joined to the conf file's directory and not normalised, so the ".." stays
    // in the result.
    std::string path;   // expected, or empty
    // Where no line names a registry, the number is the count of lines read: 0 for the empty file,
    // 2 for "# nothing" and a blank line.
    std::string error;  // expected after "<conf>:", or empty
  } cases[] = {
      {"absolute", "registry = /srv/tree/automation-registry\n", "/srv/tree/automation-registry",
       ""},
      {"relative to the file", "registry=../automation-registry\n", dir + "/../automation-registry",
       ""},
      {"comments, blanks, CR LF, no final line end",
       "# written by the build\r\n\r\n  registry =  /r/reg  \r\n# end", "/r/reg", ""},
      {"empty file", "", "", "0: no \"registry = PATH\" line"},
      {"only comments", "# nothing\n\n", "", "2: no \"registry = PATH\" line"},
      {"no equals sign", "registry /r/reg\n", "", "1: expected \"registry = PATH\""},
      {"unknown key", "# c\nregistery = /r/reg\n", "", "2: unknown key \"registery\""},
      {"a key with control bytes, shown escaped", "reg\x1B[2J\rx = /r/reg\n", "",
       "1: unknown key \"reg\\x1B[2J\\rx\""},
      {"empty path", "registry =\n", "", "1: empty registry path"},
      {"given twice", "registry = /a\nregistry = /b\n", "",
       "2: registry given twice (first at line 1)"},
  };
  ScopedEnv env{{"AUTOMATION_REGISTRY", nullptr}};
  for (const Case& c : cases) {
    WriteFile(conf, c.text);
    const automation::RegistryLocation where = automation::LocateRegistry(dir);
    EXPECT_EQ(where.path, c.path) << c.name;
    // The origin is the conf file even when it is faulty, so a caller can still tell which file
    // decided.
    EXPECT_EQ(where.origin, conf) << c.name;
    EXPECT_EQ(where.error, c.error.empty() ? "" : conf + ":" + c.error) << c.name;
  }

  std::filesystem::remove(conf);
  // Reading a directory fails even for root, which a file without read permission would not. The
  // error has no line number, as no line was read.
  std::filesystem::create_directory(conf);  // there, but no file to read
  const automation::RegistryLocation unreadable = automation::LocateRegistry(dir);
  EXPECT_EQ(unreadable.path, "");
  EXPECT_EQ(unreadable.error, conf + ": Is a directory");
}

TEST(RegistryLocation, TheEnvironmentComesFirst) {
  TempRegistry scratch;
  // The conf file stays in place throughout, so the first lookup shows the variable outranking it
  // and the second shows the lookup moving on to it.
  WriteFile(scratch.dir() + "/automation.conf", "registry = /from/conf\n");
  {
    ScopedEnv env{{"AUTOMATION_REGISTRY", "/from/env"}};
    const automation::RegistryLocation where = automation::LocateRegistry(scratch.dir());
    EXPECT_EQ(where.path, "/from/env");
    EXPECT_EQ(where.origin, "AUTOMATION_REGISTRY");
  }
  ScopedEnv empty{{"AUTOMATION_REGISTRY", ""}};  // empty counts as unset
  EXPECT_EQ(automation::LocateRegistry(scratch.dir()).path, "/from/conf");
}

// This test program loads the build tree's runtime, so it uses the build
// tree's registry, which the build named in the runtime's automation.conf.
TEST(RegistryLocation, ABuildTreeUsesItsOwnRegistry) {
  // No TempRegistry here, so calls reach the build tree's real registry; the test must ask for
  // paths and write nothing.
  ScopedEnv env{{"AUTOMATION_REGISTRY", nullptr}};
  const automation::RegistryLocation where = automation::CurrentRegistry();
  EXPECT_EQ(where.path, BUILD_REGISTRY);
  EXPECT_EQ(where.origin,
            std::filesystem::canonical(OLEAUT32_PATH).parent_path() / "automation.conf");
  EXPECT_EQ(automation::RegistryPath(), BUILD_REGISTRY);
}

TEST(Registry, BadKeysAreRefused) {
  TempRegistry reg;
  EXPECT_EQ(RegSetValue("", "", "v"), E_INVALIDARG);
  // Two backslashes: separators with no name between them make no key.
  EXPECT_EQ(RegSetValue("\\\\", "", "v"), E_INVALIDARG);
  // A line break would split the key's header line in the file.
  EXPECT_EQ(RegSetValue("A\nB", "", "v"), E_INVALIDARG);
  EXPECT_FALSE(std::filesystem::exists(reg.path()));
}

}  // namespace
