// The set-up scripts as a developer runs them, in a copied checkout whose project is a tiny
// stand-in for kestrune: two scripts/run at once after an edit, a run waiting for another's lock,
// a run stopped by a signal sent to the script alone and a build stopped by one sent to the script
// or its process group, each script through a symbolic link, the skipped tests named with their
// reasons, and scripts/fuzz counting only its own run's findings. The package tools are
// stand-ins; CMake, ninja and ctest are the real ones unless a test puts a stand-in first.
#include "e2e/scripts/checkout.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "e2e/scripts/stand_ins.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The second run waits while the first builds, then finds the program current and runs it; no
// program starts while the linker writes it, and no run loses the other's stamps. A stand-in
// ninja holds the first build until the second run is waiting, so that the runs overlap.
TEST_F(Checkout, TwoRunsAtOnceAfterAnEditBothSucceed) {
  const std::string go = dir_ / "ninja-may-go";
  write_file(dir_ / "tools/ninja",
             "#!/bin/bash\n"
             "case \"$1\" in -t | --version) exec " +
                 find_program("ninja").value() +
                 " \"$@\" ;; esac\n"
                 "echo \"ninja $*\" >>\"$FAKE_LOG\"\n"
                 "for ((i = 0; i < 3000; i++)); do [ -e \"$NINJA_GO\" ] && break; sleep 0.02; "
                 "done\n"
                 "exec " +
                 find_program("ninja").value() + " \"$@\"\n",
             0755);
  path_ = dir_ / "tools:" + path_;
  const std::string run_script = root_ / "scripts/run";
  write_file(go, "");
  RunResult r = run({run_script, "--version"}, {"NINJA_GO=" + go});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out, "tiny kestrune --version\n");

  fs::remove(go);
  write_file(root_ / "src/main.c", std::string(kTinyMain) + "/* edited */\n");
  fs::remove(log_);
  const std::vector<std::string> extra{"NINJA_GO=" + go};
  auto first = std::async(std::launch::async, [&] {
    return run({run_script, "--version"}, extra);
  });
  ASSERT_TRUE(eventually([&] { return calls("ninja ").size() == 1; })) << read_file(log_);

  // The second run, by a shell that says its pid first and then becomes the script.
  const std::string pid_file = dir_ / "second.pid";
  auto second = std::async(std::launch::async, [&] {
    return run(
        {"/bin/bash", "-c", "echo $$ >\"$0\"; exec \"$@\"", pid_file, run_script, "--version"},
        extra);
  });
  // It waits for the lock (or, wrongly, builds at the same time).
  const bool overlapping = eventually([&] {
    const std::string pid = read_file(pid_file);
    if (!pid.ends_with("\n")) return false;
    return !children_named(std::stoi(pid), "flock").empty() || calls("ninja ").size() > 1;
  });
  write_file(go, "");
  ASSERT_TRUE(overlapping);

  for (auto* result : {&first, &second}) {
    r = result->get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tiny kestrune --version\n") << r.err;
  }
  // One build: the second run found the program current.
  EXPECT_EQ(calls("ninja ").size(), 1u) << read_file(log_);
}

// A stand-in for TOOL that runs a child of its own (a compiler, a test) until a stop signal,
// which it logs, passes on to the child and ends by. It logs its call once it is ready for the
// signal. Given the checkout's build directory, it waits only when run there: any other call
// (CMake's checks of ninja and its test builds, which run elsewhere) goes to the real tool.
std::string waiting_stand_in(const std::string& tool, const fs::path& build = {}) {
  std::string text = R"(#!/bin/bash
for s in INT QUIT TERM HUP; do
  trap "echo \"TOOL stopped by $s\" >>\"\$FAKE_LOG\"; kill \$!; wait; exit 1" "$s"
done
sleep 300 &
echo "TOOL $*" >>"$FAKE_LOG"
wait
)";
  if (!build.empty()) {
    text.insert(text.find('\n') + 1, "[ \"$PWD\" -ef " + shell_quote(build.string()) +
                                         " ] || exec " + find_program(tool).value() + " \"$@\"\n");
  }
  for (auto at = text.find("TOOL"); at != std::string::npos;
       at = text.find("TOOL", at + tool.size()))
    text.replace(at, 4, tool);
  return text;
}

struct StopCase {
  std::string name;
  std::string script;
  // What runs when the signal comes: "dpkg-query" (the package check), "ninja", "ctest", or
  // "flock" (the wait for the lock).
  std::string step;
  int signal;
  std::string signal_name;  // of the signal the step is stopped by
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedScript : public Checkout, public ::testing::WithParamInterface<StopCase> {};

// A signal sent to the script alone, as a service manager or a test program sends one, reaches
// the tool it runs (ninja takes SIGINT for SIGQUIT); the script waits for the tool, lets go of the
// lock and ends by the same signal, and no process of the run is left.
TEST_P(StoppedScript, PassesTheSignalOnAndLeavesNothing) {
  const StopCase& c = GetParam();
  std::optional<HeldBuildLock> held;
  if (c.step == "flock") {
    held.emplace(root_ / "build");
  } else {
    // The package check runs wherever the script was started.
    const fs::path build = c.step == "dpkg-query" ? fs::path() : root_ / "build";
    write_file(fs::path(dir_.path()) / "tools" / c.step, waiting_stand_in(c.step, build), 0755);
    path_ = dir_ / "tools:" + path_;
  }
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  auto result = start({root_ / "scripts" / c.script}, {mark});
  const pid_t pid = started_pid();
  ASSERT_GT(pid, 0);
  // Not an assertion: the script is signalled and waited for on every path.
  EXPECT_TRUE(eventually([&] {
    // The wait for the lock, not the quick try that comes first.
    return c.step == "flock" ? started_err() == kWaiting && !children_named(pid, "flock").empty()
                             : !calls(c.step + " ").empty();
  })) << started_err();

  ASSERT_TRUE(signal_started(c.signal));
  const RunResult r = finish(std::move(result));
  const std::vector<pid_t> left = processes_marked(mark);
  kill_marked(mark);  // a failing run leaves nothing either
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_EQ(left, std::vector<pid_t>{}) << read_file(log_);
  held.reset();
  EXPECT_TRUE(build_lock_is_free(root_ / "build"));
  if (c.step != "flock") {
    EXPECT_EQ(calls(c.step + " stopped by "),
              std::vector<std::string>{c.step + " stopped by " + c.signal_name});
  }
  // scripts/test's scratch file of ctest's results goes too.
  for (const auto& entry : fs::directory_iterator(root_ / "build"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".test-results")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedScript,
    ::testing::Values(StopCase{"RunCheckingPackagesByTerm", "run", "dpkg-query", SIGTERM, "TERM"},
                      StopCase{"RunCheckingPackagesByHup", "run", "dpkg-query", SIGHUP, "HUP"},
                      StopCase{"TestCheckingPackagesByTerm", "test", "dpkg-query", SIGTERM, "TERM"},
                      StopCase{"TestCheckingPackagesByInt", "test", "dpkg-query", SIGINT, "INT"},
                      StopCase{"RunBuildingByInt", "run", "ninja", SIGINT, "INT"},
                      StopCase{"RunBuildingByTerm", "run", "ninja", SIGTERM, "TERM"},
                      StopCase{"RunBuildingByHup", "run", "ninja", SIGHUP, "HUP"},
                      StopCase{"RunWaitingForTheLockByTerm", "run", "flock", SIGTERM, "TERM"},
                      StopCase{"RunWaitingForTheLockByInt", "run", "flock", SIGINT, "INT"},
                      StopCase{"RunWaitingForTheLockByQuit", "run", "flock", SIGQUIT, "QUIT"},
                      StopCase{"RunBuildingByQuit", "run", "ninja", SIGQUIT, "INT"},
                      StopCase{"TestCheckingPackagesByQuit", "test", "dpkg-query", SIGQUIT, "QUIT"},
                      StopCase{"TestBuildingByTerm", "test", "ninja", SIGTERM, "TERM"},
                      StopCase{"TestTestingByInt", "test", "ctest", SIGINT, "INT"},
                      StopCase{"TestTestingByTerm", "test", "ctest", SIGTERM, "TERM"},
                      StopCase{"TestTestingByHup", "test", "ctest", SIGHUP, "HUP"},
                      StopCase{"TestTestingByQuit", "test", "ctest", SIGQUIT, "QUIT"}),
    [](const auto& info) { return info.param.name; });

// Read by every bash that the tests' environment reaches before its script (BASH_ENV): in a set-up
// script, it sends the script STOP_WITH right after the script has started its STOP_AT-th
// process in the background, before the script's next command, as a signal may come while the
// script has yet to record the new process's pid.
constexpr const char* kStopAsAToolStarts =
    R"(case $0 in */scripts/run | */scripts/test) ;; *) return 0 ;; esac
set -T
stand_in_last=${!-} stand_in_started=0
trap '[ "${!-}" = "$stand_in_last" ] || {
  stand_in_last=$! stand_in_started=$((stand_in_started + 1))
  [ "$stand_in_started" != "$STOP_AT" ] || kill -s "$STOP_WITH" $$
}' DEBUG
)";

// A test that lasts until a stop signal, which it logs ("lasting got SIG") before it ends; it
// logs "lasting started" once it is ready for one.
constexpr const char* kLastingTest = R"(#!/bin/bash
for s in INT QUIT TERM HUP; do trap "echo 'lasting got $s' >>\"\$FAKE_LOG\"; exit 1" "$s"; done
echo "lasting started" >>"$FAKE_LOG"
sleep 300 &
wait $!
)";

// A checkout whose test runs get folders of the test's own for TMPDIR and for what stands for
// /tmp, so that what a run leaves there is the test's to see.
class OwnRunPlaces : public Checkout {
 protected:
  std::vector<std::string> places() const {
    return {"TMPDIR=" + tmpdir_.path(), "KESTRUNE_TEST_RUN_DIR=" + place_.path()};
  }
  bool places_are_empty() const {
    return fs::is_empty(tmpdir_.path()) && fs::is_empty(place_.path());
  }
  // Fails the test for each entry left in either folder.
  void expect_places_empty() const {
    for (const std::string& place : {tmpdir_.path(), place_.path()}) {
      for (const auto& entry : fs::directory_iterator(place)) ADD_FAILURE() << entry.path();
    }
  }

  TempDir tmpdir_;                           // the caller's TMPDIR
  TempDir place_{TempDir::Access::Sockets};  // stands for /tmp
};

struct StartCase {
  std::string name;
  std::string script;
  bool locked;  // the test holds the lock on build/, so that the script waits for it first
  int stop_at;  // the process started in the background that the signal comes after
  int signal;
  bool built = false;  // whether the program is built by then; else the signal leaves it unbuilt
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StoppedAsAToolStarts : public OwnRunPlaces,
                             public ::testing::WithParamInterface<StartCase> {};

// A stop signal that comes just as the script has started a tool, before it knows the tool's pid,
// still reaches that tool: the script ends by the signal once the tool has ended, no process of
// the run is left, a build is stopped, not finished, and ctest passes it on to its tests, which do
// not wait for a SIGKILL. In a new checkout, the script starts the package check, CMake, the
// filter of ninja's output and ninja, in that order, and scripts/test then the parent of its
// ctest; with the lock taken, it first starts the wait for it. A script killed outright as that
// parent starts leaves it nothing to supervise: it starts nothing, and the run's directories go.
TEST_P(StoppedAsAToolStarts, LeavesNoToolBehind) {
  const StartCase& c = GetParam();
  std::optional<HeldBuildLock> held;
  if (c.locked) held.emplace(root_ / "build");
  write_file(root_ / "lasting", kLastingTest, 0755);
  write_file(
      root_ / "CMakeLists.txt",
      std::string(kTinyProject) + "add_test(NAME lasting COMMAND ${CMAKE_SOURCE_DIR}/lasting)\n");
  write_file(dir_ / "stop_as_a_tool_starts", kStopAsAToolStarts);
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  std::vector<std::string> env = places();
  env.insert(env.end(), {mark, "BASH_ENV=" + (dir_ / "stop_as_a_tool_starts"),
                         "STOP_AT=" + std::to_string(c.stop_at),
                         "STOP_WITH=" + std::string(sigabbrev_np(c.signal))});
  const RunResult r = finish(start({root_ / "scripts" / c.script}, env));
  // The script waits for what it stops; a script killed outright cannot, and the rest of the run
  // ends by itself. A process is looked for by its environment, which reads empty while it execs
  // (the parent does as it starts): the look waits for the directories and the results file to
  // go too, which they do last.
  std::vector<pid_t> left = processes_marked(mark);
  if (c.signal == SIGKILL) {
    eventually(
        [&] {
          return (left = processes_marked(mark)).empty() && places_are_empty() &&
                 results_files(root_ / "build").empty();
        },
        15s);
  }
  kill_marked(mark);  // a failing run leaves nothing either
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_EQ(left, std::vector<pid_t>{}) << r.err;
  held.reset();
  EXPECT_TRUE(build_lock_is_free(root_ / "build"));
  EXPECT_EQ(exists(root_ / "build/kestrune"), c.built);
  // A test that started got the signal, not a SIGKILL once ctest had not ended in time.
  if (!calls("lasting started").empty()) {
    EXPECT_EQ(calls("lasting got "),
              std::vector<std::string>{"lasting got " + std::string(sigabbrev_np(c.signal))});
  }
  EXPECT_EQ(results_files(root_ / "build"), std::vector<fs::path>{});
  expect_places_empty();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedAsAToolStarts,
    ::testing::Values(StartCase{"RunWaitingForTheLockByQuit", "run", true, 1, SIGQUIT},
                      StartCase{"RunWaitingForTheLockByTerm", "run", true, 1, SIGTERM},
                      StartCase{"RunCheckingPackagesByInt", "run", false, 1, SIGINT},
                      StartCase{"RunConfiguringByTerm", "run", false, 2, SIGTERM},
                      StartCase{"RunFilteringTheBuildByInt", "run", false, 3, SIGINT},
                      StartCase{"RunBuildingByQuit", "run", false, 4, SIGQUIT},
                      StartCase{"TestStartingCtestByInt", "test", false, 5, SIGINT, true},
                      StartCase{"TestStartingCtestByQuit", "test", false, 5, SIGQUIT, true},
                      StartCase{"TestStartingCtestByKill", "test", false, 5, SIGKILL, true}),
    [](const auto& info) { return info.param.name; });

// flock, and then, once only, a SIGTERM to its caller where the lock it took is the one on a test
// run's folder, which scripts/test takes once its run has ended: the signal's trap runs just as
// the script holds that lock.
constexpr const char* kSignallingFlock = R"(#!/bin/bash
/usr/bin/flock "$@" || exit
case $(readlink "/proc/$$/fd/${*: -1}") in
  */kestrune-run.*) if mkdir "$FAKE_LOG.signalled" 2>/dev/null; then kill -TERM "$PPID"; fi ;;
esac
)";

class StoppedAsTheRunEnds : public OwnRunPlaces {};

// A stop signal that comes as scripts/test takes its turn on the run's lock, once the run has
// ended, ends the script by that signal with the run's directories and results file removed: its
// trap waits for the run's end again, and does not wait on the lock the script holds itself.
TEST_F(StoppedAsTheRunEnds, EndsTheScriptAndLeavesNothing) {
  write_file(bin_ / "flock", kSignallingFlock, 0755);
  const RunResult r = finish(start({root_ / "scripts/test"}, places()));
  EXPECT_TRUE(fs::exists(log_ + ".signalled"));
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(results_files(root_ / "build"), std::vector<fs::path>{});
  expect_places_empty();
}

struct BuildStopCase {
  std::string name;
  int signal;
  bool group;  // to the script's whole process group, as a terminal sends it, not to it alone
};
void PrintTo(const BuildStopCase& c, std::ostream* os) { *os << c.name; }

class StoppedBuild : public Checkout, public ::testing::WithParamInterface<BuildStopCase> {};

// A stop signal during a build, to the script alone or to its whole process group (a terminal's
// Ctrl-C, Ctrl-\ or hang-up), with the real ninja running a step that lasts in a process group of
// its own, as it runs every command, beside many quick steps, each of which ninja reports as it
// ends: the script ends by the signal, ninja says it was interrupted, no process of the run is
// left and the lock is free. Ninja writes its report after the signal too, into the filter of its
// output that shares the script's group: were the filter to die of a terminal's signal first,
// ninja would die at its next line, maybe before it has ended the lasting step. That step logs
// "building" once it runs.
TEST_P(StoppedBuild, EndsTheBuildsCommandsToo) {
  const BuildStopCase& c = GetParam();
  write_file(root_ / "lasting_step", "#!/bin/sh\necho building >>\"$FAKE_LOG\"\nexec sleep 300\n",
             0755);
  write_file(root_ / "CMakeLists.txt",
             std::string(kTinyProject) +
                 "add_custom_target(lasting COMMAND ${CMAKE_SOURCE_DIR}/lasting_step)\n"
                 "foreach(i RANGE 400)\n"
                 "  add_custom_command(OUTPUT quick${i} COMMAND true)\n"
                 "  list(APPEND quick quick${i})\n"
                 "endforeach()\n"
                 "add_custom_target(quick DEPENDS ${quick})\n"
                 "add_dependencies(kestrune lasting quick)\n");
  const std::string mark = "KESTRUNE_TEST_RUN=" + dir_.path();
  auto result = start({root_ / "scripts/run"}, {mark});
  ASSERT_GT(started_pid(), 0);
  // Not an assertion: the script is signalled and waited for on every path.
  EXPECT_TRUE(eventually([&] { return !calls("building").empty(); })) << started_err();

  ASSERT_TRUE(c.group ? signal_started_group(c.signal) : signal_started(c.signal));
  const RunResult r = finish(std::move(result));
  EXPECT_TRUE(eventually([&] { return processes_marked(mark).empty(); }, 20s)) << r.err;
  kill_marked(mark);  // a failing run leaves none
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_NE(r.err.find("ninja: build stopped: interrupted by user.\n"), std::string::npos) << r.err;
  EXPECT_TRUE(build_lock_is_free(root_ / "build"));
}

// The script's INT, TERM and HUP have always ended the build this way; they stay beside the rest.
INSTANTIATE_TEST_SUITE_P(Cases, StoppedBuild,
                         ::testing::Values(BuildStopCase{"ScriptByInt", SIGINT, false},
                                           BuildStopCase{"ScriptByQuit", SIGQUIT, false},
                                           BuildStopCase{"ScriptByTerm", SIGTERM, false},
                                           BuildStopCase{"ScriptByHup", SIGHUP, false},
                                           BuildStopCase{"GroupByInt", SIGINT, true},
                                           BuildStopCase{"GroupByQuit", SIGQUIT, true},
                                           BuildStopCase{"GroupByTerm", SIGTERM, true},
                                           BuildStopCase{"GroupByHup", SIGHUP, true}),
                         [](const auto& info) { return info.param.name; });

struct WaitCase {
  std::string name;
  std::vector<std::string> args;  // the script, then its arguments
  bool packages_checked;          // whether the package check is current, so no install waits
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitingScript : public Checkout, public ::testing::WithParamInterface<WaitCase> {};

// A script that finds the lock on build/ taken says so in one line while it waits, then carries
// on; one that does not wait says nothing of it.
TEST_P(WaitingScript, SaysItWaitsForTheLock) {
  const WaitCase& c = GetParam();
  if (c.packages_checked) {
    write_file(root_ / "build/.packages-installed", "");
    fs::last_write_time(root_ / "build/.packages-installed", fs::file_time_type::clock::now() + 1h);
  }
  std::vector<std::string> argv{root_ / "scripts" / c.args[0]};
  argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
  std::optional<HeldBuildLock> held(std::in_place, root_ / "build");
  auto result = start(argv);
  const pid_t pid = started_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] {
    return started_err() == kWaiting && !children_named(pid, "flock").empty();
  })) << started_err();
  held.reset();
  RunResult r = finish(std::move(result));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with(kWaiting)) << r.err;
  EXPECT_EQ(r.err.find(kWaiting, 1), std::string::npos) << r.err;

  r = finish(start(argv));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kWaiting), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitingScript,
                         ::testing::Values(WaitCase{"RunToInstall", {"run", "--version"}, false},
                                           WaitCase{"RunToBuild", {"run", "--version"}, true},
                                           WaitCase{"Test", {"test"}, false},
                                           WaitCase{"Sanitize", {"sanitize"}, false}),
                         [](const auto& info) { return info.param.name; });

struct LinkCase {
  std::string name;
  std::string script;
  std::vector<std::string> args;
  int status;
  std::string out;  // what standard output begins with
  std::string err;  // what standard error ends with
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkedScript : public Checkout, public ::testing::WithParamInterface<LinkCase> {};

// A script reached through links, as from a folder on the user's PATH (a relative link to an
// absolute one here), finds its checkout.
TEST_P(LinkedScript, FindsItsCheckout) {
  const LinkCase& c = GetParam();
  write_file(root_ / "tests/fuzz/tiny_fuzz.cpp", "");
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "links");
  fs::create_symlink(root_ / "scripts" / c.script, dir_ / "links/script");
  fs::create_symlink("../links/script", dir_ / "bin/kestrune");

  std::vector<std::string> argv{dir_ / "bin/kestrune"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(c.out)) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
}

// The same through a link to the scripts folder, as `ln -s "$PWD/scripts" ~/ks` makes one: the
// checkout is the folder's real parent, not the link's.
TEST_P(LinkedScript, FindsItsCheckoutThroughALinkToItsFolder) {
  const LinkCase& c = GetParam();
  write_file(root_ / "tests/fuzz/tiny_fuzz.cpp", "");
  fs::create_symlink(root_ / "scripts", dir_ / "ks");

  std::vector<std::string> argv{fs::path(dir_.path()) / "ks" / c.script};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(c.out)) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedScript,
    ::testing::Values(
        LinkCase{"Run", "run", {"say", "Hello"}, 0, "tiny kestrune say Hello\n", ""},
        LinkCase{"Test", "test", {}, 0, "Test project ", ""},
        LinkCase{"Sanitize",
                 "sanitize",
                 {},
                 0,
                 "Test project ",
                 "sanitize (address,undefined): clean\n"},
        LinkCase{"Fuzz",
                 "fuzz",
                 {},
                 2,
                 "",
                 "usage: scripts/fuzz TARGET SECONDS [ENGINE ARGUMENTS...]\ntargets: tiny \n"}),
    [](const auto& info) { return info.param.name; });

struct SkipCase {
  std::string name;
  std::string tests;    // CMake lines adding tests beside the tiny one
  int status;           // ctest's
  std::string listing;  // what standard output ends with; nothing: no listing at all
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkippedTests : public Checkout, public ::testing::WithParamInterface<SkipCase> {};

// scripts/test names each skipped test with its reason after ctest's summary, which names them
// alone, and still ends with ctest's status. The tests print what they are given, as a skipped
// gtest test prints its reason, and end with the status given first.
TEST_P(SkippedTests, AreListedWithTheirReasons) {
  const SkipCase& c = GetParam();
  write_file(root_ / "said.sh", "status=$1\nshift\nprintf '%s\\n' \"$@\"\nexit \"$status\"\n");
  write_file(root_ / "CMakeLists.txt", std::string(kTinyProject) + c.tests);
  const RunResult r = run({root_ / "scripts/test"});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Test project ")) << r.out;
  if (c.listing.empty()) {
    EXPECT_EQ(r.out.find("Skipped tests"), std::string::npos) << r.out;
  } else {
    EXPECT_TRUE(r.out.ends_with(c.listing)) << r.out;
  }
}

constexpr const char* kSkipsLikeGtest = R"cmake(
add_test(NAME Session.Plays COMMAND sh ${CMAKE_SOURCE_DIR}/said.sh 0 "[ RUN      ] Session.Plays"
  "/src/session_test.cpp:40: Skipped" "no PipeWire here:" "pw-cli is not installed" ""
  "[  SKIPPED ] Session.Plays (0 ms)")
set_tests_properties(Session.Plays PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
)cmake";

INSTANTIATE_TEST_SUITE_P(
    Cases, SkippedTests,
    ::testing::Values(
        SkipCase{"NoneSkipped", "", 0, ""},
        SkipCase{"AGtestSkip", kSkipsLikeGtest, 0,
                 "\nSkipped tests and their reasons:\n"
                 "  Session.Plays: no PipeWire here: pw-cli is not installed\n"},
        SkipCase{"TwoSkipsAndAFailure",
                 std::string(kSkipsLikeGtest) +
                     "add_test(NAME Exits77 COMMAND sh ${CMAKE_SOURCE_DIR}/said.sh 77 gone)\n"
                     "set_tests_properties(Exits77 PROPERTIES SKIP_RETURN_CODE 77)\n"
                     "add_test(NAME Fails COMMAND sh ${CMAKE_SOURCE_DIR}/said.sh 1 broken)\n",
                 8,
                 "\nSkipped tests and their reasons:\n"
                 "  Session.Plays: no PipeWire here: pw-cli is not installed\n"
                 "  Exits77: SKIP_RETURN_CODE=77\n"}),
    [](const auto& info) { return info.param.name; });

struct FindingCase {
  std::string name;
  std::string found;  // what this run finds, if anything
  int status;
  std::string err;  // the last line of standard error ("{work}" stands for the run's folder)
};
void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

class FuzzFindings : public Checkout, public ::testing::WithParamInterface<FindingCase> {};

// An old finding stays for the developer to look at, but fails no later run. The engine is a
// stand-in that writes what the test asks for, built by a stand-in CMake.
TEST_P(FuzzFindings, OnlyThisRunsFindingsCount) {
  const FindingCase& c = GetParam();
  write_file(root_ / "tests/fuzz/tiny_fuzz.cpp", "");
  write_file(dir_ / "tools/cmake",
             "#!/bin/bash\n"
             "if [ \"$1\" = --build ]; then\n"
             "  mkdir -p \"$2/tests/fuzz\"\n"
             "  printf '#!/bin/bash\\n[ -z \"$FAKE_FINDING\" ] || : >\"$FAKE_FINDING\"\\n' "
             ">\"$2/tests/fuzz/$4\"\n"
             "  chmod +x \"$2/tests/fuzz/$4\"\n"
             "fi\n",
             0755);
  path_ = dir_ / "tools:" + path_;
  const fs::path work = root_ / "build-fuzz-builtin/runs/tiny";
  write_file(work / "crash-old", "x");
  fs::last_write_time(work / "crash-old", fs::file_time_type::clock::now() - 1h);

  const RunResult r = run({root_ / "scripts/fuzz", "tiny", "1"},
                          {"KESTRUNE_FUZZ_ENGINE=builtin", "FAKE_FINDING=" + c.found});
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string err = c.err;
  if (const auto at = err.find("{work}"); at != std::string::npos)
    err.replace(at, 6, work.string());
  EXPECT_TRUE(r.err.ends_with(err)) << r.err;
  EXPECT_EQ(r.err.find("findings in") == std::string::npos, c.status == 0) << r.err;
  EXPECT_TRUE(exists(work / "crash-old"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FuzzFindings,
                         ::testing::Values(FindingCase{"NoneThisTime", "", 0, ""},
                                           FindingCase{"ACrashThisTime", "crash-new", 1,
                                                       "findings in {work}: crash-new\n"},
                                           FindingCase{"TheOldCrashAgain", "crash-old", 1,
                                                       "findings in {work}: crash-old\n"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
