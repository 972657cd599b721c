// The set-up scripts as a developer runs them, in a copied checkout whose project is a tiny
// stand-in for kestrune: two scripts/run at once after an edit, each script through a symbolic
// link, and scripts/fuzz counting only its own run's findings. The package tools are stand-ins;
// CMake, ninja and ctest are the real ones unless a test puts a stand-in first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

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
