// Playback through the player stand-ins: the fallback matrix, the pause hold and its hang-up,
// pinned outputs with their exact arguments and deadline, and the device-test tone.
#include "request_service/playback.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/wav.hpp"
#include "request_service/socket.hpp"
#include "support/daemon_support.hpp"

namespace kestrune::request_service {
namespace {

using namespace std::chrono_literals;
using testing::FakeBin;
using testing::FakeBrevask;
using testing::ScopedEnv;
using testing::TempDir;
using wake_pause::WakePause;

const std::string kFixture = testing::source_dir() + "/tests/fixtures/audio_devices/pw-dump.json";
const std::string kProperties =
    "{ node.dont-fallback = true node.dont-reconnect = true node.dont-move = true }";
constexpr const char* kNoPlayer = "no working WAV player found (tried pw-play and aplay)";

// `seconds` of silence, counted at 24 kHz, with `rate` written into the header.
void write_wav(const std::string& path, double seconds, std::uint32_t rate = 24000) {
  std::vector<float> silence(static_cast<size_t>(seconds * 24000));
  ASSERT_TRUE(wav::write_file(path, rate, silence));
}

PlaybackOptions without_service() {
  PlaybackOptions options;
  options.acquire_pause = [] { return Result<WakePause>(WakePause()); };
  return options;
}

PlaybackOptions with_service(const std::string& socket_path) {
  PlaybackOptions options;
  options.acquire_pause = [socket_path] { return WakePause::acquire_at(socket_path); };
  return options;
}

// A hold that the service has already hung up by the time playback looks at it.
PlaybackOptions with_hung_up_hold(const std::string& socket_path) {
  PlaybackOptions options;
  options.acquire_pause = [socket_path]() -> Result<WakePause> {
    auto hold = WakePause::acquire_at(socket_path);
    for (int i = 0; hold && hold->held() && i < 500 && !socket_peer_disconnected(hold->fd()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return hold;
  };
  return options;
}

// The logged invocations, each as program and arguments (the trailing socket count dropped).
std::vector<std::vector<std::string>> invocations(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : testing::read_lines(log)) {
    auto fields = testing::split_tabs(line);
    fields.pop_back();
    out.push_back(fields);
  }
  return out;
}

// How many sockets the player had open, from its log line.
int sockets_of(const std::string& line) {
  return std::stoi(line.substr(line.rfind("sockets=") + 8));
}

std::vector<pid_t> player_pids(const std::string& file) {
  std::vector<pid_t> out;
  for (const auto& line : testing::read_lines(file)) {
    out.push_back(std::stoi(line.substr(line.find(' ') + 1)));
  }
  return out;
}

class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() {
    env.set("FAKE_PLAYER_LOG", log);
    env.set("FAKE_PLAYER_PIDS", pids);
    write_wav(wav, 0.1);
  }
  TempDir tmp;
  TempDir socket_dir{TempDir::Access::Sockets};
  ScopedEnv env;
  std::string log = tmp / "players.log";
  std::string pids = tmp / "players.pids";
  std::string wav = tmp / "speech.wav";
};

// A player that has ended but cannot be reaped yet (a tracer holds it) has an exit descriptor that
// stays readable: it is looked at every `poll` instead, until it is reaped. A watch that spun on
// the descriptor would wait thousands of times meanwhile.
TEST_F(PlaybackTest, AnEndedPlayerNotYetReapableIsLookedAtEveryPoll) {
  FakeBin bin({"pw-play"});
  constexpr int kHeldPolls = 10;
  PlaybackOptions options = without_service();
  options.poll = 30ms;
  long waits = 0;
  options.after_wait = [&] { ++waits; };
  testing::HeldReaps held(std::chrono::steady_clock::now() + kHeldPolls * options.poll);
  auto played = play_on(wav, "default", options);
  EXPECT_TRUE(played) << played.error().render();
  EXPECT_LE(waits, kHeldPolls + 5);
}

// ---- The default output's player matrix ------------------------------------------------------

enum class Player { Ok, Missing, Fails };
enum class Entry { PlayOn, VoicePlayback };

const char* player_name(Player p) {
  return p == Player::Ok ? "Ok" : p == Player::Missing ? "Missing" : "Fails";
}

using MatrixCase = std::tuple<Player, Player, Entry>;

class PlayerMatrix : public PlaybackTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(PlayerMatrix, FallsBackFromPwPlayToAplay) {
  auto [pw_play, aplay, entry] = GetParam();
  std::vector<std::string> present;
  if (pw_play != Player::Missing) present.push_back("pw-play");
  if (aplay != Player::Missing) present.push_back("aplay");
  FakeBin bin(present);
  if (pw_play == Player::Fails) env.set("FAKE_PW_PLAY_EXIT", "1");
  if (aplay == Player::Fails) env.set("FAKE_APLAY_EXIT", "1");

  auto played = entry == Entry::PlayOn ? play_on(wav, "", without_service())
                                       : voice_playback(wav, without_service());

  std::vector<std::vector<std::string>> expected;
  if (pw_play != Player::Missing) expected.push_back({"pw-play", wav});
  if (pw_play != Player::Ok && aplay != Player::Missing) expected.push_back({"aplay", wav});
  EXPECT_EQ(invocations(log), expected);
  const bool should_play = pw_play == Player::Ok || aplay == Player::Ok;
  if (should_play) {
    EXPECT_TRUE(played) << played.error().render();
  } else {
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().render(), kNoPlayer);
    EXPECT_FALSE(is_playback_cancelled(played.error()));
  }
  EXPECT_TRUE(testing::child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    AllPairs, PlayerMatrix,
    ::testing::Combine(::testing::Values(Player::Ok, Player::Missing, Player::Fails),
                       ::testing::Values(Player::Ok, Player::Missing, Player::Fails),
                       ::testing::Values(Entry::PlayOn, Entry::VoicePlayback)),
    [](const auto& info) {
      return std::string("pwplay") + player_name(std::get<0>(info.param)) + "_aplay" +
             player_name(std::get<1>(info.param)) +
             (std::get<2>(info.param) == Entry::PlayOn ? "_play_on" : "_voice_playback");
    });

TEST_F(PlaybackTest, DefaultInAnyCaseIsTheDefaultOutput) {
  FakeBin bin({"pw-play"});
  ASSERT_TRUE(play_on(wav, "DeFault", without_service()));
  EXPECT_EQ(invocations(log), (std::vector<std::vector<std::string>>{{"pw-play", wav}}));
}

// ---- The pause hold ------------------------------------------------------------------------

void PrintTo(Entry e, std::ostream* os) {
  *os << (e == Entry::PlayOn ? "play_on" : "voice_playback");
}

class HeldPlayback : public PlaybackTest, public ::testing::WithParamInterface<Entry> {
 protected:
  Result<void> play(const PlaybackOptions& options) {
    return GetParam() == Entry::PlayOn ? play_on(wav, "default", options)
                                       : voice_playback(wav, options);
  }
  std::string service_socket = socket_dir / "rt/brevask/control.sock";
};

TEST_P(HeldPlayback, PlayerHoldsThePauseToo) {
  FakeBin bin({"pw-play"});
  ASSERT_TRUE(play(without_service()));
  {
    FakeBrevask service(service_socket, "ack");
    ASSERT_TRUE(play(with_service(service_socket)));
    // Released once both the caller and the player have let go.
    EXPECT_TRUE(service.wait_for_event("released", 3000ms));
  }
  auto lines = testing::read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(sockets_of(lines[1]), sockets_of(lines[0]) + 1) << lines[0] << "\n" << lines[1];
}

TEST_P(HeldPlayback, HangUpDuringPlaybackKillsThePlayerAtOnce) {
  FakeBin bin({"pw-play", "aplay"});
  env.set("FAKE_PW_PLAY_SLEEP", "30");
  // Long enough for the player to have started (and logged) under a loaded machine.
  FakeBrevask service(service_socket, "close_during", {"--delay", "1.5"});
  auto played = play(with_service(service_socket));
  const double returned = testing::monotonic_seconds();
  ASSERT_FALSE(played);
  EXPECT_TRUE(is_playback_cancelled(played.error()));
  EXPECT_EQ(played.error().render(), "speech request cancelled");
  auto closing = service.event_time("closing");
  ASSERT_TRUE(closing);
  const double latency = returned - *closing;
  ::testing::Test::RecordProperty("cancel_latency_ms", std::to_string(int(latency * 1000)));
  EXPECT_LT(latency, 1.0) << "noticed " << latency << " s after the hang-up";
  // Cancelled means cancelled: no fallback to aplay.
  for (const auto& call : invocations(log)) EXPECT_EQ(call[0], "pw-play");
  for (pid_t pid : player_pids(pids)) EXPECT_TRUE(testing::wait_gone(pid, 0ms)) << pid;
  EXPECT_EQ(testing::child_pids(), std::vector<pid_t>{service.pid()});
}

// The service says one line more before it hangs up: the line is read and dropped, and the
// hang-up behind it still counts.
TEST_P(HeldPlayback, HangUpBehindALineMoreDuringPlaybackKillsThePlayer) {
  FakeBin bin({"pw-play", "aplay"});
  // Far longer than any wait here, and bounded: a player left running fails the test, not hangs it.
  env.set("FAKE_PW_PLAY_SLEEP", "20");
  FakeBrevask service(service_socket, "say_and_close", {"--delay", "1.5"});
  auto played = play(with_service(service_socket));
  ASSERT_FALSE(played);
  EXPECT_TRUE(is_playback_cancelled(played.error())) << played.error().render();
  for (const auto& call : invocations(log)) EXPECT_EQ(call[0], "pw-play");
  for (pid_t pid : player_pids(pids)) EXPECT_TRUE(testing::wait_gone(pid, 0ms)) << pid;
  EXPECT_EQ(testing::child_pids(), std::vector<pid_t>{service.pid()});
}

// The service floods the connection after its acknowledgement: what it sends is read and dropped
// only up to a limit, after which the connection is watched for its hang-up alone, so the service
// is made to wait on its full buffer and the playback's waits stay few; its hang-up still cancels.
TEST_P(HeldPlayback, FloodAfterTheAcknowledgementIsReadOnlyUpToALimit) {
  FakeBin bin({"pw-play", "aplay"});
  env.set("FAKE_PW_PLAY_SLEEP", "20");
  FakeBrevask service(service_socket, "flood_and_close", {"--delay", "0.5"});
  PlaybackOptions options = with_service(service_socket);
  // Far longer than the test: only what happens on the connection or to the player ends a wait.
  options.poll = 30s;
  long waits = 0;
  options.after_wait = [&] { ++waits; };
  auto played = play(options);
  ASSERT_FALSE(played);
  EXPECT_TRUE(is_playback_cancelled(played.error())) << played.error().render();
  std::optional<long> flooded;
  for (const std::string& line : service.log_lines()) {
    const auto at = line.find(" flooded ");
    if (at != std::string::npos) flooded = std::stol(line.substr(at + 9));
  }
  ASSERT_TRUE(flooded);
  EXPECT_LT(*flooded, 1L << 20) << "the service's writes never stayed blocked";
  // A few waits for what happens; reading all of a mebibyte a chunk a wait makes over a hundred.
  EXPECT_LT(waits, 50);
  for (pid_t pid : player_pids(pids)) EXPECT_TRUE(testing::wait_gone(pid, 0ms)) << pid;
}

TEST_P(HeldPlayback, HoldAlreadyHungUpStartsNoPlayer) {
  FakeBin bin({"pw-play", "aplay"});
  for (const char* mode : {"close_during", "say_and_close"}) {
    SCOPED_TRACE(mode);
    FakeBrevask service(service_socket, mode, {"--delay", "0"});
    auto played = play(with_hung_up_hold(service_socket));
    ASSERT_FALSE(played);
    EXPECT_TRUE(is_playback_cancelled(played.error()));
    EXPECT_FALSE(testing::exists(log));
  }
}

TEST_P(HeldPlayback, RefusedPauseStartsNoPlayer) {
  FakeBin bin({"pw-play", "aplay"});
  FakeBrevask service(service_socket, "wrong_state");
  auto played = play(with_service(service_socket));
  ASSERT_FALSE(played);
  EXPECT_TRUE(played.error().render().starts_with(
      "Brevask cannot hold playback pause; update Brevask before playing speech: "));
  EXPECT_FALSE(testing::exists(log));
}

TEST_P(HeldPlayback, ServiceIsFoundThroughTheRuntimeDirectory) {
  FakeBin bin({"pw-play"});
  env.set("XDG_RUNTIME_DIR", socket_dir / "rt");
  {
    FakeBrevask service(service_socket, "ack");
    ASSERT_TRUE(play(PlaybackOptions{}));
    EXPECT_TRUE(service.event_time("request"));
  }
  // With no service there, speech plays without a hold.
  ASSERT_TRUE(play(PlaybackOptions{}));
  EXPECT_EQ(testing::read_lines(log).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Entries, HeldPlayback,
                         ::testing::Values(Entry::PlayOn, Entry::VoicePlayback),
                         [](const auto& info) {
                           return info.param == Entry::PlayOn ? "play_on" : "voice_playback";
                         });

// ---- Pinned outputs ------------------------------------------------------------------------

class PinnedPlayback : public PlaybackTest {
 protected:
  PinnedPlayback() { env.set("FAKE_PW_DUMP_FILE", kFixture); }
  // Fails the test if a pause hold is asked for: pinned outputs never take one.
  PlaybackOptions no_hold_expected() {
    PlaybackOptions options;
    options.acquire_pause = []() -> Result<WakePause> {
      ADD_FAILURE() << "a pinned output took the pause hold";
      return WakePause();
    };
    return options;
  }
  const std::string selector = "pipewire:alsa_output.usb-headset";
};

TEST_F(PinnedPlayback, PlaysOnExactlyTheNode) {
  FakeBin bin({"pw-play", "aplay", "pw-dump"});
  auto played = play_on(wav, selector, no_hold_expected());
  ASSERT_TRUE(played) << played.error().render();
  std::vector<std::vector<std::string>> expected = {
      {"pw-play", "--target", "alsa_output.usb-headset", "--properties", kProperties, wav}};
  EXPECT_EQ(invocations(log), expected);
  EXPECT_EQ(kProperties.size(), 78u);
}

TEST_F(PinnedPlayback, FailingPlayerHasNoFallback) {
  FakeBin bin({"pw-play", "aplay", "pw-dump"});
  env.set("FAKE_PW_PLAY_EXIT", "1");
  auto played = play_on(wav, selector, no_hold_expected());
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().render(),
            "playback failed on " + selector + "; no alternate output was used");
  EXPECT_EQ(invocations(log).size(), 1u);
}

TEST_F(PinnedPlayback, MissingPlayerCannotStart) {
  FakeBin bin({"aplay", "pw-dump"});
  auto played = play_on(wav, selector, no_hold_expected());
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().render(),
            "start pinned PipeWire playback: No such file or directory (os error 2)");
  EXPECT_FALSE(testing::exists(log));
}

TEST_F(PinnedPlayback, AbsentNodeStartsNoPlayer) {
  FakeBin bin({"pw-play", "aplay", "pw-dump"});
  auto played = play_on(wav, "pipewire:unplugged", no_hold_expected());
  ASSERT_FALSE(played);
  EXPECT_EQ(
      played.error().render(),
      "audio device unavailable: pipewire:unplugged; refresh audio-devices or select default");
  EXPECT_FALSE(testing::exists(log));
}

TEST_F(PinnedPlayback, InvalidSelectorStartsNothing) {
  FakeBin bin({"pw-play", "aplay", "pw-dump"});
  auto played = play_on(wav, "hw:0,0", no_hold_expected());
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().render(), "output device must be default or pipewire:<node.name>");
  EXPECT_FALSE(testing::exists(log));
}

struct DeadlineCase {
  std::string name;
  std::optional<double> wav_seconds;  // nothing: the file is not a WAV
  double slack;
  double expected;             // seconds from the start to the kill, at least
  std::uint32_t rate = 24000;  // of the header
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class PinnedDeadline : public PinnedPlayback, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(PinnedDeadline, HangingPlayerIsKilledAtTheFilesLengthPlusTheSlack) {
  const DeadlineCase& c = GetParam();
  FakeBin bin({"pw-play", "pw-dump"});
  env.set("FAKE_PW_PLAY_SLEEP", "60");
  const std::string file = tmp / "played";
  if (c.wav_seconds) {
    write_wav(file, *c.wav_seconds, c.rate);
  } else {
    testing::write_file(file, "not a wav file");
  }
  PlaybackOptions options = no_hold_expected();
  options.pinned_slack = std::chrono::duration<double>(c.slack);
  const auto start = std::chrono::steady_clock::now();
  auto played = play_on(file, selector, options);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().render(),
            "playback timed out on " + selector + "; the output may have disconnected");
  EXPECT_GE(elapsed, c.expected);
  EXPECT_LT(elapsed, c.expected + 5.0);
  ::testing::Test::RecordProperty("elapsed_ms", std::to_string(int(elapsed * 1000)));
  for (pid_t pid : player_pids(pids)) EXPECT_TRUE(testing::wait_gone(pid, 0ms)) << pid;
  EXPECT_TRUE(testing::child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(Deadlines, PinnedDeadline,
                         ::testing::Values(DeadlineCase{"wav_plus_short_slack", 0.6, 0.2, 0.8},
                                           DeadlineCase{"not_a_wav", std::nullopt, 0.3, 0.3},
                                           // No length can be told: like an unreadable file.
                                           DeadlineCase{"rate_zero", 0.6, 0.3, 0.3, 0},
                                           DeadlineCase{"wav_plus_five_seconds", 0.2, 5.0, 5.2}),
                         [](const auto& info) { return info.param.name; });

// A player that ends on its own once the deadline has already passed was not cut off: its own
// exit status decides. To get there without racing the clock, the reading of the file's length,
// which comes after the player started, is held until the player has exited; the file is not a
// WAV, so the deadline is then the moment of reading, with no slack.
struct LateExitCase {
  std::string name;
  std::string exit_status;
  std::string error;  // empty: played
};

void PrintTo(const LateExitCase& c, std::ostream* os) { *os << c.name; }

class PinnedExitAfterDeadline : public PinnedPlayback,
                                public ::testing::WithParamInterface<LateExitCase> {};

bool is_zombie(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_P(PinnedExitAfterDeadline, IsJudgedByTheExitNotByTheClock) {
  const LateExitCase& c = GetParam();
  FakeBin bin({"pw-play", "pw-dump"});
  env.set("FAKE_PW_PLAY_EXIT", c.exit_status);
  const std::string file = tmp / "held";
  testing::write_file(file, "not a wav file");
  PlaybackOptions options = no_hold_expected();
  options.pinned_slack = std::chrono::duration<double>(0.0);
  options.before_length_read = [&] {
    // Every wait is bounded, so that playback never stays held.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    auto before_limit = [&] { return std::chrono::steady_clock::now() < limit; };
    while (before_limit() && player_pids(pids).empty()) std::this_thread::sleep_for(10ms);
    for (pid_t pid : player_pids(pids)) {
      while (before_limit() && !is_zombie(pid)) std::this_thread::sleep_for(10ms);
    }
  };
  auto played = play_on(file, selector, options);
  ASSERT_EQ(player_pids(pids).size(), 1u);
  if (c.error.empty()) {
    EXPECT_TRUE(played) << played.error().render();
  } else {
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().render(), c.error);
  }
  EXPECT_TRUE(testing::child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PinnedExitAfterDeadline,
    ::testing::Values(LateExitCase{"success", "0", ""},
                      LateExitCase{"failure", "1",
                                   "playback failed on pipewire:alsa_output.usb-headset; no "
                                   "alternate output was used"}),
    [](const auto& info) { return info.param.name; });

// ---- The device test -----------------------------------------------------------------------

TEST(DeviceTestTone, HalfASecondOf440HzWithSoftEdges) {
  auto tone = device_test_tone();
  ASSERT_EQ(tone.size(), 12000u);
  EXPECT_EQ(tone[0], 0);
  int peak = 0;
  for (auto s : tone) peak = std::max(peak, std::abs(int(s)));
  EXPECT_LE(peak, 2000);
  EXPECT_GE(peak, 1990);
  // The fades: tiny at both ends.
  EXPECT_LE(std::abs(int(tone[1])), 1);
  EXPECT_LE(std::abs(int(tone.back())), 5);
}

class DeviceTest : public PlaybackTest {
 protected:
  DeviceTest() {
    std::filesystem::create_directories(tmp / "t");
    std::filesystem::create_directories(tmp / "copies");
    env.set("TMPDIR", tmp / "t");
    env.set("FAKE_PW_DUMP_FILE", kFixture);
  }
  bool tone_files_left() {
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "t")) {
      if (entry.path().filename().string().starts_with("kestrune-audio-test-")) return true;
    }
    return false;
  }
};

TEST_F(DeviceTest, PlaysTheToneFileAndRemovesIt) {
  FakeBin bin({"pw-play"});
  env.set("FAKE_PLAYER_COPY_DIR", tmp / "copies");
  auto tested = test_audio_device("", without_service());
  ASSERT_TRUE(tested) << tested.error().render();
  EXPECT_FALSE(tone_files_left());
  auto calls = invocations(log);
  ASSERT_EQ(calls.size(), 1u);
  const std::string played = calls[0][1];
  const std::string prefix = tmp / "t/kestrune-audio-test-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(played.starts_with(prefix) && played.ends_with(".wav")) << played;
  const std::string copy = tmp / "copies/pw-play.wav";
  auto audio = wav::read_file(copy);
  ASSERT_TRUE(audio) << audio.error().render();
  EXPECT_EQ(audio->sample_rate, 24000u);
  EXPECT_EQ(audio->channels, 1u);
  EXPECT_EQ(audio->bits_per_sample, 16u);
  EXPECT_EQ(audio->samples, device_test_tone());
  // An independent reader agrees on the format.
  auto python = testing::run_program(
      {"/usr/bin/python3", "-c",
       "import sys, wave\n"
       "w = wave.open(sys.argv[1])\n"
       "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n",
       copy},
      {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(python.out, "1 2 24000 12000\n") << python.err;
}

struct RemovalCase {
  std::string name;
  std::vector<std::string> players;
  std::string selector;
  std::string error;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class ToneRemoval : public DeviceTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(ToneRemoval, FileIsRemovedOnEveryPath) {
  const RemovalCase& c = GetParam();
  FakeBin bin(c.players);
  env.set("FAKE_PW_PLAY_EXIT", "1");
  env.set("FAKE_APLAY_EXIT", "1");
  auto tested = test_audio_device(c.selector, without_service());
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().render(), c.error);
  EXPECT_FALSE(tone_files_left());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ToneRemoval,
    ::testing::Values(
        RemovalCase{"invalid_selector",
                    {"pw-play", "aplay", "pw-dump"},
                    "hw:0",
                    "output device must be default or pipewire:<node.name>"},
        RemovalCase{"no_players", {"pw-dump"}, "", kNoPlayer},
        RemovalCase{"both_players_fail", {"pw-play", "aplay"}, "default", kNoPlayer},
        RemovalCase{"pinned_absent",
                    {"pw-play", "pw-dump"},
                    "pipewire:gone",
                    "audio device unavailable: pipewire:gone; refresh audio-devices or select "
                    "default"},
        RemovalCase{"pinned_fails",
                    {"pw-play", "pw-dump"},
                    "pipewire:hdmi-out",
                    "playback failed on pipewire:hdmi-out; no alternate output was used"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceTest, HangingPinnedPlayerTimesOutAfterFiveAndAHalfSeconds) {
  FakeBin bin({"pw-play", "pw-dump"});
  env.set("FAKE_PW_PLAY_SLEEP", "60");
  const auto start = std::chrono::steady_clock::now();
  auto tested = test_audio_device("pipewire:hdmi-out", without_service());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().render(),
            "playback timed out on pipewire:hdmi-out; the output may have disconnected");
  EXPECT_GE(elapsed, 5.5);
  EXPECT_LT(elapsed, 10.5);
  EXPECT_FALSE(tone_files_left());
  EXPECT_TRUE(testing::child_pids().empty());
}

// ---- Waits that end on their event ------------------------------------------------------------
//
// With the interval between looks far longer than any of these playbacks, each still ends well
// within half of it: the player's exit, the hold's hang-up and the pinned deadline each end the
// wait themselves.

constexpr auto kLongPoll = 30s;

struct EventCase {
  std::string name;
  bool pinned;
  std::string player_sleep;  // FAKE_PW_PLAY_SLEEP
  std::string service;       // mode of the pause service; empty: none
  std::string error;         // empty: played; "{selector}" stands for the pinned selector
  double slack = 20.0;       // of a pinned output's deadline
};
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class PlaybackEvents : public PinnedPlayback, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PlaybackEvents, EndTheWaitBeforeItsInterval) {
  const EventCase& c = GetParam();
  FakeBin bin({"pw-play", "pw-dump"});
  env.set("FAKE_PW_PLAY_SLEEP", c.player_sleep);
  const std::string service_socket = socket_dir / "rt/brevask/control.sock";
  std::optional<FakeBrevask> service;
  if (!c.service.empty())
    service.emplace(service_socket, c.service, std::vector<std::string>{"--delay", "0.3"});
  PlaybackOptions options = c.pinned            ? no_hold_expected()
                            : c.service.empty() ? without_service()
                                                : with_service(service_socket);
  options.poll = std::chrono::duration_cast<std::chrono::milliseconds>(kLongPoll);
  options.pinned_slack = std::chrono::duration<double>(c.slack);
  const auto start = std::chrono::steady_clock::now();
  auto played = play_on(wav, c.pinned ? selector : "default", options);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (c.error.empty()) {
    EXPECT_TRUE(played) << played.error().render();
  } else {
    ASSERT_FALSE(played);
    std::string expected = c.error;
    if (auto at = expected.find("{selector}"); at != std::string::npos)
      expected.replace(at, 10, selector);
    EXPECT_EQ(played.error().render(), expected);
  }
  EXPECT_LT(elapsed, std::chrono::duration<double>(kLongPoll).count() / 2);
  EXPECT_TRUE(testing::child_pids().empty() ||
              (service && testing::child_pids() == std::vector<pid_t>{service->pid()}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackEvents,
    ::testing::Values(
        EventCase{"default_player_exits", false, "0.2", "", ""},
        EventCase{"default_hold_hung_up", false, "60", "close_during", "speech request cancelled"},
        EventCase{"default_hold_hung_up_behind_a_line", false, "20", "say_and_close",
                  "speech request cancelled"},
        EventCase{"pinned_player_exits", true, "0.2", "", ""},
        EventCase{"pinned_deadline", true, "60", "",
                  "playback timed out on {selector}; the output may have disconnected", 0.3}),
    [](const auto& info) { return info.param.name; });

TEST(PlaybackErrors, KindsAndTexts) {
  Error cancelled = playback_cancelled();
  EXPECT_EQ(cancelled.render(), "speech request cancelled");
  EXPECT_TRUE(is_playback_cancelled(cancelled));
  EXPECT_FALSE(is_playback_failure(cancelled));
  Error failure = playback_failure("x");
  EXPECT_EQ(failure.render(), "x");
  EXPECT_EQ(failure.chain().size(), 1u);
  EXPECT_TRUE(is_playback_failure(failure));
}

}  // namespace
}  // namespace kestrune::request_service
