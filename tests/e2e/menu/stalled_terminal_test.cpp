// A menu whose terminal stopped reading (a stalled link, a frozen window, a master nobody reads):
// a stop signal still ends it, by that signal, with the terminal's modes put back; a terminal that
// reads again at once gets the restore rather than the rest of the frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <ostream>
#include <string>

#include "support/harness.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

const std::string kClose = "\x1b[?25h\x1b[?1049l";
const std::string kFooter = "Esc cancel";
// Keys typed ahead: the menu takes the first and then cannot write its frame.
constexpr size_t kKeys = 8;

std::string driver() { return build_dir() + "/tests/drivers/kestrune-menu-driver"; }

// The select menu drawn, then its terminal full and the program asleep on the frame for the first
// of kKeys keys.
class StalledTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.read_until(kFooter)) << p.output();
    ASSERT_TRUE(p.fill_output());
    p.write(std::string(kKeys, 'j'));
    ASSERT_TRUE(p.wait_asleep_with_keys_left(kKeys - 1));
  }

  // The modes the program found are back.
  void expect_modes_back() const {
    const std::optional<termios> t = p.attributes();
    ASSERT_TRUE(t);
    EXPECT_TRUE(same_modes(*t, p.initial_attributes()));
  }

  TempHome home;
  PtyProcess p{
      {driver(), "select", "Title", "Description", "0", "a", "b", "c"}, home.envp(), 80, 24};
};

struct StopSignal {
  const char* name;
  int sig;
};

void PrintTo(const StopSignal& s, std::ostream* os) { *os << s.name; }

class StalledTerminalStop : public StalledTerminal,
                            public ::testing::WithParamInterface<StopSignal> {};

TEST_P(StalledTerminalStop, EndsByTheSignalWithTheModesBack) {
  ASSERT_EQ(::kill(p.pid(), GetParam().sig), 0);
  ASSERT_NE(p.wait_unread(), -1) << "the menu is still running";
  EXPECT_EQ(p.end_signal(), GetParam().sig);
  expect_modes_back();
}

INSTANTIATE_TEST_SUITE_P(Signals, StalledTerminalStop,
                         ::testing::Values(StopSignal{"Term", SIGTERM}, StopSignal{"Hup", SIGHUP},
                                           StopSignal{"Int", SIGINT}, StopSignal{"Quit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// The terminal reads again right after the signal: the program is held stopped while it does, so
// that the reading comes first however busy the machine is.
TEST_F(StalledTerminal, ThatReadsAgainGetsTheRestoreInsteadOfTheRestOfTheFrame) {
  ASSERT_EQ(::kill(p.pid(), SIGSTOP), 0);
  ASSERT_TRUE(p.wait_stopped());
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  p.read_held();
  const size_t read = p.output().size();
  ASSERT_EQ(::kill(p.pid(), SIGCONT), 0);
  ASSERT_NE(p.wait(), -1) << "the menu is still running";
  EXPECT_EQ(p.end_signal(), SIGTERM);
  const std::string after = p.output().substr(read);
  ASSERT_GE(after.size(), kClose.size()) << after;
  EXPECT_EQ(after.substr(after.size() - kClose.size()), kClose) << after;
  EXPECT_EQ(after.find(kFooter), std::string::npos) << after;
  expect_modes_back();
}

}  // namespace
}  // namespace kestrune::testing
