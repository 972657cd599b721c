// `kestrune setup audio` from options, and in its menus on a pseudo-terminal.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/scope_guard.hpp"
#include "support/harness.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

const std::string kOpen = "\x1b[?1049h\x1b[?25l";
const std::string kClose = "\x1b[?25h\x1b[?1049l";
const std::string kCancelled = "Setup cancelled.";
const std::string kSavedNoService =
    "Audio device saved; restart any manually launched daemon to apply.\n";

// Each test gets a fresh TempHome, so files such as the player log and the config start out
// absent, and every run sees only the environment set up here.
class SetupAudio : public ::testing::Test {
 protected:
  SetupAudio() {
    // The fake tools go first on PATH, so the program finds them before any real audio tools on
    // the machine.
    home.prepend_path(fakes_dir() + "/bin");
    home.env["FAKE_PW_DUMP_FILE"] = source_dir() + "/tests/fixtures/audio_devices/pw-dump.json";
    home.env["FAKE_PLAYER_LOG"] = player_log();
    // TERM is fixed so the bytes the menu writes do not depend on the terminal the tests were
    // started from.
    home.env["TERM"] = "xterm";
  }
  std::string player_log() const { return home.root() + "/player.log"; }
  // Because the home is fresh, the log can only exist if a fake player wrote it during this test.
  bool player_ran() const { return exists(player_log()); }

  // audio.device of the saved file, read by an independent TOML reader.
  std::string saved_device() const {
    // A separate Python reader parses the saved file, so a save is judged by a TOML reader other
    // than the program's own. print adds a newline, which is why the expected values end in "\n".
    // On a failed read the status is reported, and the output is still returned.
    const RunResult r = run_program(
        {"/usr/bin/python3", "-c",
         "import sys,tomllib;print(tomllib.load(open(sys.argv[1],'rb'))['audio']['device'])",
         home.config_file()},
        home.envp());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  PtyProcess menu(unsigned short columns = 80, unsigned short rows = 24) {
    return PtyProcess({kestrune_binary(), "setup", "audio"}, home.envp(), columns, rows);
  }

  TempHome home;
};

TEST_F(SetupAudio, DeviceAlonePrintsItsHint) {
  // With --device alone the program only echoes the choice. It neither plays the tone nor creates
  // the file.
  const RunResult r = run_kestrune(home, {"setup", "audio", "--device", "default"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Audio device: default; use --apply to save or --test to check it.\n");
  EXPECT_FALSE(player_ran());
  EXPECT_FALSE(exists(home.config_file()));
}

// name is the gtest case name, device is passed to --device, and message is the expected error
// after the "kestrune: " prefix.
struct BadDevice {
  const char* name;
  std::string device;
  std::string message;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const BadDevice& c, std::ostream* os) { *os << c.name; }

class SetupAudioBadDevice : public SetupAudio, public ::testing::WithParamInterface<BadDevice> {};

// Both --test and --apply are given, so the test shows that the selector is rejected before any
// tone is played or anything is saved.
TEST_P(SetupAudioBadDevice, RejectedBeforeAnyPlayer) {
  const RunResult r =
      run_kestrune(home, {"setup", "audio", "--device", GetParam().device, "--test", "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: " + GetParam().message + "\n");
  EXPECT_FALSE(player_ran());
  EXPECT_FALSE(exists(home.config_file()));
}

// The Control literal is split after \x1b because a \x escape takes every following hex digit, and
// "b" is one: "\x1bb" would be a single different character. The name lambda gives cases such as
// .../Unknown and .../Control.
INSTANTIATE_TEST_SUITE_P(
    Selectors, SetupAudioBadDevice,
    ::testing::Values(BadDevice{"Unknown", "speakers",
                                "output device must be default or pipewire:<node.name>"},
                      BadDevice{"Control",
                                "pipewire:a\x1b"
                                "b",
                                "audio device contains control characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupAudio, TestAndApplySavesAfterTheTonePlayed) {
  const RunResult r =
      run_kestrune(home, {"setup", "audio", "--device", "default", "--test", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSavedNoService);
  EXPECT_TRUE(player_ran());
  EXPECT_EQ(saved_device(), "default\n");
}

// Both fake players are made to exit with 1, so no player can succeed. The run fails after a
// player has run, prints nothing and leaves no file.
TEST_F(SetupAudio, FailedToneSavesNothing) {
  home.env["FAKE_PW_PLAY_EXIT"] = "1";
  home.env["FAKE_APLAY_EXIT"] = "1";
  const RunResult r =
      run_kestrune(home, {"setup", "audio", "--device", "default", "--test", "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(player_ran());
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(home.config_file()));
}

TEST_F(SetupAudio, ApplyAloneSavesTheSavedDeviceAgain) {
  // --apply without --device writes back the device the file already holds, and plays nothing.
  write_file(home.config_file(), "[audio]\ndevice = \"pipewire:alsa_output.usb-headset\"\n");
  const RunResult r = run_kestrune(home, {"setup", "audio", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSavedNoService);
  EXPECT_FALSE(player_ran());
  EXPECT_EQ(saved_device(), "pipewire:alsa_output.usb-headset\n");
}

TEST_F(SetupAudio, InvalidFileIsRefused) {
  // The file cannot be parsed, so the command fails and the file stays byte for byte as it was.
  write_file(home.config_file(), "[audio\n");
  const RunResult r = run_kestrune(home, {"setup", "audio", "--device", "default", "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(home.config_file()), "[audio\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(SetupAudio, WithoutTerminalTheMenuFailsBeforeWriting) {
  // Outside a pseudo-terminal, stdin is not a terminal, so raw mode fails with ENOTTY (errno 25),
  // and that OS error is printed as it is.
  const RunResult r = run_kestrune(home, {"setup", "audio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrune: enable terminal raw mode: Inappropriate ioctl for device (os error 25)\n");
}

// ---- on a terminal ------------------------------------------------------------------------

std::string item_rows(const std::string& colour, const std::string& label,
                      const std::string& detail) {
  // Each menu item takes two rows: the label, then the detail indented by six spaces. Each row is
  // wrapped in the item's colour and ended with the same reset sequence.
  return colour + label + "\x1b[0m\r\n" + colour + "      " + detail + "\x1b[0m\r\n";
}

TEST_F(SetupAudio, FirstFrameAt80x24) {
  PtyProcess p = menu();
  // "Esc cancel" ends the footer, so once it is read the whole first frame has arrived.
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  const std::string def = "\x1b[39m";
  // The selected first item has its own colour and a "›" marker, and the other items use the
  // default colour and four spaces. The footer's "1/8" is the cursor's position among eight items:
  // seven outputs (the two "Virtual" ones told apart by their node names) plus "Refresh devices".
  const std::string expected =
      kOpen + "\x1b[2J\x1b[1;1HAudio device\r\n" +
      "Choose a device for this application. System defaults are unchanged.\r\n"
      "Disconnected saved devices can be kept.\r\n" +
      item_rows("\x1b[38;5;14m", "  \u203a System default", "default \u00b7 Saved") +
      item_rows(def, "    Built-in Audio Analog Stereo", "pipewire:alsa_output.pci-analog") +
      item_rows(def, "    Kitchen speaker", "pipewire:bluez_output.speaker") +
      item_rows(def, "    USB Headset", "pipewire:alsa_output.usb-headset") +
      item_rows(def, "    Virtual", "pipewire:virtual-a") +
      item_rows(def, "    Virtual", "pipewire:virtual-b") +
      item_rows(def, "    hdmi-out", "pipewire:hdmi-out") +
      item_rows(def, "    Refresh devices", "Scan again after connecting a device.") +
      "\x1b[2m1/8 \u00b7 \u2191\u2193 navigate \u00b7 Enter select \u00b7 Esc cancel\x1b[0m";
  EXPECT_EQ(p.output(), expected);
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(SetupAudio, OpensWithTheDeviceMenu) {
  PtyProcess p = menu();
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  const std::string& out = p.output();
  // rfind(x, 0) can only match at position 0, so comparing with 0 is a prefix test.
  ASSERT_EQ(out.rfind(kOpen + "\x1b[2J\x1b[1;1H" + "Audio device\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Choose a device for this application. System defaults are unchanged."),
            std::string::npos);
  // The saved device is marked "Saved" in its detail row.
  EXPECT_NE(out.find("      default \u00b7 Saved"), std::string::npos) << out;
  EXPECT_NE(out.find("pipewire:alsa_output.usb-headset"), std::string::npos);
  EXPECT_EQ(out.find("alsa_input.usb-mic"), std::string::npos);  // sources are left out
  EXPECT_NE(out.find("    Refresh devices"), std::string::npos);
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0);
}

struct CancelKey {
  const char* name;
  std::string keys;
};

void PrintTo(const CancelKey& c, std::ostream* os) { *os << c.name; }

class SetupAudioCancel : public SetupAudio, public ::testing::WithParamInterface<CancelKey> {};

// After cancelling, the terminal attributes read back through the pseudo-terminal must be cooked
// again, so the program has left raw mode before exiting.
TEST_P(SetupAudioCancel, LeavesNoFileAndRestoresTheTerminal) {
  PtyProcess p = menu();
  ASSERT_TRUE(p.read_until("Esc cancel"));
  p.write(GetParam().keys);
  ASSERT_EQ(p.wait(), 0) << p.output();
  const std::string& out = p.output();
  const size_t close = out.rfind(kClose);
  ASSERT_NE(close, std::string::npos);
  EXPECT_NE(out.find(kCancelled, close), std::string::npos) << out;
  const std::optional<termios> t = p.attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(cooked(*t));
  EXPECT_FALSE(exists(home.config_file()));
}

// IgnoredThenEsc sends uppercase letters and escape sequences before a lone Esc; whatever they do,
// the run must still end cancelled, with no file written.
INSTANTIATE_TEST_SUITE_P(Keys, SetupAudioCancel,
                         ::testing::Values(CancelKey{"Esc", "\x1b"}, CancelKey{"q", "q"},
                                           CancelKey{"CtrlC", "\x03"},
                                           CancelKey{"IgnoredThenEsc", "JKQ\x1b[1;5A\x1bj\x1b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupAudio, ChoosesAppliesAndSaves) {
  PtyProcess p = menu();
  ASSERT_TRUE(p.read_until("Esc cancel"));
  p.write("\r");  // the saved default
  // Choosing a device opens a second menu; the Enter below takes its first entry, which applies
  // the choice.
  ASSERT_TRUE(p.read_until("Apply audio device")) << p.output();
  p.write("\r");
  ASSERT_EQ(p.wait(), 0) << p.output();
  EXPECT_NE(p.output().find(kClose), std::string::npos);
  EXPECT_NE(p.output().find("Audio device saved; restart any manually launched daemon to apply."),
            std::string::npos);
  EXPECT_EQ(saved_device(), "default\n");
}

// Both players fail, so "Test device" reports an error and must then draw the action menu again,
// rather than exiting.
TEST_F(SetupAudio, FailedTestReportsAndTheActionMenuReturns) {
  home.env["FAKE_PW_PLAY_EXIT"] = "1";
  home.env["FAKE_APLAY_EXIT"] = "1";
  PtyProcess p = menu();
  ASSERT_TRUE(p.read_until("Esc cancel"));
  p.write("\r");
  ASSERT_TRUE(p.read_until("Apply audio device"));
  // read_until is given an offset from here on, so a match in frames already drawn does not count.
  const size_t before = p.output().size();
  p.write("j\r");  // Test device
  ASSERT_TRUE(p.read_until("Audio test failed: ", std::chrono::seconds(20), before)) << p.output();
  const size_t failed = p.output().find("Audio test failed: ", before);
  // Searching from the failure message shows that the action menu was drawn again after the error,
  // not just before it.
  ASSERT_TRUE(p.read_until("Apply audio device", std::chrono::seconds(20), failed));
  p.write("q");
  ASSERT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().rfind(kCancelled), std::string::npos);
  EXPECT_FALSE(exists(home.config_file()));
}

TEST_F(SetupAudio, RefreshRunsTheInventoryAgain) {
  // The fake inventory tool records a line in this file on each run, so two lines mean the first
  // scan plus one refresh.
  home.env["FAKE_PW_DUMP_PIDS"] = home.root() + "/dumps";
  PtyProcess p = menu();
  ASSERT_TRUE(p.read_until("Esc cancel"));
  p.write("k");  // wraps to "Refresh devices"
  ASSERT_TRUE(p.read_until("  \u203a Refresh devices"));
  const size_t before = p.output().size();
  p.write("\r");
  ASSERT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20), before));
  p.write("\x1b");
  ASSERT_EQ(p.wait(), 0);
  const std::string dumps = read_file(home.root() + "/dumps");
  EXPECT_EQ(std::count(dumps.begin(), dumps.end(), '\n'), 2);
}

TEST_F(SetupAudio, InventoryErrorIsTheDescription) {
  // The inventory tool fails and has no fixture, so the menu shows the error in place of the
  // description under the title.
  home.env["FAKE_PW_DUMP_EXIT"] = "1";
  home.env.erase("FAKE_PW_DUMP_FILE");
  PtyProcess p = menu();
  ASSERT_TRUE(p.read_until("Esc cancel"));
  EXPECT_EQ(p.output().find("Choose a device for this application."), std::string::npos)
      << p.output();
  EXPECT_NE(p.output().find(
                "Audio device\r\ncannot connect to PipeWire; check the user audio service\r\n"),
            std::string::npos);
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(SetupAudio, ResizeRedrawsWithoutAKey) {
  PtyProcess p = menu();
  ASSERT_TRUE(p.read_until("Esc cancel"));
  const size_t before = p.output().size();
  // 40 columns and 7 rows. Nothing is written to the program, so a new frame can only come from
  // the size change.
  p.resize(40, 7);
  // At 7 rows the description is gone: the title is followed by the first item row.
  ASSERT_TRUE(p.read_until("\x1b[2J\x1b[1;1HAudio device\r\n\x1b[38;5;14m",
                           std::chrono::seconds(20), before))
      << p.output().substr(before);
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0);
}

struct TmuxCase {
  std::string name;
  // The directory, in the test's own, of a link to the program to run through, first on PATH
  // too; empty: the built program itself.
  std::string link_dir;
};
void PrintTo(const TmuxCase& c, std::ostream* os) { *os << c.name; }

class SetupAudioInTmux : public SetupAudio, public ::testing::WithParamInterface<TmuxCase> {};

// The menu in a real terminal emulator: tmux on a private socket. Tmux hands the command line to
// a shell, which must take each path and value as one word.
TEST_P(SetupAudioInTmux, InTmux) {
  const TmuxCase& c = GetParam();
  // The test is skipped rather than failed on machines without tmux.
  const std::optional<std::string> tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  // A private socket keeps this tmux server apart from any server the user runs.
  TempDir sockets(TempDir::Access::Sockets);
  const std::string socket = sockets / "tmux.sock";
  std::string program = kestrune_binary();
  // The link case puts a symlink in a directory whose name has a space and an apostrophe. Both the
  // path passed to tmux and PATH then hold those characters, which the shell quoting has to
  // survive.
  if (!c.link_dir.empty()) {
    const std::string dir = home.root() + "/" + c.link_dir;
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(program, dir + "/kestrune");
    program = dir + "/kestrune";
    home.prepend_path(dir);
  }
  home.env["TERM"] = "xterm-256color";
  const std::vector<std::string> envp = home.envp();
  // Every tmux call goes to the private socket and is given 30 seconds.
  auto run_tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {*tmux, "-S", socket});
    RunOptions options;
    options.timeout_seconds = 30;
    return run_program(args, envp, options);
  };
  std::vector<std::string> words{"/usr/bin/env"};
  words.insert(words.end(), envp.begin(), envp.end());
  words.insert(words.end(), {program, "setup", "audio"});
  // /usr/bin/env passes the test's whole environment to the program inside the pane. "sleep 30"
  // keeps the pane open after the program exits, so the cancel message can still be captured.
  const std::string command = shell_command(words) + "; sleep 30";
  ASSERT_EQ(run_tmux({"new-session", "-d", "-x", "80", "-y", "24", command}).status, 0);
  // The guard kills the server on every exit path, including a failed ASSERT. killed is set before
  // the explicit kill below, so the guard does not kill the server a second time.
  bool killed = false;
  ScopeGuard stop_server([&] {
    if (!killed) (void)run_tmux({"kill-server"});
  });
  auto screen_holds = [&](const std::string& text) {
    // Polls the pane up to 200 times, 50 ms apart, giving about 10 seconds before the text counts
    // as missing.
    for (int i = 0; i < 200; ++i) {
      const RunResult r = run_tmux({"capture-pane", "-p"});
      if (r.out.find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  };
  EXPECT_TRUE(screen_holds("Audio device")) << run_tmux({"capture-pane", "-p"}).out;
  EXPECT_TRUE(
      screen_holds("1/8 \u00b7 \u2191\u2193 navigate \u00b7 Enter select \u00b7 Esc cancel"));
  run_tmux({"send-keys", "Escape"});
  EXPECT_TRUE(screen_holds("Setup cancelled."));
  killed = true;
  EXPECT_EQ(run_tmux({"kill-server"}).status, 0);
  EXPECT_FALSE(exists(home.config_file()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupAudioInTmux,
                         ::testing::Values(TmuxCase{"TheBuiltProgram", ""},
                                           TmuxCase{"ThroughALinkInADirectoryWithASpaceAndAQuote",
                                                    "it's a dir"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
