// The menus on a pseudo-terminal, through the test driver: keys, restoring the terminal on every
// exit, the licence menu and the text prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

// Runs the menu driver on a pseudo-terminal, waits for the footer that ends the first frame, types
// keys and checks the printed result line. The select cases also check that the closing sequence
// comes before the result and that the terminal is left cooked. Further tests cover a start with
// no available choices, the licence menu that starts on Cancel, the licence run with a trailing
// "1" that draws nothing, and the line prompt, which trims spaces.
const std::string kClose = "\x1b[?25h\x1b[?1049l";

// Every test here runs this one driver from the build tree, picking the menu by its first
// argument.
std::string driver() { return build_dir() + "/tests/drivers/kestrune-menu-driver"; }

struct KeyCase {
  const char* name;
  // Raw bytes written to the terminal as typed.
  std::string keys;
  // The whole line the driver prints after the menu closes.
  std::string result;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class MenuKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MenuKeys, OnATerminal) {
  TempHome home;
  // Arguments: menu kind, title, description, start index 0, then the items a, b and c.
  PtyProcess p({driver(), "select", "Title", "Description", "0", "a", "b", "c"}, home.envp(), 80,
               24);
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  p.write(GetParam().keys);
  // The leading newline and trailing CRLF make only a whole result line match, not text inside a
  // frame.
  ASSERT_TRUE(p.read_until("\n" + GetParam().result + "\r\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  // The terminal is back to normal before the result is printed.
  const size_t close = p.output().rfind(kClose);
  ASSERT_NE(close, std::string::npos);
  EXPECT_LT(close, p.output().rfind(GetParam().result));
  const std::optional<termios> t = p.attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(cooked(*t));
}

// Worked cases from start 0 over three items: "jj" gives 2; down, down, up gives 1; "k" from 0
// wraps to 2; J, K, Q, a modified down and an Esc-prefixed j change nothing, so Enter picks 0.
INSTANTIATE_TEST_SUITE_P(
    Keys, MenuKeys,
    ::testing::Values(KeyCase{"TypedAhead", "jj\r", "chosen 2"},
                      KeyCase{"Arrows", "\x1b[B\x1b[B\x1b[A\r", "chosen 1"},
                      KeyCase{"Ss3Arrows", "\x1bOB\r", "chosen 1"},
                      KeyCase{"KWraps", "k\r", "chosen 2"}, KeyCase{"LoneEsc", "\x1b", "cancelled"},
                      KeyCase{"q", "q", "cancelled"}, KeyCase{"CtrlC", "\x03", "cancelled"},
                      KeyCase{"ModifiedKeysIgnored", "JKQ\x1b[1;5B\x1bj\r", "chosen 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MenuStart, ErrorOfTheStartingStateRestoresTheTerminal) {
  TempHome home;
  // Both items carry a leading '-', and the driver reports that no choice is available.
  PtyProcess p({driver(), "select", "Title", "Description", "0", "-a", "-b"}, home.envp(), 80, 24);
  ASSERT_TRUE(p.read_until("error: interactive menu has no available choices")) << p.output();
  EXPECT_EQ(p.wait(), 1);
  // rfind from position 0 tests a prefix: the screen is opened and at once closed, with no frame
  // between.
  EXPECT_EQ(p.output().rfind("\x1b[?1049h\x1b[?25l" + kClose, 0), 0u) << p.output();
  const std::optional<termios> t = p.attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(cooked(*t));
}

struct LicenceCase {
  const char* name;
  std::string keys;
  std::string result;
};

void PrintTo(const LicenceCase& c, std::ostream* os) { *os << c.name; }

class LicenceMenu : public ::testing::TestWithParam<LicenceCase> {};

TEST_P(LicenceMenu, StartsOnCancel) {
  TempHome home;
  PtyProcess p({driver(), "license", "supertonic-3-gguf", "0"}, home.envp(), 100, 24);
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  EXPECT_NE(p.output().find("\x1b[38;5;14m  \u203a Cancel\x1b[0m"), std::string::npos)
      << p.output();
  // "2/2" shows that the second of two rows, Cancel, is the start.
  EXPECT_NE(p.output().find("2/2 \u00b7"), std::string::npos);
  p.write(GetParam().keys);
  ASSERT_TRUE(p.read_until("\n" + GetParam().result + "\r\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, LicenceMenu,
                         ::testing::Values(LicenceCase{"Accept", "k\r", "accepted"},
                                           LicenceCase{"Cancel", "\r", "declined"},
                                           LicenceCase{"Esc", "\x1b", "declined"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LicenceMenuInstalled, IsSkipped) {
  TempHome home;
  // Run without a terminal: nothing reaches standard output and the answer goes to standard error.
  const RunResult r = run_program({driver(), "license", "supertonic-3-gguf", "1"}, home.envp());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\naccepted\n");
}

TEST(Prompt, ReadsALineInNormalMode) {
  TempHome home;
  PtyProcess p({driver(), "input", "Title", "Prompt"}, home.envp(), 80, 24);
  // The prompt is plain lines ending in "> ", with no screen switch.
  ASSERT_TRUE(p.read_until("\r\nTitle\r\nPrompt\r\n> ")) << p.output();
  p.write("  x \n");
  ASSERT_TRUE(p.read_until("line [x]")) << p.output();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace kestrune::testing
