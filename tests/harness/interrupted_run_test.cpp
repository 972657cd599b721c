// scripts/test stopped while its tests run, by a signal sent to the script alone (as a service
// manager sends one) or to its whole process group (a terminal's Ctrl-C or hang-up): within a
// bounded wait no process of the run is left, and the directory the run gave its tests is gone
// with all they made. The run's ctest is the real one, in a copied checkout of the tiny project;
// its test is a stand-in that makes a directory in its TMPDIR and one for sockets in the run's
// directory, starts a program in a session of its own that ignores the stop signals (as a
// daemon that a test starts with them ignored does), and sleeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/scripts/checkout.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Logs "made DIR" for each directory it makes, "escaped" once its program has left its session
// and ignores the stop signals, and "sleeping".
constexpr const char* kSleepingTest = R"(#!/bin/bash
own=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-test-XXXXXX")
echo "made $own" >>"$FAKE_LOG"
sockets=$(mktemp -d "${KESTRUNE_TEST_RUN_DIR:-/tmp}/kestrune-test-XXXXXX")
echo "made $sockets" >>"$FAKE_LOG"
setsid bash -c 'trap "" INT TERM HUP; echo escaped >>"$FAKE_LOG"; exec sleep 300' \
  </dev/null >/dev/null 2>&1 &
echo sleeping >>"$FAKE_LOG"
sleep 300
)";

struct InterruptCase {
  std::string name;
  int signal;
  bool group;  // to the script's whole process group, not to the script alone
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedTestRun : public Checkout, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedTestRun, LeavesNoProcessAndNoDirectory) {
  const InterruptCase& c = GetParam();
  write_file(root_ / "sleeping_test", kSleepingTest, 0755);
  write_file(root_ / "CMakeLists.txt",
             std::string(kTinyProject) +
                 "add_test(NAME sleeping COMMAND ${CMAKE_SOURCE_DIR}/sleeping_test)\n");
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  auto result = start({root_ / "scripts/test"}, {mark});
  const pid_t pid = started_pid();
  ASSERT_GT(pid, 0);
  // Not an assertion: the script is signalled and waited for on every path.
  EXPECT_TRUE(eventually([&] { return !calls("sleeping").empty() && !calls("escaped").empty(); }))
      << started_err();

  ASSERT_EQ(::kill(c.group ? -pid : pid, c.signal), 0);
  const RunResult r = finish(std::move(result));
  EXPECT_TRUE(eventually([&] { return processes_marked(mark).empty(); }, 20s)) << read_file(log_);
  for (const pid_t p : processes_marked(mark)) ::kill(p, SIGKILL);  // a failing run leaves none
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;

  std::vector<fs::path> made;
  for (const auto& line : calls("made ")) made.emplace_back(line.substr(5));
  ASSERT_EQ(made.size(), 2u) << read_file(log_);
  // Both lie in the run's own directory, which lies where this run keeps what must be in /tmp,
  // and all of it is gone.
  const fs::path run = made[0].parent_path();
  EXPECT_EQ(made[1].parent_path(), run);
  EXPECT_EQ(run.parent_path(), run_tmp_dir());
  EXPECT_TRUE(run.filename().string().starts_with("kestrune-run.")) << run;
  EXPECT_FALSE(exists(run)) << run;
  for (const fs::path& dir : made) {
    EXPECT_FALSE(exists(dir)) << dir;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  EXPECT_TRUE(build_lock_is_free(root_ / "build"));
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedTestRun,
                         ::testing::Values(InterruptCase{"ScriptByInt", SIGINT, false},
                                           InterruptCase{"ScriptByTerm", SIGTERM, false},
                                           InterruptCase{"ScriptByHup", SIGHUP, false},
                                           InterruptCase{"GroupByInt", SIGINT, true},
                                           InterruptCase{"GroupByTerm", SIGTERM, true},
                                           InterruptCase{"GroupByHup", SIGHUP, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
