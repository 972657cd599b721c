// `kestrune setup` itself: the main menu on a terminal, the hint and the checks without one, the
// invalid-configuration note and the Intel NPU cache report.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "setup/menu/wizard.hpp"
#include "support/harness.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

// Switches to the terminal's alternate screen and hides the cursor; kClose undoes both in reverse
// order, showing the cursor and then leaving the alternate screen.
const std::string kOpen = "\x1b[?1049h\x1b[?25l";
const std::string kClose = "\x1b[?25h\x1b[?1049l";
// Without a terminal, bare `setup` prints this on stderr before the checks' own stderr.
const std::string kHint =
    "Run `kestrune setup` in a terminal for guided setup, or use `kestrune setup all "
    "--accept-license OpenRAIL-M` for an unattended install.\n";
// Ends in a newline and two spaces, so the reason follows indented on the next line; the test
// requires that line to be non-empty.
const std::string kInvalidNote =
    "kestrune setup: the existing configuration is invalid; a successful setup apply will replace "
    "it with the current schema\n  ";
// Selects the openvino runtime on the npu device, the one pairing the cache cases treat as
// requiring a static cache.
const std::string kNpuConfig =
    "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"npu\"\n";

// Must match the program's main menu item for item and in order, because frames are compared byte
// for byte. The Check item sits at index 3, reached by "jjj", and Audio at index 4, reached by
// "jjjj".
std::vector<setup::wizard::MenuItem> main_menu_items() {
  using setup::wizard::MenuItem;
  return {
      MenuItem::available_item(
          "Full setup",
          "Choose a runtime, device, and model, then install the desktop launcher. This never "
          "installs or starts a service; an active daemon restarts after Apply."),
      MenuItem::available_item("Runtime", "Choose and save an inference runtime and device."),
      MenuItem::available_item("Model", "Browse, download, verify, and activate a catalog model."),
      MenuItem::available_item(
          "Check", "Check the current model, runtime, audio, launcher, and optional service."),
      MenuItem::available_item("Audio",
                               "Select or test the output device without loading a model."),
  };
}

// Renders the expected frame at 80x24 with `selected` highlighted through the same build_frame, so
// the terminal output can be compared to it exactly.
std::string main_menu_frame(size_t selected) {
  setup::wizard::MenuState state;
  state.index = selected;
  return setup::wizard::build_frame({80, 24}, "Kestrune setup",
                                    "Choose the part of Kestrune you want to configure.",
                                    main_menu_items(), state);
}

class SetupEntry : public ::testing::Test {
 protected:
  // Puts the fake tools first on PATH, points the fake audio dump at a fixture, and sets TERM so
  // the menu can draw.
  SetupEntry() {
    home.prepend_path(fakes_dir() + "/bin");
    home.env["FAKE_PW_DUMP_FILE"] = source_dir() + "/tests/fixtures/audio_devices/pw-dump.json";
    home.env["TERM"] = "xterm";
  }

  // The pseudo-terminal is 80 by 24, the size main_menu_frame renders for.
  PtyProcess on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kestrune_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return PtyProcess(argv, home.envp(), 80, 24);
  }

  void write_config(const std::string& text) {
    // Creates the configuration directory first, so the file can be written into a fresh home.
    std::filesystem::create_directories(home.config_dir());
    write_file(home.config_file(), text);
  }

  TempHome home;
};

// ---- without a terminal ---------------------------------------------------------------------

TEST_F(SetupEntry, AlonePrintsTheHintThenTheChecks) {
  // Bare `setup` without a terminal must behave exactly like `setup check`, apart from the hint
  // placed in front of stderr, and must write no configuration.
  const RunResult alone = run_kestrune(home, {"setup"});
  const RunResult checks = run_kestrune(home, {"setup", "check"});
  EXPECT_EQ(alone.status, checks.status);
  EXPECT_EQ(alone.err, kHint + checks.err);
  EXPECT_EQ(alone.out, checks.out);
  EXPECT_NE(alone.out.find("config"), std::string::npos) << alone.out;
  EXPECT_FALSE(exists(home.config_file()));
}

TEST_F(SetupEntry, InvalidConfigurationIsNotedBeforeTheChecksOfTheDefaults) {
  // An unclosed table header, so the file cannot be parsed. Both invocations must start stderr
  // with the note and leave the file byte-for-byte unchanged.
  write_config("[backend\n");
  const std::string before = read_file(home.config_file());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "check"}, std::vector<std::string>{"setup"}}) {
    const RunResult r = run_kestrune(home, args);
    // rfind(x, 0) == 0 is the prefix test: x must begin the string.
    ASSERT_EQ(r.err.rfind(kInvalidNote, 0), 0u) << r.err;
    // The newline must come after the indent, so the reason text after it is non-empty.
    const size_t end = r.err.find('\n', kInvalidNote.size());
    ASSERT_NE(end, std::string::npos);
    EXPECT_GT(end, kInvalidNote.size()) << "the note itself follows";
  }
  EXPECT_EQ(read_file(home.config_file()), before);
}

TEST_F(SetupEntry, UnreadableConfigurationFailsBeforeRouting) {
  // A file that cannot be read is a different failure from one that cannot be parsed: even `setup
  // cache` stops with a plain "kestrune: " error and shows no invalid-configuration note.
  std::filesystem::create_directories(home.config_file());  // a directory cannot be read as text
  const RunResult r = run_kestrune(home, {"setup", "cache"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestrune: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("kestrune setup: the existing configuration is invalid"), std::string::npos);
}

// `out` is matched only as a prefix of stdout, while `err` must match stderr exactly.
struct CacheCase {
  const char* name;
  std::string config;  // empty: no file
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class SetupCache : public SetupEntry, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(SetupCache, ReportsThenFails) {
  if (!GetParam().config.empty()) write_config(GetParam().config);
  std::vector<std::string> args = {"setup", "cache"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = run_kestrune(home, args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out.rfind(GetParam().out, 0), 0u) << r.out;
  EXPECT_EQ(r.err, GetParam().err);
}

// CPU, the default with no config, needs no cache; `--prepare` fails there, while openvino/npu
// without a model reports not ready and exits 1.
const std::string kNotRequired = "static NPU cache is not required for this runtime/device\n";
const std::string kNotReady =
    "kestrune: Intel NPU cache is not ready; run `kestrune setup cache --prepare`\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupCache,
    ::testing::Values(
        CacheCase{"CpuNeedsNoCache", "", {}, 0, kNotRequired, ""},
        CacheCase{"CpuAsJson",
                  "",
                  {"--json"},
                  0,
                  "{\n  \"required\": false,\n  \"ready\": true,\n  \"fingerprint\": null,\n  "
                  "\"directory\": null,\n  \"blobs\": [],\n  \"detail\": \"static NPU cache is "
                  "not required for this runtime/device\"\n}\n",
                  ""},
        CacheCase{"PrepareOnCpu",
                  "",
                  {"--prepare"},
                  1,
                  "",
                  "kestrune: NPU cache preparation requires the active runtime/device to be "
                  "openvino/npu\n"},
        // The model is not installed, so the cache cannot be ready: the detail comes first.
        CacheCase{"NpuWithoutModel", kNpuConfig, {}, 1, "open ", kNotReady},
        CacheCase{"NpuWithoutModelAsJson",
                  kNpuConfig,
                  {"--json"},
                  1,
                  "{\n  \"required\": true,\n  \"ready\": false,\n",
                  kNotReady}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the main menu --------------------------------------------------------------------------

TEST_F(SetupEntry, MainMenuFirstFrameAt80x24) {
  // The first output must be exactly the opening sequence followed by frame 0. After "j",
  // everything past `mark` must be a full redraw with item 1 selected, and Esc then exits 0.
  PtyProcess p = on_terminal({"setup"});
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  EXPECT_EQ(p.output(), kOpen + main_menu_frame(0));
  const size_t mark = p.output().size();
  p.write("j");
  ASSERT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20), mark)) << p.output();
  EXPECT_EQ(p.output().substr(mark), main_menu_frame(1));
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0);
}

struct CancelKey {
  const char* name;
  std::string keys;
};

void PrintTo(const CancelKey& key, std::ostream* os) { *os << key.name; }

class MainMenuCancel : public SetupEntry, public ::testing::WithParamInterface<CancelKey> {};

TEST_P(MainMenuCancel, SaysCancelledAndWritesNothing) {
  // Each cancel key, Ctrl-C included, exits 0. After the last kClose only "Setup cancelled." with
  // CR LF follows, the terminal is back in cooked mode, and neither configuration nor data is
  // created.
  PtyProcess p = on_terminal({"setup"});
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  p.write(GetParam().keys);
  ASSERT_EQ(p.wait(), 0) << p.output();
  const std::string& out = p.output();
  const size_t close = out.rfind(kClose);
  ASSERT_NE(close, std::string::npos) << out;
  EXPECT_EQ(out.substr(close + kClose.size()), "Setup cancelled.\r\n");
  const std::optional<termios> t = p.attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(cooked(*t));
  EXPECT_FALSE(exists(home.config_file()));
  EXPECT_FALSE(exists(home.data_dir()));
}

INSTANTIATE_TEST_SUITE_P(Keys, MainMenuCancel,
                         ::testing::Values(CancelKey{"Esc", "\x1b"}, CancelKey{"q", "q"},
                                           CancelKey{"CtrlC", "\x03"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StopSignal {
  const char* name;
  int sig;
};

void PrintTo(const StopSignal& s, std::ostream* os) { *os << s.name; }

class MainMenuStopSignal : public SetupEntry, public ::testing::WithParamInterface<StopSignal> {};

// A signal sent from another shell while the menu holds the terminal: the terminal is put back as
// the menu found it, and the program still ends by that signal.
TEST_P(MainMenuStopSignal, PutsTheTerminalBackThenEndsByIt) {
  PtyProcess p = on_terminal({"setup"});
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  // The signal comes from outside the terminal. The program must still end by that signal rather
  // than with an exit status, must emit kClose as its very last output, and must restore the exact
  // modes the pty started with.
  ASSERT_EQ(::kill(p.pid(), GetParam().sig), 0);
  p.wait();
  EXPECT_EQ(p.end_signal(), GetParam().sig) << p.output();
  const std::string& out = p.output();
  ASSERT_GE(out.size(), kClose.size());
  EXPECT_EQ(out.substr(out.size() - kClose.size()), kClose) << out;
  const std::optional<termios> t = p.attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(same_modes(*t, p.initial_attributes()));
  EXPECT_FALSE(exists(home.config_file()));
}

INSTANTIATE_TEST_SUITE_P(Signals, MainMenuStopSignal,
                         ::testing::Values(StopSignal{"Term", SIGTERM}, StopSignal{"Hup", SIGHUP},
                                           StopSignal{"Int", SIGINT}, StopSignal{"Quit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupEntry, MainMenuCheckRunsTheChecks) {
  // Runs the checks without a terminal first, to get the expected status and text. "jjj\r" then
  // selects Check at index 3, and the menu's output after kClose must be that stdout followed by
  // stderr.
  const RunResult checks = run_kestrune(home, {"setup", "check"});
  PtyProcess p = on_terminal({"setup"});
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  p.write("jjj\r");
  EXPECT_EQ(p.wait(), checks.status) << p.output();
  const std::string& out = p.output();
  const size_t close = out.rfind(kClose);
  ASSERT_NE(close, std::string::npos) << out;
  // The terminal turns each line feed into CR LF.
  std::string expected;
  for (char c : checks.out + checks.err) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(out.substr(close + kClose.size()), expected);
}

TEST_F(SetupEntry, MainMenuAudioOpensTheDeviceMenu) {
  PtyProcess p = on_terminal({"setup"});
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  const size_t mark = p.output().size();
  // "jjjj\r" selects Audio at index 4, which must open the audio device menu; Esc there cancels
  // the whole setup.
  p.write("jjjj\r");
  ASSERT_TRUE(p.read_until("Audio device\r\n", std::chrono::seconds(20), mark)) << p.output();
  // Searching from the heading onward skips the main menu's own "Esc cancel" footer.
  ASSERT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20),
                           p.output().find("Audio device\r\n", mark)));
  p.write("\x1b");
  ASSERT_EQ(p.wait(), 0) << p.output();
  EXPECT_NE(p.output().find("Setup cancelled.", mark), std::string::npos);
  EXPECT_FALSE(exists(home.config_file()));
}

// ---- which form runs ------------------------------------------------------------------------

struct Route {
  const char* name;
  std::vector<std::string> args;
  std::string shows;      // what the chosen form prints first
  std::string cancelled;  // on a terminal: what Esc in that menu prints; empty: no menu
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

// A bare subcommand opens its guided form, and so does `--progress-format json`. Options such as
// --list, --json, --status, --model or a plain `cache` print straight to the terminal instead,
// with line feeds shown as CR LF.
const std::vector<Route> kTerminalRoutes = {
    {"Runtime", {"setup", "runtime"}, "Kestrune runtime\r\n", "Runtime setup cancelled."},
    {"Model", {"setup", "model"}, "Kestrune model\r\n", "Model setup cancelled."},
    {"ModelJsonProgress",
     {"setup", "model", "--progress-format", "json"},
     "Kestrune model\r\n",
     "Model setup cancelled."},
    {"Audio", {"setup", "audio"}, "Audio device\r\n", "Setup cancelled."},
    {"ModelList", {"setup", "model", "--list"}, "supertonic-3-gguf\t", ""},
    {"RuntimeJson", {"setup", "runtime", "--json"}, "{\r\n  \"backends\": [", ""},
    {"Check", {"setup", "check", "--json"}, "[", ""},
    {"Cache",
     {"setup", "cache"},
     "static NPU cache is not required for this runtime/device\r\n",
     ""},
    {"All",
     {"setup", "all", "--model", "nope"},
     "kestrune: unknown model nope; run `kestrune setup model --list`\r\n",
     ""},
    {"SystemdStatus", {"setup", "systemd", "--status"}, "unit: ", ""},
    {"MenuStatus",
     {"setup", "menu", "--status"},
     "kestrune: Kestrune setup launcher is not installed\r\n",
     ""},
};

class TerminalRoute : public SetupEntry, public ::testing::WithParamInterface<Route> {};

TEST_P(TerminalRoute, OpensTheGuidedFormOnlyWithoutScriptedOptions) {
  PtyProcess p = on_terminal(GetParam().args);
  ASSERT_TRUE(p.read_until(GetParam().shows)) << p.output();
  // Routes without a menu must never switch to the alternate screen. Routes with one must print
  // their own cancel message after kClose when Esc is pressed, and exit 0.
  if (GetParam().cancelled.empty()) {
    p.wait();
    EXPECT_EQ(p.output().find(kOpen), std::string::npos) << "no menu: " << p.output();
    return;
  }
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  p.write("\x1b");
  ASSERT_EQ(p.wait(), 0) << p.output();
  const size_t close = p.output().rfind(kClose);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(p.output().substr(close + kClose.size()), GetParam().cancelled + "\r\n");
  EXPECT_FALSE(exists(home.config_file()));
}

INSTANTIATE_TEST_SUITE_P(Routes, TerminalRoute, ::testing::ValuesIn(kTerminalRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupEntry, WithoutATerminalModelListsAndRuntimeReports) {
  // Without a terminal, `setup model`, with or without JSON progress, lists the catalog starting
  // with the default model and ends with this install hint; `setup runtime` prints its catalog
  // report. Neither writes a configuration.
  const std::string hint =
      "Run `kestrune setup model --download supertonic-3-gguf --accept-license OpenRAIL-M` to "
      "install the compatible default model.\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "model"},
        std::vector<std::string>{"setup", "model", "--progress-format", "json"}}) {
    const RunResult r = run_kestrune(home, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("supertonic-3-gguf\t", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with(hint)) << r.out;
  }
  const RunResult report = run_kestrune(home, {"setup", "runtime"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out.rfind("Kestrune runtime catalog\n\nRecommendation: ", 0), 0u) << report.out;
  EXPECT_FALSE(exists(home.config_file()));
}

}  // namespace
}  // namespace kestrune::testing
