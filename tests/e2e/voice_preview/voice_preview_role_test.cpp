// The `__voice-preview` role through the built binary.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

struct RoleCase {
  const char* name;
  std::string job;
  std::string err;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class VoicePreviewRole : public ::testing::TestWithParam<RoleCase> {};

TEST_P(VoicePreviewRole, RefusesTheJob) {
  TempHome home;
  home.env["FAKE_PLAYER_LOG"] = home.root() + "/player.log";
  home.prepend_path(fakes_dir() + "/bin");
  const RunResult r = run_kestrune(home, {"__voice-preview", GetParam().job});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_FALSE(exists(home.root() + "/player.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, VoicePreviewRole,
    ::testing::Values(RoleCase{"MissingOutput", R"({"config":{},"paths":{}})",
                               "kestrune: missing field `output` at line 1 column 24\n"},
                      RoleCase{"DuplicatePaths",
                               R"({"paths":{},"paths":{},"output":"x","config":{}})",
                               "kestrune: duplicate field `paths` at line 1 column 19\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoicePreviewRoleExtraKey, IsSkipped) {
  TempHome home;
  const RunResult r =
      run_kestrune(home, {"__voice-preview", R"({"extra":1,"config":{},"paths":{}})"});
  EXPECT_EQ(r.status, 1);
  // The extra key is passed over: the first complaint is the missing one.
  EXPECT_EQ(r.err, "kestrune: missing field `output` at line 1 column 34\n");
}

}  // namespace
}  // namespace kestrune::testing
