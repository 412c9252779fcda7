// kittest --help names every environment variable that the programs' code
// reads: the sources are searched for getenv and secure_getenv calls, and
// each variable they name must be in the help, unless it is in the list
// below of variables left out on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "service_harness.h"

namespace {

namespace fs = std::filesystem;

// The code of the kit, the runtime, the host, the socket layer, the loop,
// the service layer and kittest, and the tests.
constexpr const char* kSearched[] = {"kit", "platform", "hostapi", "service", "testsvc", "tests"};

constexpr const char* kThisFile = "tests/testsvc/help_environment_test.cpp";

// Variables read but not listed in --help, and why.
const std::map<std::string, std::string> kNotListed = {
    {"SVCKIT32_REFERENCE", "read by the reference test only, to check another reference file"},
    {"SVCKIT32_E2E_SERVICE",
     "read by the protocol tests only, to put another program that speaks it through them"},
};

// Reads whose variable is a function's parameter: the helper functions in
// that file whose calls name the variables (none: the read only saves a
// variable that a test sets, to put it back).
struct IndirectRead {
  std::string file;      // below the source tree
  std::string argument;  // as written in the getenv call
  std::vector<std::string> helpers;
};
const IndirectRead kIndirect[] = {
    {"testsvc/main.cpp", "name", {"Set", "Now"}},
    {"tests/support/scoped_env.h", "name", {}},
};

struct Source {
  std::string file;  // below the source tree
  std::string text;
};

std::vector<Source> ReadSources() {
  std::vector<Source> sources;
  for (const char* dir : kSearched) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc")) continue;
      const std::string file = fs::relative(entry.path(), SOURCE_DIR).string();
      if (file == kThisFile) continue;  // its calls are in its own messages
      std::ifstream in(entry.path());
      sources.push_back({file, std::string{std::istreambuf_iterator<char>(in), {}}});
    }
  }
  return sources;
}

// The variable an argument names: a string literal, or a constant defined
// as one (const or constexpr) somewhere in the sources; empty when it is
// neither.
std::string VariableOf(const std::string& argument, const std::vector<Source>& sources) {
  static const std::regex literal("^\"([A-Za-z_][A-Za-z0-9_]*)\"$");
  std::smatch m;
  if (std::regex_match(argument, m, literal)) return m[1];
  if (!std::regex_match(argument, std::regex("^[A-Za-z_][A-Za-z0-9_:]*$"))) return {};
  const std::string name = argument.substr(argument.rfind(':') + 1);
  const std::regex definition("\\b(?:constexpr|const)\\b[^;=]*\\b" + name +
                              "\\s*=\\s*\"([A-Za-z_][A-Za-z0-9_]*)\"");
  // Only the lines that hold the name go through the expression.
  for (const Source& s : sources) {
    for (size_t at = s.text.find(name); at != std::string::npos; at = s.text.find(name, at + 1)) {
      const size_t begin = s.text.rfind('\n', at) + 1;  // npos + 1 is 0
      const std::string line = s.text.substr(begin, s.text.find('\n', at) - begin);
      if (std::regex_search(line, m, definition)) return m[1];
    }
  }
  return {};
}

// The arguments of every call `function(...)` in `text`, trimmed.
std::vector<std::string> CallArguments(const std::string& text, const std::string& function) {
  std::vector<std::string> out;
  if (text.find(function + "(") == std::string::npos) return out;  // the expression is slow
  const std::regex call("\\b" + function + "\\(\\s*([^()]*?)\\s*\\)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(KittestHelp, NamesEveryEnvironmentVariableTheCodeReads) {
  const std::vector<Source> sources = ReadSources();
  ASSERT_GT(sources.size(), 50u) << "the sources are not at " << SOURCE_DIR;
  std::map<std::string, std::string> read;  // variable -> a file that reads it
  std::set<std::string> indirect_used;
  for (const Source& s : sources) {
    for (const char* function : {"getenv", "secure_getenv"}) {
      for (const std::string& argument : CallArguments(s.text, function)) {
        if (const std::string variable = VariableOf(argument, sources); !variable.empty()) {
          read.emplace(variable, s.file);
          continue;
        }
        const IndirectRead* known = nullptr;
        for (const IndirectRead& r : kIndirect)
          if (r.file == s.file && r.argument == argument) known = &r;
        if (!known) {
          ADD_FAILURE() << s.file << ": " << function << "(" << argument
                        << ") names no variable this test can find: list it in kIndirect";
          continue;
        }
        indirect_used.insert(known->file);
        for (const std::string& helper : known->helpers) {
          for (const std::string& call : CallArguments(s.text, helper)) {
            // A declaration of the helper ("const char* name") names no variable.
            if (const std::string variable = VariableOf(call, sources); !variable.empty())
              read.emplace(variable, s.file);
          }
        }
      }
    }
  }
  for (const IndirectRead& r : kIndirect)
    EXPECT_TRUE(indirect_used.count(r.file))
        << r.file << " no longer reads getenv(" << r.argument << "): take it out of kIndirect";
  // What the search must find, so that a search that finds nothing fails.
  for (const char* expected : {"MXHOST_CONF", "AUTOMATION_REGISTRY", "XDG_DATA_HOME", "HOME",
                               "SVCKIT32_FLUSH", "SVCKIT32_MAX_TOTAL_OUTPUT", "DISPLAY"})
    EXPECT_TRUE(read.count(expected)) << expected << " was not found read";

  std::string help;
  ASSERT_EQ(harness::Run({(harness::BinDir() / "kittest").string(), "--help"}, {}, &help), 0);
  for (const auto& [variable, file] : read) {
    const bool listed = std::regex_search(help, std::regex("\\b" + variable + "\\b"));
    if (kNotListed.count(variable)) {
      EXPECT_FALSE(listed) << variable << " is in --help: take it out of kNotListed";
    } else {
      EXPECT_TRUE(listed) << variable << " (read in " << file << ") is not in --help:\n" << help;
    }
  }
  for (const auto& [variable, why] : kNotListed)
    EXPECT_TRUE(read.count(variable)) << variable << " is read nowhere: take it out of kNotListed";
}

}  // namespace
