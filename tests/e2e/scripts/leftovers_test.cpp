// Death tests leave nothing in TMPDIR: the child, which dies without removing anything, makes
// its directories where the test process removes them, whichever style gtest runs death tests
// in ("threadsafe" runs the whole test body again in a new process). Run on the install guard's
// death tests, which each make a directory and hold a lock file in it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

class DeathTestsLeaveNothing : public ::testing::TestWithParam<std::string> {};

TEST_P(DeathTestsLeaveNothing, InTmpdir) {
  TempDir tmpdir;
  RunOptions options;
  options.timeout_seconds = 120;
  const RunResult r = run_program(
      {build_dir() + "/tests/unit_setup_install",
       "--gtest_filter=InstallGuardTest.SignalsCancel*:InterruptScopeTest.RecordsTheFirst*:"
       "InstallGuardTest.ACancelledCopy*",
       "--gtest_death_test_style=" + GetParam()},
      {std::string("PATH=") + kStandardPath, "TMPDIR=" + tmpdir.path(), run_tmp_dir_variable()},
      options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[  PASSED  ] 3 tests."), std::string::npos) << r.out;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(tmpdir.path()))
    left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Styles, DeathTestsLeaveNothing, ::testing::Values("fast", "threadsafe"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrune::testing
