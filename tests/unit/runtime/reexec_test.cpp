// The loader-path guard across a real re-execution: this test program, started with one of the
// variables below, plays a program that needs a native library directory on its loader path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/discovery.hpp"
#include "support/harness.hpp"
#include "tree.hpp"

namespace kestrune::runtime {
namespace {

using test::Tree;

// When this variable is set, the program acts as the re-executing child, using its value as the
// one configured library directory.
constexpr const char* kChildDirVar = "KESTRUNE_TEST_REEXEC_DIR";
// The presence of this variable alone makes the program print the package directories it discovers
// and exit.
constexpr const char* kPackageVar = "KESTRUNE_TEST_PACKAGE_DIRS";

// Writes straight to descriptor 1 without stdio buffering, so each line is out before _exit or
// execv, neither of which flushes stdio.
void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

std::vector<std::string> own_arguments() {
  // /proc/self/cmdline holds the arguments separated by NUL bytes, so splitting on '\0' rebuilds
  // the argument list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Re-executes itself once with the computed loader path, as the command dispatcher does, then
// reports what it found.
[[noreturn]] void reexec_child(const char* dir) {
  // Prints the loader path this start received, or "-" when it is unset, so the output traces
  // every start.
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  say(std::string("start ") + (ld ? ld : "-"));
  int starts = 0;
  // The start count survives execv through the environment, so a fourth start exits with 4 instead
  // of looping forever.
  if (const char* n = std::getenv("KESTRUNE_TEST_REEXEC_STARTS")) starts = std::atoi(n);
  if (++starts > 3) _exit(4);
  ::setenv("KESTRUNE_TEST_REEXEC_STARTS", std::to_string(starts).c_str(), 1);

  LibraryPathReport report = discover(LibrarySettings{.library_dirs = {dir}},
                                      "/nonexistent/config.toml", ProcessInputs::from_process());
  // An error exits with 3. nullopt means the current loader path already serves, which exits with
  // 0.
  Result<std::optional<std::string>> value = reexec_loader_path(report);
  if (!value) {
    say("error: " + value.error().render());
    _exit(3);
  }
  if (!*value) {
    say("ready");
    _exit(0);
  }
  ::setenv("LD_LIBRARY_PATH", (*value)->c_str(), 1);
  ::setenv("KESTRUNE_LIBRARY_PATH_READY", "1", 1);
  // A constructor receives no argv, so the arguments come from /proc. The guard variable set just
  // above makes the new image fail rather than re-execute again if the path is still absent.
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // execv returns only on failure.
  say("exec failed");
  _exit(5);
}

// Prints the package directories found beside wherever this program was copied to.
[[noreturn]] void package_child() {
  LibraryPathReport report =
      discover(LibrarySettings{}, "/nonexistent/config.toml", ProcessInputs::from_process());
  // display_paths joins with ", ", so a single directory prints alone on its line.
  say(display_paths(report.package_library_dirs));
  _exit(0);
}

// Runs before the test framework, so the child roles never reach it.
[[gnu::constructor]] void child_roles() {
  // The re-exec role is checked first, so it wins when both variables are set. Both roles end in
  // _exit and never return here.
  if (const char* dir = std::getenv(kChildDirVar)) reexec_child(dir);
  if (std::getenv(kPackageVar)) package_child();
}

// Resolves the running binary so each test can start a fresh instance of it as the child.
std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Every child gets PATH=/usr/bin:/bin added to the test's chosen variables.
std::vector<std::string> env_with(std::vector<std::string> extra) {
  extra.push_back("PATH=/usr/bin:/bin");
  return extra;
}

// The first start has no loader path. The second start has the provider directory and passes the
// guard.
TEST(Reexec, ChildReexecutesOnceThenPassesTheGuard) {
  Tree t;
  fs::path dir = t.dir("provider");
  testing::RunResult r =
      testing::run_program({self()}, env_with({std::string(kChildDirVar) + "=" + dir.string()}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "start -\nstart " + dir.string() + "\nready\n");
}

// The provider directory is placed ahead of the entry that was already on the loader path.
TEST(Reexec, ExistingLoaderPathEntriesStayBehind) {
  Tree t;
  fs::path dir = t.dir("provider");
  fs::path other = t.dir("other");
  testing::RunResult r =
      testing::run_program({self()}, env_with({std::string(kChildDirVar) + "=" + dir.string(),
                                               "LD_LIBRARY_PATH=" + other.string()}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "start " + other.string() + "\nstart " + dir.string() + ":" + other.string() +
                       "\nready\n");
}

// A link to the provider counts as present, so the very first start passes without re-executing.
TEST(Reexec, AlreadyPresentNeedsNoReexecution) {
  Tree t;
  fs::path dir = t.dir("provider");
  t.link("via-link", "provider");
  testing::RunResult r = testing::run_program(
      {self()},
      env_with({std::string(kChildDirVar) + "=" + dir.string(),
                "LD_LIBRARY_PATH=" + (t / "via-link").string(), "KESTRUNE_LIBRARY_PATH_READY=1"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "start " + (t / "via-link").string() + "\nready\n");
}

// With the guard set but the directory absent, the child fails at its first start with exit 3 and
// never re-executes.
TEST(Reexec, GuardRefusesASecondReexecution) {
  Tree t;
  fs::path dir = t.dir("provider");
  testing::RunResult r = testing::run_program(
      {self()},
      env_with({std::string(kChildDirVar) + "=" + dir.string(), "KESTRUNE_LIBRARY_PATH_READY=1"}));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out,
            "start -\nerror: KESTRUNE_LIBRARY_PATH_READY is set but native provider directories "
            "are absent from LD_LIBRARY_PATH\n");
}

// Package directories are looked up relative to the copy's location, and only lib/kestrune, which
// holds a library, is reported.
TEST(Reexec, CopiedExecutableFindsItsPackageDirectory) {
  Tree t;
  t.dir("bin");
  fs::copy_file(self(), t / "bin/kestrune");
  fs::permissions(t / "bin/kestrune", fs::perms::owner_all);
  t.file("lib/kestrune/libaudiocpp.so.1");
  t.dir("bin/lib");  // exists but holds no library: not a package directory
  testing::RunResult r = testing::run_program({(t / "bin/kestrune").string()},
                                              env_with({std::string(kPackageVar) + "=1"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, (t / "lib/kestrune").string() + "\n");
}

}  // namespace
}  // namespace kestrune::runtime
