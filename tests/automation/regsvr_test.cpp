// regsvr: registering and unregistering a server library, its exit codes,
// and the registry it finds from its own directory when nothing names one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/automation/registry.h"
#include "server_fixture.h"

namespace {

using server_fixture::RealPath;
using server_fixture::RunCaptured;
using server_fixture::RunRegsvr;

TEST(Regsvr, RegistersAndUnregisters) {
  TempRegistry registry;
  const std::string clsid_key = "CLSID\\" + automation::GuidToString(CLSID_Gadget);
  ASSERT_EQ(RunRegsvr(FIXTURE_PATH), 0);
  std::string path;
  ASSERT_EQ(automation::RegQueryValue(clsid_key + "\\InprocServer32", "", &path), S_OK);
  EXPECT_EQ(path, RealPath(FIXTURE_PATH));
  ASSERT_EQ(RunRegsvr(std::string("-u ") + FIXTURE_PATH), 0);
  EXPECT_FALSE(automation::RegKeyExists(clsid_key));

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
  fs::copy_file(OLEAUT32_SONAME_PATH, bin / fs::path(OLEAUT32_SONAME_PATH).filename());
  const std::string xdg = scratch.dir() + "/xdg";
  const std::string command = "env -u AUTOMATION_REGISTRY XDG_DATA_HOME=" + xdg + " " +
                              (bin / "regsvr").string() + " " + FIXTURE_PATH;

  std::string output;
  EXPECT_EQ(RunCaptured(command, &output), 0) << output;
  const std::string per_user = xdg + "/automation/registry";
  EXPECT_NE(output.find("(registry " + per_user + ")"), std::string::npos) << output;
  std::ifstream registry(per_user);
  const std::string text{std::istreambuf_iterator<char>(registry), {}};
  EXPECT_NE(text.find(RealPath(FIXTURE_PATH)), std::string::npos) << text;

  const fs::path conf = bin / "automation.conf";
  std::ofstream(conf) << "registry =\n";
  output.clear();
  EXPECT_EQ(RunCaptured(command, &output), 4) << output;
  EXPECT_NE(output.find(conf.string() + ":1: empty registry path"), std::string::npos) << output;
}

}  // namespace
