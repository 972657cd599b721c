// scripts/deps, which scripts/run and scripts/test share: the package check asks dpkg once for
// every package and not again until dpkg's database changes, and a build with nothing to do
// prints nothing while a real one shows its progress. Run on a copy of the script in a checkout
// of its own, with stand-ins for dpkg-query, apt-get and sudo, and on a tiny CMake project.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "e2e/scripts/stand_ins.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

class Deps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout_ / "scripts");
    fs::copy_file(source_dir() + "/scripts/deps", checkout_ / "scripts/deps");
    write_file(bin_ / "dpkg-query", kFakeDpkgQuery, 0755);
    write_file(bin_ / "apt-get", kFakeAptGet, 0755);
    write_file(bin_ / "sudo", kFakeSudo, 0755);
  }

  // Sources the copied scripts/deps and runs `commands`.
  RunResult deps(const std::string& commands, const std::vector<std::string>& env = {}) {
    std::vector<std::string> envp{"PATH=" + bin_.path() + ":" + kStandardPath,
                                  "HOME=" + checkout_.path(), "FAKE_LOG=" + log_};
    // Bash takes the last of two settings of a variable: `env` overrides these.
    envp.insert(envp.end(), env.begin(), env.end());
    RunOptions options;
    options.timeout_seconds = 120;
    return run_program({"/bin/bash", "-c", ". \"$0\"\n" + commands, checkout_ / "scripts/deps"},
                       envp, options);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir checkout_;
  TempDir bin_;
  std::string log_ = bin_ / "calls.log";
};

TEST_F(Deps, OneQueryForAllPackagesThenNoneUntilDpkgChanges) {
  RunResult r = deps("kestrune_install_deps");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("dpkg-query -W -f=${db:Status-Status} ${Package}\\n cmake "))
      << log[0];
  EXPECT_TRUE(log[0].ends_with(" desktop-file-utils")) << log[0];

  r = deps("kestrune_install_deps");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls().size(), 1u);

  // A changed package list is checked again.
  fs::last_write_time(checkout_ / "scripts/deps",
                      fs::file_time_type::clock::now() + std::chrono::seconds(5));
  r = deps("kestrune_install_deps");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls().size(), 2u);
}

// Whatever dpkg does not list as installed is installed, in the order of the list.
TEST_F(Deps, InstallsWhatIsNotInstalled) {
  const RunResult r = deps("kestrune_install_deps",
                           {"FAKE_NOT_INSTALLED=pyflakes3 tmux", "FAKE_CONFIG_FILES=libgtest-dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "installing: libgtest-dev pyflakes3 tmux\n");
  const auto log = calls();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with("dpkg-query -W ")) << log[0];
  EXPECT_EQ(log[1], "apt-get update -qq");
  EXPECT_EQ(log[2], "apt-get install -y -qq --no-install-recommends libgtest-dev pyflakes3 tmux");
  // Nothing is remembered until a check finds every package installed.
  EXPECT_FALSE(exists(checkout_ / "build/.packages-installed"));
}

struct InstallerCase {
  std::string name;
  std::string uid;   // what the stand-in id says
  const char* sudo;  // the sudo on PATH, if any
  int status;
  std::string err;                 // what the run says
  std::vector<std::string> calls;  // after the query, in order
};
void PrintTo(const InstallerCase& c, std::ostream* os) { *os << c.name; }

class DepsInstaller : public Deps, public ::testing::WithParamInterface<InstallerCase> {};

// Root installs, another user through sudo; one who has neither, or whose sudo fails, is told in
// one line what is missing and how to install it. PATH holds only the stand-ins and the tools the
// script needs besides, so that the machine's own sudo is not found.
TEST_P(DepsInstaller, InstallsAsRootOrThroughSudoOrSaysHow) {
  const InstallerCase& c = GetParam();
  write_file(bin_ / "id", kFakeId, 0755);
  fs::remove(bin_ / "sudo");
  if (c.sudo) write_file(bin_ / "sudo", c.sudo, 0755);
  for (const char* tool : {"mkdir", "flock", "env"})
    fs::create_symlink(find_program(tool).value(), bin_ / tool);

  const RunResult r = deps("kestrune_install_deps", {"PATH=" + bin_.path(), "FAKE_UID=" + c.uid,
                                                     "FAKE_NOT_INSTALLED=pyflakes3 tmux"});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  auto log = calls();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].starts_with("dpkg-query -W ")) << log[0];
  log.erase(log.begin());
  EXPECT_EQ(log, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DepsInstaller,
    ::testing::Values(
        InstallerCase{"AsRoot",
                      "0",
                      kLoggingSudo,
                      0,
                      "installing: pyflakes3 tmux\n",
                      {"apt-get update -qq",
                       "apt-get install -y -qq --no-install-recommends pyflakes3 tmux"}},
        InstallerCase{"ThroughSudo",
                      "1000",
                      kLoggingSudo,
                      0,
                      "installing: pyflakes3 tmux\n",
                      {"sudo apt-get update -qq", "apt-get update -qq",
                       "sudo apt-get install -y -qq --no-install-recommends pyflakes3 tmux",
                       "apt-get install -y -qq --no-install-recommends pyflakes3 tmux"}},
        InstallerCase{"WithoutSudo",
                      "1000",
                      nullptr,
                      1,
                      "missing packages: pyflakes3 tmux (not root, and no sudo to install "
                      "them); as root, run: apt-get update && apt-get install "
                      "--no-install-recommends pyflakes3 tmux\n",
                      {}},
        InstallerCase{"SudoRefused",
                      "1000",
                      kRefusingSudo,
                      1,
                      "installing: pyflakes3 tmux\n"
                      "sudo: a password is required\n"
                      "missing packages: pyflakes3 tmux (not root, and sudo did not install "
                      "them); as root, run: apt-get update && apt-get install "
                      "--no-install-recommends pyflakes3 tmux\n",
                      {"sudo apt-get update -qq"}}),
    [](const auto& info) { return info.param.name; });

// A tiny project that globs its sources as kestrune does.
class DepsBuild : public Deps {
 protected:
  void SetUp() override {
    Deps::SetUp();
    write_file(checkout_ / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.25)\nproject(tiny C)\n"
               "file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.c)\n"
               "add_executable(kestrune ${sources})\n");
    write_file(checkout_ / "src/main.c", "int main(void) { return 0; }\n");
  }
  RunResult build() { return deps("kestrune_build kestrune"); }
};

TEST_F(DepsBuild, SilentWithNothingToDoAndShowsARealBuild) {
  RunResult r = build();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Building C object CMakeFiles/kestrune.dir/src/main.c.o"), std::string::npos)
      << r.err;

  r = build();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // A new source file is found by the glob and built.
  write_file(checkout_ / "src/more.c", "int more(void) { return 1; }\n");
  r = build();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Building C object CMakeFiles/kestrune.dir/src/more.c.o"), std::string::npos)
      << r.err;

  // A changed one is built again.
  write_file(checkout_ / "src/main.c", "int main(void) { return 0; }\n/* changed */\n");
  r = build();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Building C object CMakeFiles/kestrune.dir/src/main.c.o"), std::string::npos)
      << r.err;

  r = build();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // A failing build fails, and says why.
  write_file(checkout_ / "src/more.c", "int more(void) { return }\n");
  r = build();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("FAILED: CMakeFiles/kestrune.dir/src/more.c.o"), std::string::npos) << r.err;
}

// scripts/run starts neither CMake nor ninja while the program is newer than everything it is
// built from; each change below makes it stale until the next build.
TEST_F(DepsBuild, TheProgramIsCurrentUntilSomethingItIsBuiltFromChanges) {
  const auto current = [&] { return deps("kestrune_program_is_current").status == 0; };
  EXPECT_FALSE(current()) << "nothing is built yet";
  const std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"a new source file", [&] { write_file(checkout_ / "src/more.c", "int more(void);\n"); }},
      {"an edited source file",
       [&] { write_file(checkout_ / "src/main.c", "int main(void) { return 0; }\n"); }},
      {"a removed source file", [&] { fs::remove(checkout_ / "src/more.c"); }},
      {"an edited build file",
       [&] { write_file(checkout_ / "CMakeLists.txt", read_file(checkout_ / "CMakeLists.txt")); }},
      {"new embedded data", [&] { write_file(checkout_ / "data/text.txt", "x\n"); }},
  };
  for (const auto& [what, change] : changes) {
    RunResult r = deps("kestrune_build_program");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(current()) << "after building, before " << what;
    change();
    EXPECT_FALSE(current()) << what;
  }
}

}  // namespace
}  // namespace kestrune::testing
