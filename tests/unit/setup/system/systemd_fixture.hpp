/*
 * Test fixture that puts fakes_dir()/bin ahead of the system directories on PATH and points the
 * systemctl found there at a per-test log file and state directory through environment variables.
 * SetUp saves every variable it touches and the working directory, and TearDown restores them, so
 * a test may change PATH or chdir freely. calls() reads the log back one entry per finished line.
 * set_active() and active() toggle a marker file in the state directory, and mode() picks a
 * behaviour through FAKE_SYSTEMCTL_MODE.
 */
#pragma once
// A private PATH with the systemctl stand-in first, its state directory and its log, for tests
// that drive the service in this process. PATH and the working directory are put back after.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {

class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables that are unset now are saved as nullopt, so TearDown unsets them again instead of
    // leaving them set to an empty value.
    for (const char* name : {"PATH", "FAKE_SYSTEMCTL_LOG", "FAKE_SYSTEMCTL_STATE",
                             "FAKE_SYSTEMCTL_MODE", "FAKE_SYSTEMCTL_STATUS_EXIT"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    write_file(dir_ / "state/.keep", "");
    ::setenv("PATH", (fakes_dir() + "/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_LOG", log().c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_STATE", (dir_ / "state").c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_MODE");
    ::unsetenv("FAKE_SYSTEMCTL_STATUS_EXIT");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The working directory is put back after the environment, because tests may have moved into
    // dir_.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }

  std::string log() const { return dir_ / "systemctl.log"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    // Having no log file at all gives an empty list, the same as a log with no lines.
    if (!exists(log())) return lines;
    std::string text = read_file(log()), line;
    // A trailing piece with no newline after it is dropped, so only complete lines count as calls.
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  void set_active(bool active) {
    if (active)
      write_file(dir_ / "state/active", "");
    else
      ::unlink((dir_ / "state/active").c_str());
  }
  bool active() const { return exists(dir_ / "state/active"); }
  void mode(const std::string& words) { ::setenv("FAKE_SYSTEMCTL_MODE", words.c_str(), 1); }

  TempDir dir_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string cwd_;
};

}  // namespace kestrune::testing
