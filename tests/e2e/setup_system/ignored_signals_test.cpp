// `setup systemd` started with a stop signal ignored (as a script's background job runs) is not
// interrupted by that signal: it installs no handler for it, so the signal that arrives during a
// step changes nothing and the installation completes.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "e2e/setup_system/setup_home.hpp"

namespace kestrune::testing {
namespace {

struct IgnoredCase {
  const char* name;
  const char* trap;     // the shell's name of the signal
  const char* signals;  // FAKE_SYSTEMCTL_SIGNAL
};

class SetupSystemdIgnoredSignal : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(SetupSystemdIgnoredSignal, DoesNotInterruptTheInstallation) {
  const IgnoredCase& c = GetParam();
  SetupHome home;
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  const std::string script = std::string("trap '' ") + c.trap + "; exec \"$0\" \"$@\"";
  RunResult r =
      run_program({"/bin/sh", "-c", script, home.program(), "setup", "systemd"}, home.envp());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.unit_path() + "\n");
  EXPECT_TRUE(exists(home.unit_path()));
  EXPECT_TRUE(exists(home.config_file()));
  EXPECT_TRUE(home.enabled());
  EXPECT_TRUE(home.active());
}

INSTANTIATE_TEST_SUITE_P(Steps, SetupSystemdIgnoredSignal,
                         ::testing::Values(IgnoredCase{"InterruptAtEnable", "INT", "enable:INT"},
                                           IgnoredCase{"TerminateAtRestart", "TERM",
                                                       "restart:TERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
