// Where scripts/test puts what its tests make: their files in a directory of the run under the
// caller's TMPDIR, where programs may run when /tmp may not, and their sockets in one under /tmp
// (for a run that a test makes, under the directory that KESTRUNE_TEST_RUN_DIR names); the tests
// get both by their canonical paths, however the caller spells the folders, and both are gone
// once the run has ended, by itself or by a stop signal. A test that leaves there what the
// script cannot remove changes neither the run's status nor its list of skipped tests. The
// project is a tiny one without a compiler; CMake, ninja and ctest are the real ones.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/scripts/checkout.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProject =
    "cmake_minimum_required(VERSION 3.25)\nproject(tiny NONE)\nenable_testing()\n";

// The end of a stand-in test that, given STOP_WITH, stops the whole run as a service manager
// would: that signal to scripts/test alone, found among the test's own ancestors.
constexpr const char* kStopsTheRun = R"sh([ -n "${STOP_WITH:-}" ] || exit 0
script=$PPID
while [[ "$(tr '\0' '\n' <"/proc/$script/cmdline" | sed -n 2p)" != */scripts/test ]]; do
  script=$(sed 's/.*) //' "/proc/$script/stat" | cut -d' ' -f2)
  [ "$script" -gt 1 ]
done
kill -s "$STOP_WITH" "$script"
sleep 300
)sh";

// Logs "given NAME VALUE" and "canonical NAME PATH" for TMPDIR and KESTRUNE_TEST_RUN_DIR, each
// as it is handed over and as the file system resolves it. Makes a directory in its TMPDIR and
// runs a program it writes there, then one in the run's directory for what must lie in /tmp and a
// socket in it; logs "made DIR" for each directory and "ran" once the program has run.
constexpr const char* kPlacingTest = R"sh(set -e
for name in TMPDIR KESTRUNE_TEST_RUN_DIR; do
  echo "given $name ${!name-}" >>"$FAKE_LOG"
  echo "canonical $name $(realpath -e -- "${!name-}")" >>"$FAKE_LOG"
done
own=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-test-XXXXXX")
echo "made $own" >>"$FAKE_LOG"
printf '#!/bin/sh\necho ran\n' >"$own/program"
chmod +x "$own/program"
"$own/program" >>"$FAKE_LOG"
sockets=$(mktemp -d "${KESTRUNE_TEST_RUN_DIR:-/tmp}/kestrune-test-XXXXXX")
echo "made $sockets" >>"$FAKE_LOG"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$sockets/s"
)sh";

// Runs scripts/test ($1) with TMPDIR $2 and KESTRUNE_TEST_RUN_DIR $3, then writes what is left in
// either into the file $4, and ends with the script's status. Given a folder $5, it first mounts
// /tmp and $3 noexec, as a hardened machine mounts /tmp, and a file system that runs programs on
// $5, where TMPDIR ($2) and the package tools' stand-ins (copied from the folder $6, first on
// PATH) lie: for a mount namespace of its own.
constexpr const char* kRunAndList = R"(script=$1 tmp=$2 place=$3 left=$4 exec=${5:-} tools=${6:-}
if [ -n "$exec" ]; then
  set -e
  mount --bind /tmp /tmp
  mount -o remount,bind,noexec /tmp
  mount --bind "$place" "$place"
  mount -o remount,bind,noexec "$place"
  mount -t tmpfs -o mode=0700 tmpfs "$exec"
  mkdir "$tmp" "$exec/tools"
  cp -a "$tools/." "$exec/tools"
  PATH=$exec/tools:$PATH
  printf '#!/bin/sh\n' >"$place/probe"
  chmod +x "$place/probe"
  if "$place/probe" 2>/dev/null; then echo "$place still runs programs" >&2; exit 99; fi
  rm "$place/probe"
  set +e
fi
TMPDIR=$tmp KESTRUNE_TEST_RUN_DIR=$place bash "$script"
status=$?
find "$tmp" "$place" -mindepth 1 >"$left"
exit "$status"
)";

// How TMPDIR and KESTRUNE_TEST_RUN_DIR are spelled for the script.
enum class Spelling {
  Canonical,
  // Relative to the folder the script starts in (the one that holds TMPDIR), which it leaves for
  // build/.
  Relative,
  TrailingSlash,
  Link,  // each through a symbolic link to it
  // Relative, by the physical path, to a folder the script is started in through a link, with
  // "..": its $PWD is the link's, from which the same ".." would lead elsewhere.
  RelativeFromALink,
};

struct PlaceCase {
  std::string name;
  bool noexec_tmp;  // /tmp mounted noexec, TMPDIR where programs run
  int stop;         // the signal that stops the run; 0: none
  Spelling spelling = Spelling::Canonical;
  // TMPDIR in a folder of the test's own outside /tmp, from which a relative KESTRUNE_TEST_RUN_DIR
  // climbs out through a chain of "..". The folder lies in the build tree: programs run there
  // whatever the mounts of /tmp and /var/tmp, it lies outside /tmp unless the checkout does, and
  // a fresh one there is no other test's; the test removes it.
  bool outside_tmp = false;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class TestRunDirectories : public Checkout, public ::testing::WithParamInterface<PlaceCase> {
 protected:
  // Why this machine cannot mount /tmp noexec for one process, if it cannot.
  static std::optional<std::string> no_private_noexec_tmp() {
    const auto unshare = find_program("unshare");
    if (!unshare) return "unshare is not installed";
    const RunResult r = run_program({*unshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind /tmp /tmp && mount -o remount,bind,noexec /tmp"},
                                    {std::string("PATH=") + kStandardPath});
    if (r.status == 0) return std::nullopt;
    return "cannot mount /tmp noexec in a mount namespace of its own: " + r.err;
  }

  // TMPDIR `tmpdir` and KESTRUNE_TEST_RUN_DIR place_, as `spelling` spells them for the script
  // that `argv` starts with `options`, which it changes where the spelling needs it.
  std::pair<std::string, std::string> spelled(Spelling spelling, const std::string& tmpdir,
                                              std::vector<std::string>& argv,
                                              RunOptions& options) const {
    switch (spelling) {
      case Spelling::Canonical:
        break;
      case Spelling::Relative: {
        const fs::path from = fs::path(tmpdir).parent_path();
        options.cwd = from.string();
        return {fs::relative(tmpdir, from), fs::relative(place_.path(), from)};
      }
      case Spelling::TrailingSlash:
        return {tmpdir + "/", place_.path() + "/"};
      case Spelling::Link:
        fs::create_directory_symlink(tmpdir, dir_ / "tmpdir-link");
        fs::create_directory_symlink(place_.path(), dir_ / "place-link");
        return {dir_ / "tmpdir-link", dir_ / "place-link"};
      case Spelling::RelativeFromALink: {
        const fs::path from = dir_ / "deep/from";
        fs::create_directories(from);
        fs::create_directory_symlink("deep/from", dir_ / "entry");
        argv.insert(argv.begin(),
                    {"/bin/bash", "-c", "cd -- \"$0\" && exec \"$@\"", dir_ / "entry"});
        return {fs::relative(tmpdir, from), fs::relative(place_.path(), from)};
      }
    }
    return {tmpdir, place_.path()};
  }

  TempDir tmpdir_;                           // the caller's TMPDIR
  TempDir place_{TempDir::Access::Sockets};  // stands for /tmp
};

TEST_P(TestRunDirectories, HoldWhatTheTestsMakeAndGoAfterTheRun) {
  const PlaceCase& c = GetParam();
  std::vector<std::string> argv{"/bin/bash", "-c", kRunAndList, "run-and-list",
                                root_ / "scripts/test"};
  std::string tmpdir = tmpdir_.path();
  std::optional<TempDir> outside;
  if (c.outside_tmp) {
    outside.emplace(build_dir());
    tmpdir = *outside / "tmp";
    fs::create_directory(tmpdir);
  }
  if (c.noexec_tmp) {
    if (auto why = no_private_noexec_tmp()) GTEST_SKIP() << *why;
    fs::create_directories(dir_ / "exec");
    tmpdir = dir_ / "exec/tmp";
    argv.insert(argv.begin(), {find_program("unshare").value(), "-m", "--propagation", "private"});
  }
  const std::string left = dir_ / "left";
  RunOptions options;
  options.timeout_seconds = 180;
  const fs::path canonical_tmpdir = fs::weakly_canonical(tmpdir);
  const auto [given_tmpdir, given_place] = spelled(c.spelling, tmpdir, argv, options);
  argv.insert(argv.end(), {given_tmpdir, given_place, left});
  if (c.noexec_tmp) argv.insert(argv.end(), {dir_ / "exec", bin_.path()});
  write_file(root_ / "placing_test", std::string(kPlacingTest) + kStopsTheRun);
  write_file(root_ / "CMakeLists.txt",
             std::string(kProject) +
                 "add_test(NAME placing COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/placing_test)\n");
  std::vector<std::string> extra;
  if (c.stop != 0) extra.push_back("STOP_WITH=" + std::string(sigabbrev_np(c.stop)));

  const RunResult r = run_program(argv, envp(extra), options);
  EXPECT_EQ(r.status, c.stop == 0 ? 0 : 128 + c.stop) << r.out << r.err << read_file(log_);
  EXPECT_EQ(calls("ran"), std::vector<std::string>{"ran"});
  // The tests are handed both folders by their canonical paths, byte for byte.
  for (const std::string name : {"TMPDIR", "KESTRUNE_TEST_RUN_DIR"}) {
    const auto given = calls("given " + name + " "), canonical = calls("canonical " + name + " ");
    ASSERT_EQ(given.size(), 1u) << read_file(log_);
    ASSERT_EQ(canonical.size(), 1u) << read_file(log_);
    EXPECT_EQ(given[0].substr(6), canonical[0].substr(10));
  }
  std::vector<fs::path> made;
  for (const auto& line : calls("made ")) made.emplace_back(line.substr(5));
  ASSERT_EQ(made.size(), 2u) << read_file(log_);
  // Each lies in a directory of the run's own, one under TMPDIR and one under what stands for
  // /tmp, and nothing is left in either.
  const fs::path files = made[0].parent_path(), sockets = made[1].parent_path();
  EXPECT_EQ(files.parent_path(), canonical_tmpdir);
  EXPECT_EQ(sockets.parent_path(), place_.path());
  for (const fs::path& run : {files, sockets})
    EXPECT_TRUE(run.filename().string().starts_with("kestrune-run.")) << run;
  EXPECT_EQ(read_file(left), "");
  for (const auto& entry : fs::directory_iterator(root_ / "build"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".test-results")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestRunDirectories,
    ::testing::Values(PlaceCase{"Plain", false, 0}, PlaceCase{"StoppedByTerm", false, SIGTERM},
                      PlaceCase{"NoexecTmp", true, 0},
                      PlaceCase{"Relative", false, 0, Spelling::Relative},
                      PlaceCase{"RelativeStoppedByTerm", false, SIGTERM, Spelling::Relative},
                      PlaceCase{"TrailingSlash", false, 0, Spelling::TrailingSlash},
                      PlaceCase{"Link", false, 0, Spelling::Link},
                      PlaceCase{"RelativeFromALink", false, 0, Spelling::RelativeFromALink},
                      PlaceCase{"RelativeOutsideTmp", false, 0, Spelling::Relative, true}),
    [](const auto& info) { return info.param.name; });

class MissingTmpdir : public Checkout {};

// A TMPDIR that does not exist fails the run before any test with mktemp's own message (quoted as
// coreutils quotes in a UTF-8 locale, the tests' own), and the directory already made under /tmp
// goes too.
TEST_F(MissingTmpdir, FailsTheRunWithMktempsMessage) {
  const TempDir tmpdir, place(TempDir::Access::Sockets);
  const std::string missing = tmpdir / "missing";
  const std::string left = dir_ / "left";
  write_file(root_ / "CMakeLists.txt",
             std::string(kProject) + "add_test(NAME never COMMAND /bin/false)\n");
  const RunResult r = run({"/bin/bash", "-c", kRunAndList, "run-and-list", root_ / "scripts/test",
                           missing, place.path(), left});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("mktemp: failed to create directory via template \u2018" + missing +
                       "/kestrune-run.XXXXXX\u2019: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Test project"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(left), "");
  for (const auto& entry : fs::directory_iterator(root_ / "build"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".test-results")) << entry.path();
}

// Leaves, in the directory that the variable named $1 names (TMPDIR or KESTRUNE_TEST_RUN_DIR), a
// folder of each further name holding a file that only root may remove, and logs "locked FOLDER"
// for each.
constexpr const char* kLeavingTest = R"(set -e
own=$(mktemp -d "${!1}/kestrune-test-XXXXXX")
for name in "${@:2}"; do
  mkdir "$own/$name"
  : >"$own/$name/file"
  chmod 0555 "$own/$name"
  echo "locked $own/$name" >>"$FAKE_LOG"
done
)";

struct LeftCase {
  std::string name;
  std::string variable;  // where the test leaves its folders
  std::string folders;   // their names, as CMake arguments
  std::string tests;     // CMake lines adding tests beside it
  int stop;              // the signal that stops the run once the folders are left; 0: none
  int status;            // ctest's, or the signal's
  // Standard error cannot be written (as once a terminal hung up): nothing is said of the folders.
  bool error_lost = false;
};
void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user nobody, as whom root starts a program through setpriv; or why that cannot be done here.
std::optional<UserIds> user_nobody(const std::string& setpriv, std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "needs root to run the script as another user";
    return std::nullopt;
  }
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) {
    why_not = "this system has no user nobody";
    return std::nullopt;
  }
  const UserIds user{entry->pw_uid, entry->pw_gid};
  const RunResult r =
      run_program({setpriv, "--reuid=" + std::to_string(user.uid),
                   "--regid=" + std::to_string(user.gid), "--clear-groups", "--", "/bin/true"},
                  {std::string("PATH=") + kStandardPath});
  if (r.status != 0) {
    why_not = "cannot start a program as user nobody here: " + r.err;
    return std::nullopt;
  }
  return user;
}

class UnremovableFolder : public Checkout, public ::testing::WithParamInterface<LeftCase> {};

// The script runs as another user than root, who cannot empty a folder without write permission;
// its status is ctest's (or the stop signal's), and what it could not remove is named last, after
// the list of skipped tests when the run was not stopped. What that user must read and write lies
// in a folder that everyone may enter, given to them.
TEST_P(UnremovableFolder, IsNamedLastAndTheStatusStaysTheRuns) {
  const LeftCase& c = GetParam();
  const auto setpriv = find_program("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  std::string why_not;
  const std::optional<UserIds> nobody = user_nobody(*setpriv, why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  write_file(root_ / "leaving_test", std::string(kLeavingTest) + kStopsTheRun);
  write_file(root_ / "CMakeLists.txt",
             std::string(kProject) +
                 "add_test(NAME leaving COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/leaving_test " +
                 c.variable + " " + c.folders + ")\n" +
                 "add_test(NAME skipping COMMAND /bin/sh -c \"exit 77\")\n"
                 "set_tests_properties(skipping PROPERTIES SKIP_RETURN_CODE 77)\n" +
                 c.tests);
  const TempDir shared(TempDir::Access::Everyone);
  const fs::path checkout = fs::path(shared.path()) / "checkout";
  fs::copy(root_, checkout, fs::copy_options::recursive);
  // The package check is current, so that no package tool runs.
  write_file(checkout / "build/.packages-installed", "");
  fs::last_write_time(checkout / "build/.packages-installed",
                      fs::file_time_type::clock::now() + 1h);
  for (const char* dir : {"tmp", "place", "home"}) fs::create_directories(shared / dir);
  // The package tools' stand-ins come first on PATH, should the check run after all.
  fs::copy(bin_.path(), shared / "tools", fs::copy_options::recursive);
  const std::string log = shared / "calls.log";
  write_file(log, "");
  ASSERT_EQ(::chown(shared.path().c_str(), nobody->uid, nobody->gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(shared.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->uid, nobody->gid), 0) << entry.path();

  std::vector<std::string> env{"PATH=" + (shared / "tools") + ":" + kStandardPath,
                               "HOME=" + (shared / "home"),
                               "LANG=C.UTF-8",
                               "FAKE_LOG=" + log,
                               "TMPDIR=" + (shared / "tmp"),
                               "KESTRUNE_TEST_RUN_DIR=" + (shared / "place")};
  if (c.stop != 0) env.push_back("STOP_WITH=" + std::string(sigabbrev_np(c.stop)));
  RunOptions options;
  options.timeout_seconds = 180;
  options.cwd = shared.path();
  // Both streams in one, in the order they were written. The script is read by bash, not run
  // itself: /tmp, where it lies now, may be mounted noexec.
  const RunResult r =
      run_program({*setpriv, "--reuid=" + std::to_string(nobody->uid),
                   "--regid=" + std::to_string(nobody->gid), "--clear-groups", "--", "/bin/bash",
                   "-c", c.error_lost ? "exec \"$@\" 2>/dev/full" : "exec \"$@\" 2>&1", "merged",
                   "/bin/bash", checkout / "scripts/test"},
                  env, options);
  EXPECT_EQ(r.status, c.status) << r.out;
  std::vector<fs::path> folders;
  for (const auto& line : lines_of(read_file(log)))
    if (line.starts_with("locked ")) folders.emplace_back(line.substr(7));
  ASSERT_FALSE(folders.empty()) << r.out;
  const fs::path run = folders[0].parent_path().parent_path();
  for (const fs::path& folder : folders) EXPECT_TRUE(exists(folder / "file")) << folder;
  for (const auto& entry : fs::directory_iterator(checkout / "build"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".test-results")) << entry.path();
  const std::string listing =
      c.stop == 0 ? "\nSkipped tests and their reasons:\n  skipping: SKIP_RETURN_CODE=77\n" : "";
  if (c.error_lost) {
    EXPECT_TRUE(r.out.ends_with(listing)) << r.out;
    return;
  }
  // A line for each folder, in no given order.
  std::vector<std::string> expected, said = lines_of(r.out);
  for (const fs::path& folder : folders)
    expected.push_back("could not remove the tests' folder " + run.string() +
                       ", which still holds " + folder.string());
  ASSERT_GE(said.size(), expected.size()) << r.out;
  said.erase(said.begin(), said.end() - static_cast<std::ptrdiff_t>(expected.size()));
  std::sort(said.begin(), said.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(said, expected) << r.out;
  EXPECT_NE(r.out.find(listing + "could not remove the tests' folder "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("rm: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnremovableFolder,
    ::testing::Values(LeftCase{"InTmpdir", "TMPDIR", "locked", "", 0, 0},
                      LeftCase{"BesideTheSockets", "KESTRUNE_TEST_RUN_DIR", "locked",
                               "add_test(NAME failing COMMAND /bin/false)\n", 0, 8},
                      LeftCase{"StoppedByTerm", "TMPDIR", "locked", "", SIGTERM, 128 + SIGTERM},
                      LeftCase{"TwoOfThemOneWithASpace", "TMPDIR", "locked \"also locked\"", "", 0,
                               0},
                      LeftCase{"WithStandardErrorLost", "TMPDIR", "locked", "", 0, 0, true},
                      LeftCase{"StoppedByTermWithStandardErrorLost", "TMPDIR", "locked", "",
                               SIGTERM, 128 + SIGTERM, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
