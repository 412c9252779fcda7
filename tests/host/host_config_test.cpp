// The host stand-in's configuration file: what good files give, the line
// each kind of fault is reported on, how a fault's message shows the bytes it
// quotes, and which files are read at all.
#include "platform/host/host_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using mxhost::Config;
using mxhost::ServiceSettings;

// Checks the configuration reader at two levels. The text tests hand strings to ParseConfig, with
// no file on disk, and compare the resulting Config or the error message; the note test passes the
// whole parse result on to MissingSectionNote. The HostConfigFile tests go through LoadConfig,
// which takes its path from the environment variable that kConfigVariable names, so they write
// real files first and then point the variable at them. That variable belongs to the whole
// process, so the fixture clears it after a test. The tables list input beside expected output,
// and a new rule of the format usually means a new row.
constexpr uint32_t kAny = 0;
constexpr uint32_t kLoopback = 0x7F000001;

// Compares whole Config values, so a service or context too many fails as surely as a missing one.
// Numbers are read as decimal whatever zeros lead them: port=00080 gives 80 and context 007 gives
// 7.
TEST(HostConfig, GoodFiles) {
  struct Case {
    const char* what;
    std::string text;
    // The outer braces hold the services, then the contexts. A service's settings run address,
    // port, clients per address, telnet, and those left off the end keep their defaults, so
    // {kLoopback, 5} has no limit and telnet off. Names are expected in code page bytes, one per
    // character: the euro sign is three bytes in the file and the single byte 0x80 here, and a
    // four-byte emoji becomes one '?'.
    Config expected;
  } cases[] = {
      {"empty file", "", {}},
      {"comments, blank lines, CRLF, byte order mark",
       "\xEF\xBB\xBF# a comment\r\n\r\n   # indented comment\r\n\t\r\n",
       {}},
      {"the documented example",
       "# comment lines and blank lines are ignored\n"
       "[service SVCKIT32 Test]\n"
       "address = 127.0.0.1\n"
       "port = 4023\n"
       "\n"
       "[contexts]\n"
       "1 = Sysop\n"
       "12 = Jane Doe\n",
       {{{"SVCKIT32 Test", {kLoopback, 4023}}}, {{1, "Sysop"}, {12, "Jane Doe"}}}},
      {"keys left out keep their defaults, no final newline",
       "[service A]\nport=1\n[service B]\naddress=0.0.0.0\n[service C]",
       {{{"A", {kLoopback, 1}}, {"B", {kAny, 0}}, {"C", {kLoopback, 0}}}, {}}},
      {"port limits",
       "[service A]\nport = 0\n[service B]\nport = 65535\n[service C]\nport=00080",
       {{{"A", {kLoopback, 0}}, {"B", {kLoopback, 65535}}, {"C", {kLoopback, 80}}}, {}}},
      {"blanks around the service name and inside the brackets",
       "[  service \t Spaced  Name  ]\nport = 7\n",
       {{{"Spaced  Name", {kLoopback, 7}}}, {}}},
      {"context numbers over the whole 32-bit range",
       "[contexts]\n-2147483648 = Low\n2147483647 = High\n-1 = Minus\n0 = Zero\n007 = Seven\n",
       {{}, {{INT32_MIN, "Low"}, {INT32_MAX, "High"}, {-1, "Minus"}, {0, "Zero"}, {7, "Seven"}}}},
      {"user names: trimmed, '=' kept, empty allowed",
       "[contexts]\n1 =\t Jane  Doe \t\n2 = a=b\n3 =\n",
       {{}, {{1, "Jane  Doe"}, {2, "a=b"}, {3, ""}}}},
      {"UTF-8 names become code page bytes, '?' where there is none",
       "[service Caf\xC3\xA9]\n[contexts]\n1 = Zo\xC3\xAB\n2 = \xE2\x82\xAC\xC5\xA0\n"
       "3 = \xE4\xB8\xAD\n4 = \xF0\x9F\x98\x80!\n",
       {{{"Caf\xE9", {}}}, {{1, "Zo\xEB"}, {2, "\x80\x8A"}, {3, "?"}, {4, "?!"}}}},
      {"limits of clients per address, the key left out is no limit",
       "[service A]\nmax clients per address = 1\n[service B]\nmax clients per address=1000\n"
       "[service C]\naddress = 0.0.0.0\nmax clients per address = 004\nport = 9\n[service D]\n",
       {{{"A", {kLoopback, 0, 1}},
         {"B", {kLoopback, 0, 1000}},
         {"C", {kAny, 9, 4}},
         {"D", {kLoopback, 0, 0}}},
        {}}},
      {"telnet per service, off where it is left out",
       "[service A]\ntelnet = yes\n[service B]\ntelnet=no\nport = 5\n[service C]\n",
       {{{"A", {kLoopback, 0, 0, true}}, {"B", {kLoopback, 5, 0, false}}, {"C", {}}}, {}}},
      {"two contexts sections merge",
       "[contexts]\n1 = A\n[service S]\n[contexts]\n2 = B\n",
       {{{"S", {}}}, {{1, "A"}, {2, "B"}}}},
  };
  for (const auto& c : cases) {
    mxhost::ConfigResult r = mxhost::ParseConfig(c.text, "good.conf");
    // A refused text ends the test here, since its config is not worth comparing; a mere
    // difference in the config below lets the remaining rows run.
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.config, c.expected) << c.what;
  }
}

TEST(HostConfig, FaultsNameTheFileAndLine) {
  struct Case {
    std::string text;
    // Counted from 1. For something given twice it is the line of the second one.
    int line;
    const char* says;
  } cases[] = {
      {"[servers]", 1, "unknown section [servers]"},
      {"[service]", 1, "service section without a name"},
      {"[service  ]", 1, "service section without a name"},
      {"[serviceX]", 1, "unknown section [serviceX]"},
      {"[service X", 1, "without closing"},
      {"port = 1", 1, "\"port\" outside any section"},
      {"[service X]\nhost = a", 2, "unknown key \"host\""},
      {"[service X]\nPort = 1", 2, "unknown key \"Port\""},
      {"[service X]\nport 4023", 2, "line without \"=\""},
      {"[service X]\nport = 65536", 2, "bad port \"65536\""},
      {"[service X]\nport = -1", 2, "bad port"},
      {"[service X]\nport = 4023x", 2, "bad port"},
      {"[service X]\nport = 123456", 2, "bad port"},
      {"[service X]\nport =", 2, "bad port \"\""},
      {"[service X]\nport = +80", 2, "bad port"},
      {"[service X]\naddress = localhost", 2, "bad address \"localhost\""},
      {"[service X]\naddress = 1.2.3", 2, "bad address"},
      {"[service X]\naddress = 256.0.0.1", 2, "bad address"},
      {"[service X]\naddress = ::1", 2, "bad address"},
      {"[service X]\naddress =", 2, "bad address"},
      {std::string("[service X]\naddress = 127.0.0.1\0junk", 36), 2, "bad address"},
      {"[service X]\nport = 1\nport = 2", 3, "\"port\" given twice"},
      {"[service X]\naddress = 127.0.0.1\naddress = 127.0.0.1", 3, "\"address\" given twice"},
      {"[service X]\n[service X]", 2, "service \"X\" listed twice"},
      {"[service X]\nmax clients per address = 0", 2,
       "bad max clients per address \"0\" (1 to 1000)"},
      {"[service X]\nmax clients per address = 1001", 2, "bad max clients per address"},
      {"[service X]\nmax clients per address = 99999999999", 2, "bad max clients per address"},
      {"[service X]\nmax clients per address = -1", 2, "bad max clients per address"},
      {"[service X]\nmax clients per address = +3", 2, "bad max clients per address"},
      {"[service X]\nmax clients per address = 2.5", 2, "bad max clients per address"},
      {"[service X]\nmax clients per address = 3 4", 2, "bad max clients per address"},
      {"[service X]\nmax clients per address =", 2, "bad max clients per address \"\""},
      {"[service X]\nmax clients per address = 2\nmax clients per address = 2", 3,
       "\"max clients per address\" given twice"},
      {"[service X]\nmax  clients per address = 2", 2,
       "unknown key \"max  clients per address\" in a service section (address, port, max "
       "clients per address or telnet)"},
      {"[service X]\ntelnet = on", 2, "bad telnet \"on\" (yes or no)"},
      {"[service X]\ntelnet = Yes", 2, "bad telnet \"Yes\""},
      {"[service X]\ntelnet = 1", 2, "bad telnet \"1\""},
      {"[service X]\ntelnet =", 2, "bad telnet \"\""},
      {"[service X]\ntelnet = yes\ntelnet = yes", 3, "\"telnet\" given twice"},
      {"[service X]\nTelnet = yes", 2, "unknown key \"Telnet\""},
      {"[contexts]\ntelnet = yes", 2, "bad context number \"telnet\""},
      {"[service X]\nMax clients per address = 2", 2, "unknown key"},
      {"[contexts]\nmax clients per address = 2", 2, "bad context number"},
      {"[contexts]\nabc = Jane", 2, "bad context number \"abc\""},
      {"[contexts]\n2147483648 = Jane", 2, "bad context number"},
      {"[contexts]\n-2147483649 = Jane", 2, "bad context number"},
      {"[contexts]\n99999999999999999999 = Jane", 2, "bad context number"},
      {"[contexts]\n+1 = Jane", 2, "bad context number"},
      {"[contexts]\n1.5 = Jane", 2, "bad context number"},
      {"[contexts]\n- = Jane", 2, "bad context number"},
      {"[contexts]\n= Jane", 2, "bad context number \"\""},
      {"[contexts]\n1 = A\n01 = B", 3, "context 01 given twice"},
      {"[contexts]\n1 = \xFF", 2, "not valid UTF-8"},
      {"[contexts]\n1 = \xC0\xAF", 2, "not valid UTF-8"},          // overlong '/'
      {"[contexts]\n1 = \xE2\x82", 2, "not valid UTF-8"},          // cut short
      {"[contexts]\n1 = \xED\xA0\x80", 2, "not valid UTF-8"},      // a surrogate
      {"[contexts]\n1 = \xF4\x90\x80\x80", 2, "not valid UTF-8"},  // above U+10FFFF
      {"[service \x80]", 1, "not valid UTF-8"},
      // The line number counts comments, blank lines and CRLF lines.
      {"# c\r\n\r\n[service A]\r\nport = 1\r\n\r\n# c\r\nport = 2\r\n", 7, "given twice"},
  };
  for (const auto& c : cases) {
    mxhost::ConfigResult r = mxhost::ParseConfig(c.text, "/etc/x.conf");
    ASSERT_FALSE(r.ok) << c.text;
    std::string prefix = "/etc/x.conf:" + std::to_string(c.line) + ": ";
    // substr cuts to what is there, so a message shorter than the prefix compares unequal instead
    // of throwing.
    EXPECT_EQ(r.error.substr(0, prefix.size()), prefix) << c.text << " -> " << r.error;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.text << " -> " << r.error;
  }
}

// A fault's message goes to a terminal: nothing the file holds may reach it
// as a control character, and every escape reads one way.
TEST(HostConfig, FaultMessagesEscapeWhatCouldControlATerminal) {
  struct Case {
    // In the row for the one-character CSI the literal is split before "31m" because a hex escape
    // takes all the hex digits that follow; unsplit, \x9B would swallow the 3 and the 1.
    std::string value;
    // The value as quoted in the message, quotation marks included. Doubling the backslash keeps
    // escapes unambiguous: the text C:\x41 shows as C:\\x41, so it cannot be taken for an escaped
    // byte 0x41.
    const char* shown;
  } cases[] = {
      {"\x1B[2J\x1B]0;owned\x07", "\"\\x1B[2J\\x1B]0;owned\\x07\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"a\tb\x7F", "\"a\\tb\\x7F\""},
      {"a\rb", "\"a\\rb\""},
      {"\xC2\x9B"
       "31m",
       "\"\\u009B31m\""},              // the one-character CSI, as UTF-8
      {"\xFF\xC2", "\"\\xFF\\xC2\""},  // not UTF-8
      {"C:\\x41", "\"C:\\\\x41\""},    // a backslash is doubled
      {"Jos\xC3\xA9 \xE2\x82\xAC", "\"Jos\xC3\xA9 \xE2\x82\xAC\""},  // printable UTF-8 stays
  };
  for (const auto& c : cases) {
    // A bad port quotes its value back, which makes it a handy carrier for arbitrary bytes. The
    // value must not hold a line feed, which would end the line; a carriage return inside the line
    // stays part of the value.
    mxhost::ConfigResult r = mxhost::ParseConfig("[service X]\nport = " + c.value, "x.conf");
    ASSERT_FALSE(r.ok);
    // The full message is compared, so a stray raw byte anywhere in it fails. The row that is not
    // UTF-8 must still be reported as a bad port.
    EXPECT_EQ(r.error, std::string("x.conf:2: bad port ") + c.shown + " (0 to 65535)");
  }
  // The file name and the section name are escaped too. A raw line feed in the name would split
  // the message in two.
  mxhost::ConfigResult r = mxhost::ParseConfig("[\x1B]", "a\nb.conf");
  EXPECT_EQ(r.error, "a\\nb.conf:1: unknown section [\\x1B]");
}

TEST(HostConfig, SettingsOfUnlistedServiceAreTheDefaults) {
  Config config{{{"A", {kAny, 5, 3}}}, {}};
  EXPECT_EQ(config.SettingsOf("A"), (ServiceSettings{kAny, 5, 3}));
  EXPECT_EQ(config.SettingsOf("B"), (ServiceSettings{kLoopback, 0}));
  EXPECT_EQ(config.SettingsOf("a"), (ServiceSettings{kLoopback, 0}));  // names are exact
}

// A service starting on the defaults in a file with service sections is
// told so, with the section it probably meant when one differs from its
// name only in case or blanks.
TEST(HostConfig, MissingSectionNote) {
  // Starts with the semicolon because it follows either the bare statement or the bracketed near
  // match.
  const std::string defaults = "; using 127.0.0.1 and a port the system picks";
  const std::string none =
      "service \"SVCKIT32 Test\": no [service SVCKIT32 Test] section in h.conf";
  struct Case {
    const char* what;
    std::string text;
    std::string service;  // 8-bit text of the code page
    // Empty means no note: the service has its own section, or the file has no service section at
    // all.
    std::string expected;
  } cases[] = {
      {"its own section", "[service SVCKIT32 Test]\n", "SVCKIT32 Test", ""},
      {"no file content", "", "SVCKIT32 Test", ""},
      {"contexts only", "[contexts]\n1 = Sysop\n", "SVCKIT32 Test", ""},
      {"case differs", "# comment\n\n[service svckit32 test]\nport = 1\n", "SVCKIT32 Test",
       none + " (there is [service svckit32 test] at line 3: names must match exactly)" + defaults},
      {"blanks differ", "[service A]\n[service SVCKIT32  Test]\n", "SVCKIT32 Test",
       none + " (there is [service SVCKIT32  Test] at line 2: names must match exactly)" +
           defaults},
      {"blank left out, case differs", "[service Svckit32Test]\n", "SVCKIT32 Test",
       none + " (there is [service Svckit32Test] at line 1: names must match exactly)" + defaults},
      {"the first near match is named",
       "[service svckit32 test]\n[contexts]\n[service SVCKIT32 TEST]\n", "SVCKIT32 Test",
       none + " (there is [service svckit32 test] at line 1: names must match exactly)" + defaults},
      {"other sections only", "[service Chat]\n[service SVCKIT32 Tests]\n", "SVCKIT32 Test",
       none + defaults},
      // Letters beyond ASCII compare exactly; the names show as UTF-8.
      {"a letter beyond ASCII", "[service \xC3\x89t\xC3\xA9]\n", "\xE9t\xE9",
       "service \"\xC3\xA9t\xC3\xA9\": no [service \xC3\xA9t\xC3\xA9] section in h.conf" +
           defaults},
      {"control bytes are escaped", "[service A]\n", "S\x1B",
       "service \"S\\x1B\": no [service S\\x1B] section in h.conf" + defaults},
  };
  for (const Case& c : cases) {
    const mxhost::ConfigResult r = mxhost::ParseConfig(c.text, "h.conf");
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    // Takes the parse result and not just its config, since the note names the file and the line
    // of the near match.
    EXPECT_EQ(mxhost::MissingSectionNote(r, c.service), c.expected) << c.what;
  }
  // The embedded default has no file to name.
  EXPECT_EQ(mxhost::MissingSectionNote(mxhost::ConfigResult{true, {}, {}, {}, {}}, "S"), "");
}

// The test framework builds a new fixture object for each test, so each gets its own directory.
class HostConfigFile : public testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so the variable does not leak into the next
  // test.
  void TearDown() override { unsetenv(mxhost::kConfigVariable); }
  // Replaces the same file at each call and returns the same path, so a test can change the
  // content without setting the variable again.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/host.conf";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // LoadConfig runs. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testsupport::TempDir temp_{"mxhost-config"};
  // Must stay below temp_: members are initialised in the order of declaration, and this one reads
  // temp_.
  const std::string dir_ = temp_.path().string();
};

TEST_F(HostConfigFile, UnsetOrEmptyVariableGivesTheDefault) {
  unsetenv(mxhost::kConfigVariable);
  mxhost::ConfigResult r = mxhost::LoadConfig();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.config, Config{});
  setenv(mxhost::kConfigVariable, "", 1);
  r = mxhost::LoadConfig();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.config, Config{});
}

TEST_F(HostConfigFile, ReadsTheNamedFile) {
  std::string path = Write("[contexts]\n5 = Five\n");
  setenv(mxhost::kConfigVariable, path.c_str(), 1);
  mxhost::ConfigResult r = mxhost::LoadConfig();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.config.contexts, (std::map<int32_t, std::string>{{5, "Five"}}));

  // The variable still names this path, so the next call shows that LoadConfig reads the file
  // afresh. The line "six" has no "=" and is the third.
  Write("[contexts]\n5 = Five\nsix\n");
  r = mxhost::LoadConfig();
  ASSERT_FALSE(r.ok);
  // The 3 added to the path's length covers ":3:".
  EXPECT_EQ(r.error.substr(0, path.size() + 3), path + ":3:");
}

TEST_F(HostConfigFile, UnreadableFileIsAFault) {
  for (const std::string& path : {dir_ + "/missing.conf", dir_}) {
    setenv(mxhost::kConfigVariable, path.c_str(), 1);
    mxhost::ConfigResult r = mxhost::LoadConfig();
    ASSERT_FALSE(r.ok) << path;
    // The 15 is the length of ": cannot read: ". No line number follows the path, and the system's
    // reason after it is left open.
    EXPECT_EQ(r.error.substr(0, path.size() + 15), path + ": cannot read: ") << r.error;
  }
}

// Only a regular file is read. A FIFO would block the start until a writer
// came (with the service's signals masked), a device might never end.
TEST_F(HostConfigFile, AnythingButARegularFileIsRefused) {
  std::string fifo = dir_ + "/fifo.conf";
  // This may end the test because the thread does not exist yet. From its start to its join only
  // EXPECT is used: returning with the thread unjoined would terminate the program.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Should the read wait for a writer after all, this one comes, so that the
  // test fails instead of hanging.
  std::promise<void> read_done;
  // Returns as soon as the promise is set. Failing that, after 10 seconds it opens the FIFO for
  // writing, which releases a reader blocked in open, and the close then gives that reader an end
  // of file. O_NONBLOCK makes the open fail at once when there is no reader, so the thread itself
  // cannot hang.
  std::thread writer([&fifo, done = read_done.get_future()] {
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo, "a FIFO"},
      {dir_, "a directory"},
      {"/dev/null", "a character device"},
  };
  for (const auto& c : cases) {
    setenv(mxhost::kConfigVariable, c.path.c_str(), 1);
    mxhost::ConfigResult r = mxhost::LoadConfig();
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.error, c.path + ": cannot read: not a regular file (" + c.kind + ")");
  }
  // Must come before the join, which would otherwise wait out the writer's 10 seconds.
  read_done.set_value();
  writer.join();
  unlink(fifo.c_str());

  // A link to a regular file is that file.
  std::string link = dir_ + "/link.conf";
  // Write runs before symlink, so the target exists by then, and the string it returns lives until
  // the call is over.
  ASSERT_EQ(symlink(Write("[contexts]\n7 = Seven\n").c_str(), link.c_str()), 0);
  setenv(mxhost::kConfigVariable, link.c_str(), 1);
  mxhost::ConfigResult r = mxhost::LoadConfig();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.config.contexts, (std::map<int32_t, std::string>{{7, "Seven"}}));
  unlink(link.c_str());
}

}  // namespace
