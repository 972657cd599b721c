// The voice menu with its sample preview on a pseudo-terminal, through the menu driver: the
// preview starts the built kestrune, which synthesises with the audio.cpp stand-in and plays
// through the fake players. Every path ends with no child, no process group and no sample
// directory left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPreparing = "Preparing sample \u00b7 Space to stop";
const std::string kStopped = "Sample stopped \u00b7 Space to replay";
const std::string kPlaying = "Preparing playback \u00b7 Space to stop";
const std::string kFinished = "Sample finished \u00b7 Space to replay";
const std::string kFailed =
    "Voice sample failed; check the model, runtime and audio output with setup check.";
const std::string kTimedOut = "Voice sample timed out; check the selected runtime.";
const std::string kInstalledDescription = "Space play/stop sample \u00b7 Enter choose voice";
const std::string kClose = "\x1b[?25h\x1b[?1049l";

std::string driver() { return build_dir() + "/tests/drivers/kestrune-menu-driver"; }

// The selected item's label row as the frame draws it.
std::string selected(const std::string& label) {
  return "\x1b[38;5;14m  \u203a " + label + "\x1b[0m";
}

// True when `pid` ends within a few seconds. The group's SIGKILL is sent at once, but a process
// further down the group dies when it is next scheduled.
bool ends(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (gone_or_zombie(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A home whose configuration names the audio.cpp stand-in, with the catalog's Supertonic GGUF
// model file in place (its lines are the stand-in's directives) and the fake players first on
// PATH; the provider and the players record their process ids.
class PreviewHome : public TempHome {
 public:
  explicit PreviewHome(const std::string& directives = "", const std::string& model_toml = "") {
    fs::create_directories(config_dir());
    write_file(config_file(), "[backend]\nlibrary = \"" + fakes_build_dir() +
                                  "/audiocpp/libaudiocpp.so\"\n\n[model]\n" + model_toml);
    fs::create_directories(data_dir() + "/models/supertonic-3-gguf");
    write_file(data_dir() + "/models/supertonic-3-gguf/supertonic-3-orig.gguf", directives);
    prepend_path(fakes_dir() + "/bin");
    env["AUDIOCPP_FAKE_PID_FILE"] = root() + "/provider.pids";
    env["AUDIOCPP_FAKE_LOG"] = root() + "/provider.log";
    env["FAKE_PLAYER_PIDS"] = root() + "/player.pids";
    env["FAKE_PLAYER_LOG"] = root() + "/player.log";
  }

  // The voice menu of the Supertonic GGUF model, the preview starting the built kestrune.
  std::vector<std::string> voice_menu(bool installed = true,
                                      const std::string& limit_ms = "") const {
    std::vector<std::string> argv{driver(), "voice", "supertonic-3-gguf", installed ? "1" : "0",
                                  kestrune_binary()};
    if (!limit_ms.empty()) argv.push_back(limit_ms);
    return argv;
  }

  // The sample directories in the runtime directory.
  std::vector<std::string> sample_dirs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_dir(), ec))
      if (e.path().filename().string().rfind("voice-preview-", 0) == 0)
        out.push_back(e.path().string());
    return out;
  }

  // The process ids a stand-in recorded in `file` (lines "<pid>" or "<name> <pid>").
  std::vector<pid_t> recorded(const std::string& file) const {
    std::vector<pid_t> out;
    if (!exists(root() + "/" + file)) return out;
    std::istringstream in(read_file(root() + "/" + file));
    for (std::string line; std::getline(in, line);)
      out.push_back(static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1))));
    return out;
  }

  // Waits (bounded) until `file` records at least one process.
  std::vector<pid_t> wait_recorded(const std::string& file) const {
    for (int i = 0; i < 1000; ++i) {
      if (std::vector<pid_t> pids = recorded(file); !pids.empty()) return pids;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Nothing the preview started is left: no recorded process, nothing mentioning this home, no
  // sample directory.
  void expect_nothing_left() const {
    for (const char* file : {"provider.pids", "player.pids"})
      for (pid_t pid : recorded(file)) EXPECT_TRUE(ends(pid)) << file << " " << pid;
    EXPECT_TRUE(wait_no_process_mentioning(root())) << "a child of the preview is left";
    EXPECT_EQ(sample_dirs(), std::vector<std::string>{});
  }
};

// A driver on a wide terminal, so that every message stays on one row.
class VoiceMenu : public ::testing::Test {
 protected:
  std::unique_ptr<PtyProcess> open(const std::vector<std::string>& argv) {
    auto p = std::make_unique<PtyProcess>(argv, home->envp(), 200, 24);
    EXPECT_TRUE(p->read_until("Esc cancel")) << p->output();
    mark = p->output().size();
    return p;
  }
  // Waits for `text` after the last thing waited for.
  ::testing::AssertionResult next(PtyProcess& p, const std::string& text) {
    if (!p.read_until(text, 20s, mark))
      return ::testing::AssertionFailure() << "no " << text << " in " << p.output().substr(mark);
    mark = p.output().find(text, mark) + text.size();
    return ::testing::AssertionSuccess();
  }
  // Writes `keys` and waits for `result` printed after the terminal was restored.
  void finish(PtyProcess& p, const std::string& keys, const std::string& result) {
    p.write(keys);
    ASSERT_TRUE(next(p, "\n" + result + "\r\n")) << p.output();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_LT(p.output().rfind(kClose), p.output().rfind(result));
  }

  std::unique_ptr<PreviewHome> home = std::make_unique<PreviewHome>();
  size_t mark = 0;
};

TEST_F(VoiceMenu, SpaceSynthesisesThenPlaysThenFinishes) {
  home->env["FAKE_PLAYER_COPY_DIR"] = home->root();
  auto p = open(home->voice_menu());
  EXPECT_NE(p->output().find(kInstalledDescription), std::string::npos);
  p->write(" ");
  ASSERT_TRUE(next(*p, kPreparing));
  ASSERT_TRUE(next(*p, kPlaying));
  ASSERT_TRUE(next(*p, kFinished));
  // The player was given the sample in the sample directory of this process.
  const std::string log = read_file(home->root() + "/player.log");
  const std::string prefix =
      "pw-play\t" + home->runtime_dir() + "/voice-preview-" + std::to_string(p->pid()) + "-";
  EXPECT_EQ(log.rfind(prefix, 0), 0u) << log;
  EXPECT_NE(log.find("/sample.wav\t"), std::string::npos) << log;
  const std::string played = read_file(home->root() + "/pw-play.wav");
  ASSERT_GT(played.size(), 44u);
  EXPECT_EQ(played.substr(0, 4), "RIFF");
  EXPECT_EQ(home->sample_dirs(), std::vector<std::string>{});
  finish(*p, "q", "cancelled");
  home->expect_nothing_left();
}

TEST_F(VoiceMenu, SampleDirectoryWhilePlaying) {
  home->env["FAKE_PW_PLAY_SLEEP"] = "30";
  auto p = open(home->voice_menu());
  p->write(" ");
  ASSERT_TRUE(next(*p, kPlaying));
  const std::vector<std::string> dirs = home->sample_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string name = fs::path(dirs[0]).filename().string();
  const std::string prefix = "voice-preview-" + std::to_string(p->pid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", prefix.size()), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(lstat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(dirs[0])) inside.push_back(e.path().filename());
  EXPECT_EQ(inside, std::vector<std::string>{"sample.wav"});
  finish(*p, "q", "cancelled");
  home->expect_nothing_left();
}

// What a key does to a sample that is playing.
struct PlayingKeyCase {
  const char* name;
  std::string keys;
  std::string shown;   // drawn after the key
  std::string result;  // the menu's result after a final key
  std::string final_keys;
};

void PrintTo(const PlayingKeyCase& c, std::ostream* os) { *os << c.name; }

class VoiceMenuWhilePlaying : public VoiceMenu,
                              public ::testing::WithParamInterface<PlayingKeyCase> {};

TEST_P(VoiceMenuWhilePlaying, StopsTheSample) {
  home->env["FAKE_PW_PLAY_SLEEP"] = "30";
  auto p = open(home->voice_menu());
  p->write(" ");
  ASSERT_TRUE(next(*p, kPlaying));
  const std::vector<pid_t> players = home->wait_recorded("player.pids");
  ASSERT_EQ(players.size(), 1u);
  p->write(GetParam().keys);
  if (!GetParam().shown.empty()) {
    ASSERT_TRUE(next(*p, GetParam().shown));
    EXPECT_TRUE(ends(players[0]));
    EXPECT_EQ(home->sample_dirs(), std::vector<std::string>{});
  }
  finish(*p, GetParam().final_keys, GetParam().result);
  home->expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, VoiceMenuWhilePlaying,
    ::testing::Values(PlayingKeyCase{"Space", " ", kStopped, "chosen M1 0", "\r"},
                      PlayingKeyCase{"Down", "j", kInstalledDescription + "\r\n", "chosen M2 1",
                                     "\r"},
                      PlayingKeyCase{"DownArrow", "\x1b[B", selected("M2"), "cancelled", "q"},
                      // Enter stops the sample before the menu returns its choice.
                      PlayingKeyCase{"Enter", "", "", "chosen M1 0", "\r"},
                      PlayingKeyCase{"Esc", "", "", "cancelled", "\x1b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop signal sent from outside while a sample plays.
struct StopSignalCase {
  const char* name;
  int sig;
};

void PrintTo(const StopSignalCase& c, std::ostream* os) { *os << c.name; }

class VoiceMenuStopSignal : public VoiceMenu,
                            public ::testing::WithParamInterface<StopSignalCase> {};

TEST_P(VoiceMenuStopSignal, StopsTheSamplePutsTheTerminalBackAndEndsByIt) {
  home->env["FAKE_PW_PLAY_SLEEP"] = "30";
  auto p = open(home->voice_menu());
  p->write(" ");
  ASSERT_TRUE(next(*p, kPlaying));
  ASSERT_EQ(home->wait_recorded("player.pids").size(), 1u);
  ASSERT_EQ(home->sample_dirs().size(), 1u);
  ASSERT_EQ(::kill(p->pid(), GetParam().sig), 0);
  p->wait();
  EXPECT_EQ(p->end_signal(), GetParam().sig) << p->output();
  const std::string& out = p->output();
  ASSERT_GE(out.size(), kClose.size());
  EXPECT_EQ(out.substr(out.size() - kClose.size()), kClose) << out;
  const std::optional<termios> t = p->attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(same_modes(*t, p->initial_attributes()));
  home->expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Signals, VoiceMenuStopSignal,
                         ::testing::Values(StopSignalCase{"Term", SIGTERM},
                                           StopSignalCase{"Hup", SIGHUP},
                                           StopSignalCase{"Int", SIGINT},
                                           StopSignalCase{"Quit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoiceMenu, MovingThenSpaceSynthesisesTheNewVoice) {
  home->env["FAKE_PW_PLAY_SLEEP"] = "30";
  auto p = open(home->voice_menu());
  p->write(" ");
  ASSERT_TRUE(next(*p, kPlaying));
  p->write("j");
  ASSERT_TRUE(next(*p, selected("M2")));
  p->write(" ");
  ASSERT_TRUE(next(*p, kPreparing));
  ASSERT_TRUE(next(*p, kPlaying));
  finish(*p, "\r", "chosen M2 1");
  std::vector<std::string> voices;
  std::istringstream log(read_file(home->root() + "/provider.log"));
  for (std::string line; std::getline(log, line);)
    if (line.rfind("request_set_voice_id ", 0) == 0) voices.push_back(line.substr(21));
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_NE(voices[0], voices[1]);
  home->expect_nothing_left();
}

TEST_F(VoiceMenu, SpaceTwiceStopsASynthesis) {
  home = std::make_unique<PreviewHome>("hang run\n");
  auto p = open(home->voice_menu());
  p->write(" ");
  ASSERT_TRUE(next(*p, kPreparing));
  // The provider has started: the synthesis child is well under way.
  ASSERT_FALSE(home->wait_recorded("provider.pids").empty());
  p->write(" ");
  ASSERT_TRUE(next(*p, kStopped));
  EXPECT_EQ(home->sample_dirs(), std::vector<std::string>{});
  finish(*p, "q", "cancelled");
  home->expect_nothing_left();
  EXPECT_FALSE(exists(home->root() + "/player.log"));
}

// A sample that fails, and one that never finishes.
struct FailureCase {
  const char* name;
  std::string directives;
  std::vector<std::pair<std::string, std::string>> env;
  std::string limit_ms;
  std::vector<std::string> messages;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class VoiceMenuFailure : public VoiceMenu, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VoiceMenuFailure, ShowsTheMessageAndLeavesNothing) {
  home = std::make_unique<PreviewHome>(GetParam().directives);
  for (const auto& [k, v] : GetParam().env) home->env[k] = v;
  auto p = open(home->voice_menu(true, GetParam().limit_ms));
  p->write(" ");
  for (const std::string& m : GetParam().messages) ASSERT_TRUE(next(*p, m));
  // The failure is the message; the menu goes on.
  EXPECT_EQ(home->sample_dirs(), std::vector<std::string>{});
  finish(*p, "\r", "chosen M1 0");
  home->expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Samples, VoiceMenuFailure,
    ::testing::Values(FailureCase{"Synthesis", "fail run\n", {}, "", {kPreparing, kFailed}},
                      FailureCase{"SynthesisCrash", "crash run\n", {}, "", {kPreparing, kFailed}},
                      FailureCase{"Player",
                                  "",
                                  {{"FAKE_PW_PLAY_EXIT", "1"}, {"FAKE_APLAY_EXIT", "1"}},
                                  "",
                                  {kPreparing, kPlaying, kFailed}},
                      FailureCase{
                          "HangingSynthesis", "hang run\n", {}, "1500", {kPreparing, kTimedOut}},
                      FailureCase{"HangingPlayer",
                                  "",
                                  {{"FAKE_PW_PLAY_SLEEP", "30"}},
                                  "4000",
                                  {kPreparing, kPlaying, kTimedOut}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoiceMenu, ModelNotInstalledStartsNothing) {
  auto p = open(home->voice_menu(false));
  EXPECT_NE(p->output().find("Install the model to preview \u00b7 Enter choose voice"),
            std::string::npos)
      << p->output();
  p->write(" ");
  ASSERT_TRUE(next(*p, "Install this model first to preview its voices."));
  finish(*p, "j\r", "chosen M2 1");
  EXPECT_FALSE(exists(home->runtime_dir()));
  EXPECT_FALSE(exists(home->root() + "/provider.pids"));
}

// A runtime directory that is not this user's private one is refused before anything starts.
struct RuntimeDirCase {
  const char* name;
  std::string message;  // after the runtime directory's path
};

void PrintTo(const RuntimeDirCase& c, std::ostream* os) { *os << c.name; }

class VoiceMenuRuntimeDir : public VoiceMenu,
                            public ::testing::WithParamInterface<RuntimeDirCase> {};

TEST_P(VoiceMenuRuntimeDir, IsRefused) {
  const std::string elsewhere = home->root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directories(home->xdg_runtime_dir());
  const std::string kind = GetParam().name;
  if (kind == "Link") {
    fs::create_symlink(elsewhere, home->runtime_dir());
  } else if (kind == "File") {
    write_file(home->runtime_dir(), "");
  } else {
    fs::create_directories(home->runtime_dir());
    fs::permissions(home->runtime_dir(), fs::perms::owner_all);
    if (chown(home->runtime_dir().c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "giving a directory to another user needs root";
  }
  auto p = open(home->voice_menu());
  p->write(" ");
  ASSERT_TRUE(next(*p, "runtime directory " + home->runtime_dir() + GetParam().message));
  finish(*p, "q", "cancelled");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(exists(home->root() + "/provider.pids"));
  home->expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VoiceMenuRuntimeDir,
    ::testing::Values(RuntimeDirCase{"Link", " is a symbolic link; refusing to use it"},
                      RuntimeDirCase{"File", " is not a directory; refusing to use it"},
                      RuntimeDirCase{"Foreign",
                                     " is owned by user id 65534, not by this user; refusing to "
                                     "use it"}),
    [](const auto& info) { return std::string(info.param.name); });

// Below 8 rows no message is shown, but Space still plays the sample.
TEST_F(VoiceMenu, ShortTerminalPlaysWithoutMessages) {
  home->env["FAKE_PW_PLAY_SLEEP"] = "30";
  auto p = std::make_unique<PtyProcess>(home->voice_menu(), home->envp(), 200, 7);
  ASSERT_TRUE(p->read_until("Esc cancel")) << p->output();
  p->write(" ");
  ASSERT_EQ(home->wait_recorded("player.pids").size(), 1u);
  p->write("q");
  ASSERT_TRUE(p->read_until("\ncancelled\r\n")) << p->output();
  EXPECT_EQ(p->wait(), 0);
  for (const std::string& m : {kInstalledDescription, kPreparing, kPlaying})
    EXPECT_EQ(p->output().find(m), std::string::npos) << m;
  home->expect_nothing_left();
}

// Two menus previewing at once each play from a sample directory of their own.
TEST_F(VoiceMenu, TwoPreviewsUseTheirOwnDirectories) {
  home->env["FAKE_PW_PLAY_SLEEP"] = "30";
  auto first = open(home->voice_menu());
  const size_t first_mark = mark;
  auto second = open(home->voice_menu());
  first->write(" ");
  second->write(" ");
  ASSERT_TRUE(next(*second, kPlaying));
  mark = first_mark;
  ASSERT_TRUE(next(*first, kPlaying));
  std::vector<std::string> names;
  for (const std::string& d : home->sample_dirs()) names.push_back(fs::path(d).filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  for (const pid_t pid : {first->pid(), second->pid()}) {
    const std::string prefix = "voice-preview-" + std::to_string(pid) + "-";
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& n) { return n.rfind(prefix, 0) == 0; }),
              1)
        << prefix;
  }
  first->write("q");
  second->write("q");
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(second->wait(), 0);
  home->expect_nothing_left();
}

}  // namespace
}  // namespace kestrune::testing
