// The set-up scripts as a developer runs them, in a copied checkout whose project is a tiny
// stand-in for kestrune: two scripts/run at once after an edit, a run waiting for another's lock
// and a run stopped by a signal sent to the script alone, each script through a symbolic link,
// the skipped tests named with their reasons, and scripts/fuzz counting only its own run's
// findings. The package tools are stand-ins; CMake, ninja and ctest are the real ones unless a
// test puts a stand-in first.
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

// Prints its arguments; fails when it holds a descriptor of its build directory, the build
// lock, which must never reach the program the scripts start.
constexpr const char* kTinyMain = R"(#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  printf("tiny kestrune");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  char build[PATH_MAX];
  if (!realpath(BUILD_DIR, build)) return 2;
  int held = 0;
  DIR* fds = opendir("/proc/self/fd");
  for (struct dirent* e; fds && (e = readdir(fds));) {
    char link[300], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      if (strcmp(target, build) == 0) held = 1;
    }
  }
  if (held) {
    printf("holds its build directory\n");
    return 3;
  }
  return 0;
}
)";

constexpr const char* kTinyProject = R"(cmake_minimum_required(VERSION 3.25)
project(tiny C)
file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.c)
add_executable(kestrune ${sources})
target_compile_definitions(kestrune PRIVATE BUILD_DIR="${CMAKE_BINARY_DIR}")
enable_testing()
add_test(NAME tiny COMMAND kestrune from-ctest)
)";

// What a script says when it finds the lock on build/ taken.
constexpr const char* kWaiting = "waiting for another build or install of this checkout\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The children of `parent` named `name` (by /proc/PID/comm).
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (!(fields >> state >> ppid) || ppid != parent || state == 'Z') continue;
    if (read_file(entry.path() / "comm") == name + "\n") found.push_back(std::stoi(pid));
  }
  return found;
}

// The processes whose environment holds the variable `mark` ("NAME=VALUE"), a test's own.
std::vector<pid_t> processes_marked(const std::string& mark) {
  std::vector<pid_t> found;
  const std::string wanted = std::string(1, '\0') + mark + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = '\0' + read_file(entry.path() / "environ");
    if (environ.find(wanted) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

// The lock the scripts take on build/, held by the test while the object lives.
class HeldBuildLock {
 public:
  explicit HeldBuildLock(const fs::path& build) {
    fs::create_directories(build);
    fd_ = ::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock " + build.string());
  }
  ~HeldBuildLock() { ::close(fd_); }
  HeldBuildLock(const HeldBuildLock&) = delete;
  HeldBuildLock& operator=(const HeldBuildLock&) = delete;

 private:
  int fd_ = -1;
};

bool build_lock_is_free(const fs::path& build) {
  const int fd = ::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A copy of the checkout's scripts beside the tiny project, with the package tools' stand-ins
// first on PATH (every package installed).
class Checkout : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "scripts");
    for (const char* script : {"run", "test", "sanitize", "fuzz", "deps"}) {
      fs::copy_file(source_dir() + "/scripts/" + script, root_ / "scripts" / script);
    }
    write_file(root_ / "CMakeLists.txt", kTinyProject);
    write_file(root_ / "src/main.c", kTinyMain);
    write_file(bin_ / "dpkg-query", kFakeDpkgQuery, 0755);
    write_file(bin_ / "apt-get", kFakeAptGet, 0755);
    write_file(bin_ / "sudo", kFakeSudo, 0755);
  }

  std::vector<std::string> envp(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"PATH=" + path_, "HOME=" + home_.path(), "FAKE_LOG=" + log_,
                                 "LANG=C.UTF-8"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  RunResult run(const std::vector<std::string>& argv,
                const std::vector<std::string>& extra = {}) const {
    RunOptions options;
    options.timeout_seconds = 180;
    return run_program(argv, envp(extra), options);
  }
  // Starts a script through a shell that writes its pid first and then becomes the script, with
  // its output going to files: a process it leaves behind then holds no pipe of the test's.
  std::future<RunResult> start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> shell{
        "/bin/bash", "-c",      "echo $$ >\"$0\"; exec \"${@:3}\" >\"$1\" 2>\"$2\"",
        pid_file_,   out_file_, err_file_};
    shell.insert(shell.end(), argv.begin(), argv.end());
    fs::remove(pid_file_);
    return std::async(std::launch::async, [this, shell, extra] {
      RunResult r = run_program(shell, envp(extra));
      r.out = read_file(out_file_);
      r.err = read_file(err_file_);
      return r;
    });
  }
  // The started script's pid, once its shell has written it.
  pid_t started_pid() const {
    std::string pid;
    eventually([&] { return (pid = read_file(pid_file_)).ends_with("\n"); });
    return pid.empty() ? -1 : std::stoi(pid);
  }
  std::string started_err() const { return read_file(err_file_); }
  // The started script's result once it has ended. Its output does not reach the test through
  // pipes, so the run's own time limit does not hold: one that has not ended within this bound
  // is killed, with its process group, so that no test hangs.
  RunResult finish(std::future<RunResult> result) const {
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      ::kill(-started_pid(), SIGKILL);
    return result.get();
  }

  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const auto& line : lines_of(read_file(log_))) {
      if (line.starts_with(prefix)) matching.push_back(line);
    }
    return matching;
  }

  TempDir dir_;
  fs::path root_ = fs::path(dir_.path()) / "checkout";
  TempDir bin_;
  TempDir home_;
  std::string log_ = bin_ / "calls.log";
  std::string path_ = bin_.path() + ":" + kStandardPath;
  std::string pid_file_ = bin_ / "script.pid";
  std::string out_file_ = bin_ / "script.out";
  std::string err_file_ = bin_ / "script.err";
};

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
// signal. Any other call (CMake's checks of ninja and its test builds, which run elsewhere) goes
// to the real tool: only a run in the checkout's build directory waits.
std::string waiting_stand_in(const std::string& tool, const fs::path& build) {
  std::string text = R"(#!/bin/bash
[ "$PWD" -ef BUILD ] || exec REAL "$@"
for s in INT TERM HUP; do
  trap "echo \"TOOL stopped by $s\" >>\"\$FAKE_LOG\"; kill \$!; wait; exit 1" "$s"
done
sleep 300 &
echo "TOOL $*" >>"$FAKE_LOG"
wait
)";
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"REAL", find_program(tool).value()},
        {"BUILD", "'" + build.string() + "'"},
        {"TOOL", tool}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

struct StopCase {
  std::string name;
  std::string script;
  std::string step;  // what runs when the signal comes: "ninja", "ctest", or "flock" (the wait)
  int signal;
  std::string signal_name;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedScript : public Checkout, public ::testing::WithParamInterface<StopCase> {};

// A signal sent to the script alone, as a service manager or a test program sends one, reaches
// the tool it runs; the script waits for the tool, lets go of the lock and ends by the same
// signal, and no process of the run is left.
TEST_P(StoppedScript, PassesTheSignalOnAndLeavesNothing) {
  const StopCase& c = GetParam();
  std::optional<HeldBuildLock> held;
  if (c.step == "flock") {
    held.emplace(root_ / "build");
  } else {
    write_file(fs::path(dir_.path()) / "tools" / c.step, waiting_stand_in(c.step, root_ / "build"),
               0755);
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

  ASSERT_EQ(::kill(pid, c.signal), 0);
  const RunResult r = finish(std::move(result));
  const std::vector<pid_t> left = processes_marked(mark);
  for (const pid_t p : left) ::kill(p, SIGKILL);  // a failing run leaves nothing either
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
    ::testing::Values(StopCase{"RunBuildingByInt", "run", "ninja", SIGINT, "INT"},
                      StopCase{"RunBuildingByTerm", "run", "ninja", SIGTERM, "TERM"},
                      StopCase{"RunBuildingByHup", "run", "ninja", SIGHUP, "HUP"},
                      StopCase{"RunWaitingForTheLockByTerm", "run", "flock", SIGTERM, "TERM"},
                      StopCase{"RunWaitingForTheLockByInt", "run", "flock", SIGINT, "INT"},
                      StopCase{"TestBuildingByTerm", "test", "ninja", SIGTERM, "TERM"},
                      StopCase{"TestTestingByInt", "test", "ctest", SIGINT, "INT"},
                      StopCase{"TestTestingByTerm", "test", "ctest", SIGTERM, "TERM"},
                      StopCase{"TestTestingByHup", "test", "ctest", SIGHUP, "HUP"}),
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
