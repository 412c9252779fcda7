// The kit's settings from the process environment: how a byte count reads,
// and what the total bound is for a value that does and one that does not.
#include "kit/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kit/clients.h"
#include "tests/kit/fake_environment.h"
#include "tests/support/scoped_env.h"

namespace kittest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ScopedEnv;

TEST(ByteCount, ReadsDigitsWithAnOptionalUnit) {
  const struct {
    const char* text;
    std::optional<size_t> bytes;
  } cases[] = {
      {"500000", 500000},
      {"64K", 64u << 10},
      {"128M", 128u << 20},
      {"1G", size_t{1} << 30},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"K", std::nullopt},
      {"12X", std::nullopt},
      {"12k", std::nullopt},
      {"-5", std::nullopt},
      {"1.5M", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::ParseByteCount(c.text), c.bytes) << c.text;
}

// A value that is not a byte count is named through the Environment, shown
// on one line, and the default stands; unset or empty is the default, unsaid.
TEST(ByteCount, TheEnvironmentSetsTheTotalBound) {
  const std::string ignored = "svckit32: SVCKIT32_MAX_TOTAL_OUTPUT ";
  const std::string using_default = " is not a byte count (like 500000, 64K, 128M, 1G); using " +
                                    std::to_string(kit::kDefaultMaxTotalOutput);
  const struct {
    const char* value;
    size_t bound;
    const char* warned;  // the value as the warning shows it; nullptr: no warning
  } cases[] = {
      {"3M", 3u << 20, nullptr},
      {nullptr, kit::kDefaultMaxTotalOutput, nullptr},
      {"", kit::kDefaultMaxTotalOutput, nullptr},
      {"lots\n", kit::kDefaultMaxTotalOutput, "\"lots\\n\""},
      {"64M\nsvckit32: forged", kit::kDefaultMaxTotalOutput, "\"64M\\nsvckit32: forged\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv set{{"SVCKIT32_MAX_TOTAL_OUTPUT", c.value}};
    FakeEnvironment env;
    EXPECT_EQ(kit::MaxTotalOutputFromEnvironment(env), c.bound);
    if (c.warned == nullptr) {
      EXPECT_THAT(env.warned, IsEmpty());
    } else {
      EXPECT_THAT(env.warned, ElementsAre(ignored + c.warned + using_default));
    }
  }
}

// The Clients object takes its bound from the environment as it is made,
// and a value it ignores is said through its own Environment.
TEST(ByteCount, ClientsWarnThroughTheirEnvironment) {
  ScopedEnv set{{"SVCKIT32_MAX_TOTAL_OUTPUT", "\x1B[2J"}};
  auto env = std::make_shared<FakeEnvironment>();
  kit::Clients kit(env);
  EXPECT_THAT(env->warned, ElementsAre(::testing::HasSubstr("\"\\x1B[2J\" is not a byte count")));
}

}  // namespace
}  // namespace kittest
