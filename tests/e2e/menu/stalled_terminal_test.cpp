// A menu whose terminal stopped reading (a stalled link, a frozen window, a master nobody reads):
// a stop signal still ends it, by that signal, with the terminal's modes put back; a terminal that
// reads again at once gets the restore rather than the rest of the frame. The same holds for a
// terminal of another user, filled by the menu's own frames, whether the menu reaches it through
// /dev/tty or only through standard output as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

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

// The program run as nobody on a terminal that belongs to the test's user (root), mode 0600: /proc
// cannot open that terminal again for it. As its controlling terminal, /dev/tty still can, and the
// frames go through a descriptor of the program's own; as any other terminal, no route opens it, so
// the frames go to standard output as it is. Its own frames for many keys, unread, fill the
// terminal; then a stop signal comes.
struct Route {
  const char* name;
  bool controlling;
  // The terminal's descriptors the program holds beside its standard streams.
  std::vector<std::string> own_descriptors;
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// The names of the terminals behind `pid`'s descriptors other than its standard streams.
std::vector<std::string> terminal_descriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(e.path().filename().string()) <= STDERR_FILENO) continue;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target == "/dev/tty" || target.starts_with("/dev/pts/")) found.push_back(target);
  }
  return found;
}

class AnotherUsersStalledTerminal : public ::testing::TestWithParam<std::tuple<Route, StopSignal>> {
 protected:
  void SetUp() override {
    std::string why_not;
    const std::optional<OtherUser> user = nobody(why_not);
    if (!user) GTEST_SKIP() << why_not;
    // A copy of the program that any user may run, in a directory of the test's own under TMPDIR
    // (where programs may run, which /tmp need not allow); the test opens it and runs it by that
    // descriptor as nobody. The home goes where that user can reach it.
    namespace fs = std::filesystem;
    fs::copy_file(driver(), programs.path() + "/menu-driver");
    fs::permissions(programs.path() + "/menu-driver", fs::perms(0755));
    const std::string home = place.path() + "/home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), user->uid, user->gid), 0);
    // Long labels make frames of over a kilobyte, as the runtime menu's are.
    std::vector<std::string> argv{programs.path() + "/menu-driver", "select", "Title",
                                  "Description", "0"};
    for (char c = 'a'; c < 'k'; ++c) argv.push_back(std::string(1, c) + std::string(70, '-'));
    p.emplace(argv,
              std::vector<std::string>{"HOME=" + home, "TMPDIR=" + home, "USER=nobody",
                                       std::string("PATH=") + kStandardPath, "LANG=C.UTF-8"},
              80, 24, PtyStart{user, route().controlling});
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(p->read_until(kFooter)) << p->output();
    EXPECT_EQ(terminal_descriptors(p->pid()), route().own_descriptors);
    p->write(std::string(kManyKeys, 'j'));
    ASSERT_TRUE(p->wait_asleep_with_keys_unread()) << "the terminal never filled";
  }

  const Route& route() const { return std::get<Route>(GetParam()); }
  int signal() const { return std::get<StopSignal>(GetParam()).sig; }

  static constexpr size_t kManyKeys = 200;
  TempDir programs;
  TempDir place{TempDir::Access::Everyone};
  std::optional<PtyProcess> p;
};

TEST_P(AnotherUsersStalledTerminal, EndsByTheSignalAfterTheRestoreWithTheModesBack) {
  ASSERT_EQ(::kill(p->pid(), signal()), 0);
  ASSERT_NE(p->wait_unread(), -1) << "the menu is still running";
  EXPECT_EQ(p->end_signal(), signal());
  p->read_held();
  const std::string& out = p->output();
  ASSERT_GE(out.size(), kClose.size());
  EXPECT_EQ(out.substr(out.size() - kClose.size()), kClose)
      << "the output ends with: " << ::testing::PrintToString(out.substr(out.size() - 40));
  const std::optional<termios> t = p->attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(same_modes(*t, p->initial_attributes()));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AnotherUsersStalledTerminal,
    ::testing::Combine(::testing::Values(Route{"StandardOutputAsItIs", false, {}},
                                         Route{"ControllingTerminal", true, {"/dev/tty"}}),
                       ::testing::Values(StopSignal{"Term", SIGTERM}, StopSignal{"Hup", SIGHUP},
                                         StopSignal{"Int", SIGINT}, StopSignal{"Quit", SIGQUIT})),
    [](const auto& info) {
      return std::string(std::get<Route>(info.param).name) + "_" +
             std::get<StopSignal>(info.param).name;
    });

}  // namespace
}  // namespace kestrune::testing
