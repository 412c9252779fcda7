// The host binder against fixture libraries: where libraries are looked for,
// lookup by name and by ordinal, what a missing library or routine does, and
// the conversion of texts and records to the host's 8-bit form and back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fixture.h"
#include "hostapi/host.h"
#include "platform/codepage/codepage.h"

namespace {

namespace fs = std::filesystem;
using hostapi::Host;
using hostapi::HostError;
using hostapi::LibraryNames;

// Linux resolves /proc/self/exe to the running executable, so the directory does not depend on
// where the test is started from.
fs::path BinDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// The log of a fixture library beside the test program, loading it if needed
// (the binder then finds the same loaded library).
FixtureLog& Fixture(const std::string& name) {
  // The path contains a slash, so dlopen opens exactly this file and does not go through the
  // library search path.
  std::string path = (BinDir() / ("lib" + name + ".so")).string();
  // The handle is never closed, so the library stays loaded and the returned reference stays
  // valid. The log therefore keeps its values from one test to the next in the same process, and a
  // test sets the answers it relies on.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) throw std::runtime_error(dlerror());
  auto state = reinterpret_cast<FixtureLog* (*)()>(dlsym(handle, "FixtureState"));
  if (state == nullptr) throw std::runtime_error(path + " has no FixtureState");
  return *state();
}

// Gives all three library slots the same name, so that one fixture library serves every routine of
// the host.
LibraryNames All(const std::string& name) {
  return {name, name, name};
}

// Returns the message of the HostError the call throws, or a fixed text when it returns normally.
// Any other exception passes through and fails the test.
template <typename Call>
std::string HostErrorOf(Call call) {
  try {
    call();
  } catch (const HostError& e) {
    return e.what();
  }
  return "(no HostError)";
}

// Copies the bytes because a record's offset in a plain byte array carries no alignment promise
// for an int32_t; the value is read in the machine's own byte order.
int32_t Load32(const unsigned char* bytes, size_t offset) {
  int32_t v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

TEST(HostBinding, PassesArgumentsExactly) {
  FixtureLog& log = Fixture("mxfixture");
  Host host(All("mxfixture"));

  log.result = 4711;
  // The window handle and the version use both 16-bit halves, so an argument cut to 16 bits on the
  // way would show up.
  EXPECT_EQ(host.DrmStartupService(0x12345678, u"SVCKIT32 Test", u"Varrow \u00E9\u20AC\u4E2D",
                                   0x7FFF0001, 1024),
            4711);
  EXPECT_STREQ(log.last, "DrmStartupService");
  EXPECT_EQ(log.hWnd, 0x12345678);
  EXPECT_STREQ(log.name, "SVCKIT32 Test");
  EXPECT_STREQ(log.vendor, "Varrow \xE9\x80?");  // a character without a byte becomes '?'
  EXPECT_EQ(log.version, 0x7FFF0001);
  EXPECT_EQ(log.message, 1024);

  log.result = -1;
  EXPECT_EQ(host.DrmAcceptConnection(-5, 77, 1025), -1);
  EXPECT_STREQ(log.last, "DrmAcceptConnection");
  EXPECT_EQ(log.listen_socket, -5);
  EXPECT_EQ(log.hWnd, 77);
  EXPECT_EQ(log.message16, 1025);

  log.result = -3;
  // The counter carries over from earlier calls, so only its increase by one can be checked.
  int calls = log.calls;
  EXPECT_EQ(host.MarlixServerDeleteContext(), -3);
  EXPECT_STREQ(log.last, "MarlixServerDeleteContext");
  EXPECT_EQ(log.calls, calls + 1);
}

// Two calls, so that every byte value goes to the host once and comes back once.
TEST(HostBinding, ServiceRecordCrossesByteExact) {
  FixtureLog& log = Fixture("mxfixture");
  Host host(All("mxfixture"));
  for (int half = 0; half < 2; ++half) {
    // In the first round bytes 0 to 127 go out and 128 to 255 come back; the second round swaps
    // the halves. Name takes the first 64 values of a half and Vendor the next 64.
    int out = half * 128;         // first byte value sent
    int back = (1 - half) * 128;  // first byte value answered
    hostapi::ServiceRecord record;
    for (int i = 0; i < 64; ++i) {
      record.Name[i] = codepage::ToChar(static_cast<unsigned char>(out + i));
      record.Vendor[i] = codepage::ToChar(static_cast<unsigned char>(out + 64 + i));
      log.service_reply.Name[i] = static_cast<char>(back + i);
      log.service_reply.Vendor[i] = static_cast<char>(back + 64 + i);
    }
    record.Version = 0x11223344;
    record.Flags = -2;
    record.Port = 0x00ABCDEF;
    log.service_reply.Version = -7;
    log.service_reply.Flags = 0x01020304;
    log.service_reply.Port = 4023;
    log.result = 1;

    EXPECT_EQ(host.vbGetServiceByName(u"SVCKIT32 Test", record), 1);
    EXPECT_STREQ(log.name, "SVCKIT32 Test");
    // Name fills offsets 0 to 63 and Vendor 64 to 127, so the two texts are checked as one run.
    // The three 32-bit fields follow at 128, 132 and 136.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(log.service_in[i], out + i) << "offset " << i;
    EXPECT_EQ(Load32(log.service_in, 128), 0x11223344);
    EXPECT_EQ(Load32(log.service_in, 132), -2);
    EXPECT_EQ(Load32(log.service_in, 136), 0x00ABCDEF);

    // The same record object carries the answer, so its fields must now hold the reply instead of
    // what was sent.
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(record.Name[i], codepage::ToChar(static_cast<unsigned char>(back + i)));
      ASSERT_EQ(record.Vendor[i], codepage::ToChar(static_cast<unsigned char>(back + 64 + i)));
    }
    EXPECT_EQ(record.Version, -7);
    EXPECT_EQ(record.Flags, 0x01020304);
    EXPECT_EQ(record.Port, 4023);
  }
}

TEST(HostBinding, CharacterWithoutByteCrossesAsQuestionMark) {
  FixtureLog& log = Fixture("mxfixture");
  Host host(All("mxfixture"));
  hostapi::ServiceRecord record;
  // The first character of Name and the last of Vendor land at offsets 0 and 127, the two ends of
  // the record's text part.
  record.Name[0] = u'\u4E2D';
  record.Vendor[63] = u'\u0080';  // a C1 control no byte stands for
  host.vbGetServiceByName(u"x", record);
  EXPECT_EQ(log.service_in[0], '?');
  EXPECT_EQ(log.service_in[127], '?');
  EXPECT_EQ(log.service_in[1], 0);  // zero characters cross as zero bytes
}

TEST(HostBinding, ContextInfoCrossesByteExactThroughOrdinalThree) {
  FixtureLog& log = Fixture("mxfixture");
  Host host(All("mxfixture"));
  hostapi::ContextInfo info;
  info.Context = 12;
  info.Node = -9;
  for (int i = 0; i < 72; ++i) info.UserName[i] = codepage::ToChar(static_cast<unsigned char>(i));
  // Counts down from 255 to 0 and starts again; 816 bytes hold three full rounds and 48 more, so
  // every byte value is sent.
  for (int i = 0; i < 816; ++i) info.Reserved[i] = static_cast<uint8_t>(255 - i % 256);
  std::memset(&log.context_reply, 0, sizeof log.context_reply);
  log.context_reply.Context = 99;
  log.context_reply.Node = 3;
  // Runs from 184 to 255, the upper end of the byte range; the last one is then replaced by zero
  // to check that a zero byte comes back as a zero character.
  for (int i = 0; i < 72; ++i) log.context_reply.UserName[i] = static_cast<char>(184 + i);
  log.context_reply.UserName[71] = 0;
  log.context_reply.Reserved[815] = 0x5A;
  std::strcpy(log.text_reply, "Jane \xE9\x80");
  log.result = 1;

  // The text is longer than the length passed with it: 200 characters against 100. The checks
  // below expect the length unchanged and all 200 characters at the host.
  std::u16string text(200, u' ');
  text[0] = u'\u20AC';
  EXPECT_EQ(host.GetContextInfo(-12, text, 100, info), 1);
  EXPECT_STREQ(log.last, "ordinal 3");
  EXPECT_EQ(log.context, -12);
  EXPECT_EQ(log.length, 100);
  EXPECT_EQ(log.text, "\x80" + std::string(199, ' '));  // NUL-terminated after 200 bytes

  EXPECT_EQ(Load32(log.context_in, 0), 12);
  EXPECT_EQ(Load32(log.context_in, 4), -9);
  // UserName starts at offset 8, after the two 32-bit fields, and its 72 bytes put Reserved at
  // offset 80.
  for (int i = 0; i < 72; ++i) ASSERT_EQ(log.context_in[8 + i], i) << "UserName byte " << i;
  for (int i = 0; i < 816; ++i) ASSERT_EQ(log.context_in[80 + i], 255 - i % 256);

  EXPECT_EQ(info.Context, 99);
  EXPECT_EQ(info.Node, 3);
  for (int i = 0; i < 71; ++i) {
    ASSERT_EQ(info.UserName[i], codepage::ToChar(static_cast<unsigned char>(184 + i)));
  }
  EXPECT_EQ(info.UserName[71], u'\0');
  EXPECT_EQ(info.Reserved[815], 0x5A);
  // This byte went out as 255, so zero shows that the reply replaced it.
  EXPECT_EQ(info.Reserved[0], 0);
  // The fixture writes the 7 reply bytes without a terminator, so the other 193 characters keep
  // their spaces and the text keeps its length of 200.
  EXPECT_EQ(text, u"Jane \u00E9\u20AC" + std::u16string(193, u' '));
}

TEST(HostBinding, LooksBesideTheProgramFirst) {
  // The plain dlopen search finds the other copy (tag 2) ...
  void* searched = dlopen("libmxtwin.so", RTLD_NOW);
  ASSERT_NE(searched, nullptr) << dlerror();
  auto state = reinterpret_cast<FixtureLog* (*)()>(dlsym(searched, "FixtureState"));
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state()->result, 2);
  // ... but the binder takes the one beside the program (tag 1).
  Host host({.drm = "mxtwin"});
  EXPECT_EQ(host.DrmStartupService(1, u"a", u"b", 0, 1024), 1);
}

TEST(HostBinding, FallsBackToTheSearchPath) {
  Host host({.drm = "mxsearchonly"});
  EXPECT_EQ(host.DrmStartupService(1, u"a", u"b", 0, 1024), 2);
}

TEST(HostBinding, MissingLibraryThrows) {
  // Constructing a Host with a name that cannot be loaded does not throw; the error comes from
  // each call.
  Host host(All("mxnosuchlibrary"));
  hostapi::ServiceRecord record;
  record.Port = 5;
  hostapi::ContextInfo info;
  std::u16string text(200, u' ');
  std::string errors[] = {
      HostErrorOf([&] { host.DrmStartupService(1, u"a", u"b", 0, 1024); }),
      HostErrorOf([&] { host.vbGetServiceByName(u"a", record); }),
      HostErrorOf([&] { host.DrmAcceptConnection(1, 1, 1025); }),
      HostErrorOf([&] { host.MarlixServerDeleteContext(); }),
      HostErrorOf([&] { host.GetContextInfo(1, text, 100, info); }),
  };
  for (const std::string& e : errors) {
    EXPECT_NE(e.find("host library libmxnosuchlibrary.so cannot be loaded"), std::string::npos)
        << e;
  }
  // The failed call must leave the caller's record as it was.
  EXPECT_EQ(record.Port, 5);
}

// libmxpartial depends on the full fixture; what it lacks itself must not be
// taken from there.
TEST(HostBinding, MissingRoutineThrows) {
  Host host(All("mxpartial"));
  // The partial library adds 100 to the full fixture's current result, so the expected value is
  // read from that log at run time: if an earlier test left 1 there, 101 is expected.
  EXPECT_EQ(host.DrmStartupService(1, u"a", u"b", 0, 1024), Fixture("mxfixture").result + 100);
  hostapi::ServiceRecord record;
  record.Port = 5;
  hostapi::ContextInfo info;
  std::u16string text(200, u' ');
  EXPECT_EQ(HostErrorOf([&] { host.vbGetServiceByName(u"a", record); }),
            "host library libmxpartial.so has no routine vbGetServiceByName");
  EXPECT_EQ(record.Port, 5);
  EXPECT_EQ(HostErrorOf([&] { host.DrmAcceptConnection(1, 1, 1025); }),
            "host library libmxpartial.so has no routine DrmAcceptConnection");
  EXPECT_EQ(HostErrorOf([&] { host.MarlixServerDeleteContext(); }),
            "host library libmxpartial.so has no routine MarlixServerDeleteContext");
  EXPECT_EQ(HostErrorOf([&] { host.GetContextInfo(1, text, 100, info); }),
            "host library libmxpartial.so has no ordinal table");
}

TEST(HostBinding, ContextInfoIsNotLookedUpByName) {
  Host host({.drm = "mxnoord3"});
  hostapi::ContextInfo info;
  std::u16string text(200, u' ');
  // Here a table is found but has no entry 3, which gives a different message from a library
  // without a table.
  EXPECT_EQ(HostErrorOf([&] { host.GetContextInfo(1, text, 100, info); }),
            "host library libmxnoord3.so has no routine with ordinal 3");
}

TEST(HostBinding, FailedBindingIsTriedAgain) {
  // The process id keeps test runs going on at the same time from using each other's file.
  std::string name = "mxlate" + std::to_string(getpid());
  fs::path late = BinDir() / ("lib" + name + ".so");
  Host host({.drm = name});
  // This call has to fail before the file exists; the same Host must then succeed, so it may not
  // remember the failure.
  EXPECT_NE(HostErrorOf([&] { host.DrmStartupService(1, u"a", u"b", 0, 1024); }), "(no HostError)");
  fs::copy_file(BinDir() / "hostapi-search" / "libmxsearchonly.so", late);
  int32_t result = -100;
  // A non-fatal check, so the copied file is removed even when the call throws; result then stays
  // at -100 and the last check fails too.
  EXPECT_NO_THROW(result = host.DrmStartupService(1, u"a", u"b", 0, 1024));
  fs::remove(late);
  EXPECT_EQ(result, 2);
}

}  // namespace
