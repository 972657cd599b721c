// The environment every test starts in: whatever the caller's desktop session exports, a test
// sees none of it, and the private directories behind it are gone when the program ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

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
  // The runtime directory, for sockets, lies in /tmp whatever TMPDIR is; HOME in TMPDIR.
  EXPECT_EQ(std::filesystem::path(runtime).parent_path(), "/tmp");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home)) << home;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path private_dir = std::filesystem::path(home).parent_path();
  EXPECT_TRUE(
      std::filesystem::equivalent(private_dir.parent_path(), tmpdir && *tmpdir ? tmpdir : "/tmp"))
      << home;

  const mode_t mask = ::umask(022);
  EXPECT_EQ(mask, 022u);
  std::cout << "runtime=" << runtime << "\n"
            << "private=" << private_dir.string() << "\n";
}

TEST(TestEnvironment, HoldsWhenStartedFromADesktopSession) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const RunResult r = run_program(
      {"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", self,
       "--gtest_filter=TestEnvironment.IsFreeOfTheCallersSession"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "PIPEWIRE_REMOTE=pipewire-0",
       "PIPEWIRE_RUNTIME_DIR=/run/user/1000", "PULSE_SERVER=unix:/run/user/1000/pulse/native",
       "ALSA_CARD=0", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000",
       "XDG_CONFIG_HOME=/home/someone/.config", "XDG_STATE_HOME=/home/someone/.local/state",
       "HOME=/home/someone", "KESTRUNE_LIBRARY_PATH=/opt/provider", "FAKE_PW_PLAY_EXIT=1",
       "NO_COLOR=1", "CLICOLOR_FORCE=1", "TERM=xterm-256color", "LD_LIBRARY_PATH=/opt/lib",
       "LC_ALL=de_DE.UTF-8", "PATH=/home/someone/bin:/usr/local/bin:/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  for (const std::string name : {"runtime=", "private="}) {
    const auto at = r.out.find(name);
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto start = at + name.size();
    const std::string dir = r.out.substr(start, r.out.find('\n', start) - start);
    EXPECT_FALSE(exists(dir)) << "left behind: " << dir;
  }
}

}  // namespace
}  // namespace kestrune::testing
