// The environment every test starts in: whatever the caller's desktop session exports, a test
// sees none of it, and the private directories behind it are gone when the program ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

// Checked in this process, and again in a copy started from a desktop's environment below.
TEST(TestEnvironment, IsFreeOfTheCallersSession) {
  for (const char* name :
       {"DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
        "ALSA_CARD", "WAYLAND_DISPLAY", "DISPLAY", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
        "KESTRUNE_LIBRARY_PATH", "FAKE_PW_PLAY_EXIT", "NO_COLOR", "CLICOLOR_FORCE", "TERM",
        "LD_LIBRARY_PATH", "LC_ALL"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_STREQ(std::getenv("PATH"), kStandardPath);
  EXPECT_STREQ(std::getenv("PYTHONDONTWRITEBYTECODE"), "1");

  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(runtime, &st), 0) << runtime;
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The runtime directory, for sockets, lies in the run's directory (or /tmp) whatever TMPDIR is,
  // as do the test's own directories for sockets and for other users; HOME in TMPDIR.
  EXPECT_EQ(std::filesystem::path(runtime).parent_path(), run_tmp_dir());
  const TempDir sockets(TempDir::Access::Sockets);
  const TempDir shared(TempDir::Access::Everyone);
  for (const TempDir* dir : {&sockets, &shared})
    EXPECT_EQ(std::filesystem::path(dir->path()).parent_path(), run_tmp_dir());
  // A test program that this one runs is handed the run's directory, if it was given one.
  const char* handed = std::getenv(kRunDirVariable);
  EXPECT_EQ(handed ? handed : "/tmp", run_tmp_dir());
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home)) << home;
  // HOME's private directory lies in TMPDIR by its canonical path, however TMPDIR is spelled.
  const std::filesystem::path private_dir = std::filesystem::path(home).parent_path();
  EXPECT_EQ(private_dir.parent_path().string(), tmpdir_or_tmp()) << home;

  const mode_t mask = ::umask(022);
  EXPECT_EQ(mask, 022u);
  std::cout << "runtime=" << runtime << "\n"
            << "private=" << private_dir.string() << "\n"
            << "sockets=" << sockets.path() << "\n"
            << "shared=" << shared.path() << "\n";
}

// The check above run in a copy of this program started from a desktop's environment and the
// `extra` variables; the directories it names (runtime, private, sockets, shared), each checked
// to be gone once it has ended.
std::map<std::string, std::string> started_from_a_desktop(const std::vector<std::string>& extra) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                               "PIPEWIRE_REMOTE=pipewire-0",
                               "PIPEWIRE_RUNTIME_DIR=/run/user/1000",
                               "PULSE_SERVER=unix:/run/user/1000/pulse/native",
                               "ALSA_CARD=0",
                               "WAYLAND_DISPLAY=wayland-0",
                               "DISPLAY=:0",
                               "XDG_RUNTIME_DIR=/run/user/1000",
                               "XDG_CONFIG_HOME=/home/someone/.config",
                               "XDG_STATE_HOME=/home/someone/.local/state",
                               "HOME=/home/someone",
                               "KESTRUNE_LIBRARY_PATH=/opt/provider",
                               "FAKE_PW_PLAY_EXIT=1",
                               "NO_COLOR=1",
                               "CLICOLOR_FORCE=1",
                               "TERM=xterm-256color",
                               "LD_LIBRARY_PATH=/opt/lib",
                               "LC_ALL=de_DE.UTF-8",
                               "PATH=/home/someone/bin:/usr/local/bin:/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  const RunResult r = run_program({"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", self,
                                   "--gtest_filter=TestEnvironment.IsFreeOfTheCallersSession"},
                                  env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  std::map<std::string, std::string> dirs;
  for (const std::string name : {"runtime", "private", "sockets", "shared"}) {
    const auto at = r.out.find(name + "=");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << name << " in " << r.out;
      continue;
    }
    const auto start = at + name.size() + 1;
    dirs[name] = r.out.substr(start, r.out.find('\n', start) - start);
    EXPECT_FALSE(exists(dirs[name])) << "left behind: " << dirs[name];
  }
  return dirs;
}

// Given the run's directory, as every test program that a test runs is, so that an interrupted
// run leaves nothing in /tmp.
TEST(TestEnvironment, HoldsWhenStartedFromADesktopSession) {
  started_from_a_desktop({run_tmp_dir_variable()});
}

// Started by scripts/test without a TMPDIR of the caller's, which names a directory of the run's
// own and makes it TMPDIR too, a test program puts everything there.
TEST(TestEnvironment, PutsItsDirectoriesInTheRunsDirectory) {
  const TempDir run;
  const auto dirs = started_from_a_desktop(
      {"TMPDIR=" + run.path(), std::string(kRunDirVariable) + "=" + run.path()});
  for (const auto& [name, dir] : dirs)
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), run.path()) << name;
  EXPECT_TRUE(std::filesystem::is_empty(run.path()));
}

}  // namespace
}  // namespace kestrune::testing
