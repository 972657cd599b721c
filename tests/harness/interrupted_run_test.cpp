// scripts/test stopped while its tests run, by a signal sent to the script alone (as a service
// manager sends one) or to its whole process group (a terminal's Ctrl-C, Ctrl-\ or hang-up):
// within a bounded wait no process of the run is left, and the directory the run gave its tests
// is gone with all they made. The run's ctest is the real one, in a copied checkout of the tiny
// project; its test is a stand-in that makes a directory in its TMPDIR and one for sockets in the
// run's directory, starts a program in a session of its own that ignores the stop signals (as a
// daemon that a test starts with them ignored does), and sleeps. And scripts/test suspended
// there, as by a terminal's Ctrl-Z: every process of the run stops until it is continued. A run
// started with SIGHUP ignored (nohup) is not ended by one. And scripts/test, or the parent that
// supervises its ctest, killed outright: the rest of the run still ends, and its directories go.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
// and ignores the stop signals, and "sleeping". Given IGNORE_TERM, it outlives SIGTERM: it logs
// "got TERM with its folder" (or "without") and sleeps on.
constexpr const char* kSleepingTest = R"(#!/bin/bash
if [ -n "${IGNORE_TERM:-}" ]; then
  trap 'echo "got TERM $([ -d "$own" ] && echo with || echo without) its folder" >>"$FAKE_LOG"' TERM
fi
own=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-test-XXXXXX")
echo "made $own" >>"$FAKE_LOG"
sockets=$(mktemp -d "${KESTRUNE_TEST_RUN_DIR:-/tmp}/kestrune-test-XXXXXX")
echo "made $sockets" >>"$FAKE_LOG"
setsid bash -c 'trap "" INT QUIT TERM HUP; echo escaped >>"$FAKE_LOG"; exec sleep 300' \
  </dev/null >/dev/null 2>&1 &
echo sleeping >>"$FAKE_LOG"
if [ -n "${IGNORE_TERM:-}" ]; then
  while :; do  # a trap runs during a wait, not during a command run in the foreground
    sleep 300 &
    wait $!
  done
fi
sleep 300
)";

// Makes the tiny project at `root` run one test, the script `body` named `name`.
void use_one_test(const fs::path& root, const std::string& name, const char* body) {
  write_file(root / name, body, 0755);
  write_file(root / "CMakeLists.txt", std::string(kTinyProject) + "add_test(NAME " + name +
                                          " COMMAND ${CMAKE_SOURCE_DIR}/" + name + ")\n");
}

struct InterruptCase {
  std::string name;
  int signal;
  bool group;  // to the script's whole process group, not to the script alone
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptedTestRun : public Checkout, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedTestRun, LeavesNoProcessAndNoDirectory) {
  const InterruptCase& c = GetParam();
  use_one_test(root_, "sleeping", kSleepingTest);
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  auto result = start({root_ / "scripts/test"}, {mark});
  const pid_t pid = started_pid();
  ASSERT_GT(pid, 0);
  // Not an assertion: the script is signalled and waited for on every path.
  EXPECT_TRUE(eventually([&] { return !calls("sleeping").empty() && !calls("escaped").empty(); }))
      << started_err();

  ASSERT_TRUE(c.group ? signal_started_group(c.signal) : signal_started(c.signal));
  const RunResult r = finish(std::move(result));
  EXPECT_TRUE(eventually([&] { return processes_marked(mark).empty(); }, 20s)) << read_file(log_);
  kill_marked(mark);  // a failing run leaves none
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
  for (const auto& entry : fs::directory_iterator(root_ / "build"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".test-results")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedTestRun,
                         ::testing::Values(InterruptCase{"ScriptByInt", SIGINT, false},
                                           InterruptCase{"ScriptByTerm", SIGTERM, false},
                                           InterruptCase{"ScriptByHup", SIGHUP, false},
                                           InterruptCase{"GroupByInt", SIGINT, true},
                                           InterruptCase{"GroupByTerm", SIGTERM, true},
                                           InterruptCase{"GroupByHup", SIGHUP, true},
                                           InterruptCase{"ScriptByQuit", SIGQUIT, false},
                                           InterruptCase{"GroupByQuit", SIGQUIT, true}),
                         [](const auto& info) { return info.param.name; });

// Logs "escaped" once its child has left its session, "waiting" while it waits for the file
// $GO, and "resumed" once it has found it; then it passes. Given KEEP_GOING, it also starts a
// process that, for as long as it runs, continues another of the test's own as fast as it can,
// so that it may continue it after that one has been stopped, before it is stopped itself.
constexpr const char* kWaitingTest = R"(#!/bin/bash
setsid bash -c 'echo escaped >>"$FAKE_LOG"; exec sleep 300' </dev/null >/dev/null 2>&1 &
if [ -n "${KEEP_GOING:-}" ]; then
  sleep 300 &
  kept=$!
  bash -c 'while kill -CONT "$1" 2>/dev/null; do :; done' keeping "$kept" &
fi
echo waiting >>"$FAKE_LOG"
until [ -e "$GO" ]; do sleep 0.05; done
if [ -n "${KEEP_GOING:-}" ]; then kill "$kept"; fi
echo resumed >>"$FAKE_LOG"
)";

struct SuspendCase {
  std::string name;
  int signal;
  bool at_once = false;     // continued at once, maybe while the run is still being stopped
  int times = 1;            // stopped and continued this many times before the test may end
  bool keep_going = false;  // a process of the test continues another of its own
};
void PrintTo(const SuspendCase& c, std::ostream* os) { *os << c.name; }

class SuspendedTestRun : public Checkout, public ::testing::WithParamInterface<SuspendCase> {};

// "COMM:STATE" of each of `processes`, for a failure's message.
std::string states_of(const std::vector<pid_t>& processes) {
  std::string states;
  for (const pid_t p : processes) {
    std::string comm = read_file("/proc/" + std::to_string(p) + "/comm");
    if (comm.ends_with('\n')) comm.pop_back();
    states += comm + ":" + process_state(p) + " ";
  }
  return states;
}

// Whether every process of the run marked with `mark` is stopped, but the parent that supervises
// ctest (a child of `script` named python3), which only waits; `run` gets what was looked at.
bool all_but_the_parent_stopped(const std::string& mark, pid_t script, std::vector<pid_t>& run) {
  run = processes_marked(mark);
  const std::vector<pid_t> parent = children_named(script, "python3");
  bool has_ctest = false;
  for (const pid_t p : run) {
    const char state = process_state(p);
    const bool is_parent = std::find(parent.begin(), parent.end(), p) != parent.end();
    if (state != 'T' && !(is_parent && state == 'S')) return false;
    has_ctest = has_ctest || read_file("/proc/" + std::to_string(p) + "/comm") == "ctest\n";
  }
  return has_ctest;
}

// A job-control stop sent to the script's process group while its tests run (a terminal's
// Ctrl-Z, or a background run reading or writing its terminal) stops every process of the run:
// the script, ctest, the test and what the test started in a session of its own, even one that
// another process of the test continues while the run is being stopped; the parent that
// supervises ctest only waits, taking no processor. SIGCONT (fg, bg) lets them all go on, even
// one sent before they have all stopped, and the run ends with ctest's status.
TEST_P(SuspendedTestRun, StopsEveryProcessUntilContinued) {
  const SuspendCase& c = GetParam();
  use_one_test(root_, "waiting", kWaitingTest);
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  const std::string go = dir_ / "go";
  std::vector<std::string> extra{mark, "GO=" + go};
  if (c.keep_going) extra.push_back("KEEP_GOING=1");
  auto result = start({root_ / "scripts/test"}, extra);
  const pid_t script = started_pid();
  ASSERT_GT(script, 0);
  // Not an assertion: the script is continued and waited for on every path.
  EXPECT_TRUE(eventually([&] { return !calls("waiting").empty() && !calls("escaped").empty(); }))
      << started_err();

  for (int time = 0; time < c.times; ++time) {
    ASSERT_TRUE(signal_started_group(c.signal));
    bool stopped = true;
    if (!c.at_once) {
      std::vector<pid_t> run;
      stopped = eventually([&] { return all_but_the_parent_stopped(mark, script, run); }, 20s);
      EXPECT_TRUE(stopped) << "time " << time << ": " << states_of(run);
      EXPECT_EQ(calls("resumed"), std::vector<std::string>{});
    }
    ASSERT_TRUE(signal_started_group(SIGCONT));
    if (!stopped) break;
    if (time + 1 < c.times) {
      // Not an assertion: the next stop is looked at on its own.
      EXPECT_TRUE(eventually([&] {
        for (const pid_t p : processes_marked(mark))
          if (process_state(p) == 'T') return false;
        return true;
      }));
    }
  }
  write_file(go, "");
  const RunResult r = finish(std::move(result));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("100% tests passed"), std::string::npos) << r.out;
  EXPECT_EQ(calls("resumed"), std::vector<std::string>{"resumed"});
  EXPECT_TRUE(eventually([&] { return processes_marked(mark).empty(); }, 20s))
      << states_of(processes_marked(mark));
  kill_marked(mark);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendedTestRun,
                         ::testing::Values(SuspendCase{"ByTstp", SIGTSTP},
                                           SuspendCase{"ByTtin", SIGTTIN},
                                           SuspendCase{"ByTtou", SIGTTOU},
                                           SuspendCase{"ByTstpContinuedAtOnce", SIGTSTP, true},
                                           SuspendCase{"ByTstpWhileATestContinuesItsOwnProcess",
                                                       SIGTSTP, false, 10, true}),
                         [](const auto& info) { return info.param.name; });

class HangUpIgnored : public Checkout {};

// A run started with SIGHUP ignored (nohup) goes on through a hang-up, as its tests, which inherit
// it ignored, do: the run ends with ctest's status.
TEST_F(HangUpIgnored, LetsTheRunGoOn) {
  use_one_test(root_, "waiting", kWaitingTest);
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  const std::string go = dir_ / "go";
  auto result = start({find_program("env").value(), "--ignore-signal=HUP", root_ / "scripts/test"},
                      {mark, "GO=" + go});
  ASSERT_GT(started_pid(), 0);
  // Not an assertion: the run is let go on and waited for on every path.
  EXPECT_TRUE(eventually([&] { return !calls("waiting").empty() && !calls("escaped").empty(); }))
      << started_err();

  ASSERT_TRUE(signal_started_group(SIGHUP));
  write_file(go, "");
  const RunResult r = finish(std::move(result));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(calls("resumed"), std::vector<std::string>{"resumed"});
  EXPECT_TRUE(eventually([&] { return processes_marked(mark).empty(); }, 20s));
  kill_marked(mark);
}

struct KillCase {
  std::string name;
  enum class Whom { Group, Script, Parent } whom;
  bool stopped;  // by a SIGTSTP to the script's group first, as a terminal's Ctrl-Z
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledTestRun : public Checkout, public ::testing::WithParamInterface<KillCase> {
 protected:
  TempDir tmpdir_;  // the caller's TMPDIR, so that the run has a directory in each place
};

// scripts/test or the parent that supervises its ctest killed by a signal neither can handle
// (SIGKILL: `kill -9 %1` sends it to the job, the out-of-memory killer to one process), while
// the tests run or once the run is stopped: what is left of the run is continued, sent SIGTERM
// and, as one of its tests outlives that, SIGKILL a few seconds later, and only then are the
// run's directories and its results file removed. Where the script lives on, it ends only after
// that.
TEST_P(KilledTestRun, LeavesNoProcessNoDirectoryAndNoResults) {
  const KillCase& c = GetParam();
  use_one_test(root_, "sleeping", kSleepingTest);
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  auto result =
      start({root_ / "scripts/test"}, {mark, "IGNORE_TERM=1", "TMPDIR=" + tmpdir_.path()});
  const pid_t script = started_pid();
  ASSERT_GT(script, 0);
  // Not an assertion: the script is killed and waited for on every path.
  EXPECT_TRUE(eventually([&] { return !calls("sleeping").empty() && !calls("escaped").empty(); }))
      << started_err();
  std::vector<pid_t> found = children_named(script, "python3");
  ASSERT_EQ(found.size(), 1u) << states_of(processes_marked(mark));
  const OwnProcess parent(found[0]);
  if (c.stopped) {
    ASSERT_TRUE(signal_started_group(SIGTSTP));
    std::vector<pid_t> run;
    EXPECT_TRUE(eventually([&] { return all_but_the_parent_stopped(mark, script, run); }, 20s))
        << states_of(run);
  }

  switch (c.whom) {
    case KillCase::Whom::Group:
      ASSERT_TRUE(signal_started_group(SIGKILL));
      break;
    case KillCase::Whom::Script:
      ASSERT_TRUE(signal_started(SIGKILL));
      break;
    case KillCase::Whom::Parent:
      ASSERT_TRUE(parent.signal(SIGKILL));
      // The script lives on: a stopped one is continued, as by fg.
      if (c.stopped) {
        EXPECT_TRUE(signal_started(SIGCONT));
      }
      break;
  }
  const RunResult r = finish(std::move(result));
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  if (c.whom == KillCase::Whom::Parent) {
    // The script ended only once nothing of the run was left.
    EXPECT_EQ(processes_marked(mark), std::vector<pid_t>{}) << states_of(processes_marked(mark));
  }
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually([&] { return (left = processes_marked(mark)).empty(); }, 15s))
      << states_of(left) << read_file(log_);
  kill_marked(mark);  // a failing run leaves none
  // The test got SIGTERM, while its folder was still there; SIGKILL came later.
  const std::vector<std::string> terms = calls("got TERM");
  EXPECT_FALSE(terms.empty()) << read_file(log_);
  for (const std::string& term : terms) EXPECT_EQ(term, "got TERM with its folder");

  std::vector<fs::path> made;
  for (const auto& line : calls("made ")) made.emplace_back(line.substr(5));
  ASSERT_EQ(made.size(), 2u) << read_file(log_);
  EXPECT_EQ(made[0].parent_path().parent_path(), tmpdir_.path());
  EXPECT_EQ(made[1].parent_path().parent_path(), run_tmp_dir());
  for (const fs::path& dir : made) {
    EXPECT_FALSE(exists(dir.parent_path())) << dir.parent_path();
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
  EXPECT_EQ(results_files(root_ / "build"), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledTestRun,
    ::testing::Values(KillCase{"Group", KillCase::Whom::Group, false},
                      KillCase{"GroupWhenStopped", KillCase::Whom::Group, true},
                      KillCase{"Script", KillCase::Whom::Script, false},
                      KillCase{"ScriptWhenStopped", KillCase::Whom::Script, true},
                      KillCase{"Parent", KillCase::Whom::Parent, false},
                      KillCase{"ParentWhenStopped", KillCase::Whom::Parent, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
