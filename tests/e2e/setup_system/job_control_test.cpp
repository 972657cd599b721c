// A rollback's systemctl runs in a process group of its own, which makes it a background job of
// the terminal. On a terminal set to `stty tostop` a background job that writes there is stopped,
// and the command would wait for it for ever: the rollback's children must never be stopped, and
// what they print still reaches the terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>

#include "e2e/setup_system/setup_home.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

struct TostopCase {
  std::string name;
  friend void PrintTo(const TostopCase& c, std::ostream* os) { *os << c.name; }
  std::function<std::vector<std::string>(SetupHome&)> prepare;  // the command's arguments
  std::string signals;                                          // FAKE_SYSTEMCTL_SIGNAL
  std::string print;                                            // FAKE_SYSTEMCTL_PRINT
  int status;
  std::function<void(const SetupHome&)> check;  // what the rollback must have put back
};

class RollbackOnATostopTerminal : public ::testing::TestWithParam<TostopCase> {};

TEST_P(RollbackOnATostopTerminal, EndsAndItsChildrenStillPrint) {
  const TostopCase& c = GetParam();
  SetupHome home;
  const std::vector<std::string> args = c.prepare(home);
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  home.env["FAKE_SYSTEMCTL_PRINT"] = c.print;
  std::vector<std::string> argv = {"/bin/sh", "-c", "stty tostop && exec \"$0\" \"$@\"",
                                   home.program()};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyProcess terminal(argv, home.envp(), 80, 24);
  ASSERT_TRUE(terminal.started());
  const int status = terminal.wait(std::chrono::seconds(60));
  ASSERT_NE(status, -1) << "the command hung; it printed: " << terminal.output();
  EXPECT_EQ(status, c.status) << terminal.output();
  EXPECT_NE(terminal.output().find("fake systemctl: " + c.print + " done"), std::string::npos)
      << terminal.output();
  c.check(home);
}

const std::string kBefore = "# mine\n[model]\nvoice = \"F1\"\n";

INSTANTIATE_TEST_SUITE_P(
    Rollbacks, RollbackOnATostopTerminal,
    ::testing::Values(
        // Interrupted once it enabled a new unit: `disable --now` prints, as the real one does.
        TostopCase{"SetupSystemd",
                   [](SetupHome& home) {
                     write_file(home.config_file(), kBefore, 0600);
                     return std::vector<std::string>{"setup", "systemd"};
                   },
                   "enable:INT", "disable", 128 + SIGINT,
                   [](const SetupHome& home) {
                     EXPECT_EQ(read_file(home.config_file()), kBefore);
                     EXPECT_FALSE(exists(home.unit_path()));
                     EXPECT_FALSE(home.enabled());
                     EXPECT_FALSE(home.active());
                   }},
        // Interrupted while the active service restarts with the new file: the rollback's
        // restart prints, and a second Ctrl-C reaches the whole group meanwhile.
        TostopCase{"ConfigSet",
                   [](SetupHome& home) {
                     const std::string path = home.root() + "/conf/config.toml";
                     write_file(path, kBefore);
                     write_file(home.unit_path(),
                                "[Service]\nExecStart=\"/k\" --config \"" + path + "\" daemon\n");
                     home.set_active(true);
                     return std::vector<std::string>{"--config", path,          "config",
                                                     "set",      "model.voice", "F2"};
                   },
                   "try-restart:INT restart:INT:group", "restart", 128 + SIGINT,
                   [](const SetupHome& home) {
                     EXPECT_EQ(read_file(home.root() + "/conf/config.toml"), kBefore);
                     EXPECT_TRUE(home.active());
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
