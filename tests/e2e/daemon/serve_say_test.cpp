// The say road from the command line to the played WAV, with and without a daemon, and the client
// commands around it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/wav.hpp"
#include "serve_fixture.hpp"
#include "support/daemon_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Builds run options that change only the working directory, so a relative `--out` resolves under
// that directory rather than the test's own.
RunOptions in_dir(const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return options;
}
// Passes the optional through unchanged: a TextCase with `{}` gives no standard input data, while
// `""` gives an empty one, and EmptyStdin relies on that difference.
RunOptions with_stdin(std::optional<std::string> data) {
  RunOptions options;
  options.stdin_data = std::move(data);
  return options;
}

// The boolean parameter picks the road: true sends every `say` through a started daemon, false
// runs it in the client process.
class SayRoad : public ServeTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The player log variable is set before `start_daemon`, so the daemon started here has it too
  // and both roads write to the same log.
  void SetUp() override {
    home_->env["FAKE_PLAYER_LOG"] = home_->root() + "/players.log";
    if (through_daemon()) start_daemon();
  }
  bool through_daemon() const { return GetParam(); }
  std::vector<std::string> player_log() const { return read_lines(home_->root() + "/players.log"); }
};

TEST_P(SayRoad, PlaysTheSpeechAndPrintsTheResultAsPrettyJson) {
  const RunResult r = kestrune({"say", "Hello there"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string last = home_->state_dir() + "/last.wav";
  // Checks the pretty printing as bytes: two-space indentation, with `type` printed before
  // `output`, and `output` naming the state directory's last.wav.
  EXPECT_TRUE(r.out.starts_with("{\n  \"type\": \"synthesis\",\n  \"output\": \"" + last + "\",\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));
  const auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["sample_rate"], 44100);
  EXPECT_GT(result["samples"].get<std::uint64_t>(), 0u);

  const auto log = player_log();
  ASSERT_EQ(log.size(), 1u);
  // Each log line is the player's name, a tab, the played path and another tab; one line means
  // exactly one player ran.
  EXPECT_TRUE(log[0].starts_with("pw-play\t" + last + "\t")) << log[0];

  const auto audio = wav::read_file(last);
  ASSERT_TRUE(audio) << audio.error().render();
  EXPECT_EQ(audio->sample_rate, 44100u);
  EXPECT_EQ(audio->channels, 1);
  // The reply's sample count must match the number of samples actually in the written file.
  EXPECT_EQ(audio->samples.size(), result["samples"].get<std::size_t>());
}

TEST_P(SayRoad, RelativeOutputLandsUnderTheClientsWorkingDirectory) {
  const std::string cwd = home_->root() + "/client";
  fs::create_directories(cwd);
  // `--no-play` with a relative `--out`: nothing is played and the file goes under `cwd`.
  const RunResult r = kestrune({"say", "--no-play", "--out", "rel/x.wav", "Hi"}, in_dir(cwd));
  ASSERT_EQ(r.status, 0) << r.err;
  // A daemon is given the absolute path; in this process the path stays as written.
  EXPECT_EQ(nlohmann::json::parse(r.out)["output"],
            through_daemon() ? cwd + "/rel/x.wav" : "rel/x.wav");
  EXPECT_TRUE(wav::read_file(cwd + "/rel/x.wav"));
  EXPECT_TRUE(player_log().empty());
  // An explicit output path replaces last.wav, so last.wav is never written on this path.
  EXPECT_FALSE(exists(home_->state_dir() + "/last.wav"));
}

TEST_P(SayRoad, TakesTheTextFromStandardInput) {
  const RunResult r = kestrune({"say", "--no-play"}, with_stdin("Hello from a pipe\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["type"], "synthesis");
  EXPECT_TRUE(exists(home_->state_dir() + "/last.wav"));
}

TEST_P(SayRoad, AnUnknownVoiceFailsBeforeAnythingIsSpoken) {
  const RunResult r = kestrune({"say", "--voice", "Z9", "Hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrune: voice Z9 is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 "
            "(4), F1 (5), F2 (6), F3 (7), F4 (8), F5 (9)\n");
  EXPECT_TRUE(player_log().empty());
}

// A speed the engine refuses is refused with the engine's words on both roads, including one a
// request line cannot carry (not a finite 32-bit float); the daemon keeps its worker.
TEST_P(SayRoad, ASpeedThatIsNotAFiniteFloatGetsTheEnginesSpeedError) {
  // The worker pid is taken only on the daemon road; comparing it at the end shows that the
  // refused speeds did not cost the daemon its worker.
  const std::optional<pid_t> worker = through_daemon() ? daemon_->worker_pid() : std::nullopt;
  // 1e39 is beyond the largest finite 32-bit float, nan and inf are not finite, and 4.5 is finite
  // but above the 4.0 bound; all four get the same message.
  for (const char* speed : {"1e39", "nan", "inf", "4.5"}) {
    const RunResult r = kestrune({"say", "--no-play", "--speed", speed, "Hi"});
    EXPECT_EQ(r.status, 1) << speed;
    EXPECT_EQ(r.err, "kestrune: runtime: speed must be finite and between 0.25 and 4.0\n") << speed;
    EXPECT_EQ(r.out, "") << speed;
  }
  EXPECT_FALSE(exists(home_->state_dir() + "/last.wav"));
  // A speed inside the range still succeeds afterwards, which shows the refusals left nothing
  // broken.
  const RunResult r = kestrune({"say", "--no-play", "--speed", "2", "Hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  if (through_daemon()) {
    EXPECT_EQ(daemon_->worker_pid(), worker);
  }
}

// A path that is not UTF-8 cannot be named in the reply, so nothing is written to it, nor to a
// mangled stand-in for it.
TEST_P(SayRoad, AnOutputPathThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  const std::string cwd = home_->root() + "/client";
  fs::create_directories(cwd);
  // The first path is relative with a lone 0xff byte in its file name; the second is absolute with
  // a 0xc3 lead byte that is followed by '/', not a continuation byte, inside a directory name.
  for (const std::string& out : {std::string("o\xff.wav"), cwd + "/sub\xc3/o.wav"}) {
    const RunResult r = kestrune({"say", "--no-play", "--out", out, "Hi"}, in_dir(cwd));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrune: path contains invalid UTF-8 characters\n");
    EXPECT_EQ(r.out, "");
  }
  // An empty `cwd` proves that neither the file nor the `sub…` directory was created.
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_FALSE(exists(home_->state_dir() + "/last.wav"));
}

// Test names end in Daemon or InProcess instead of the raw boolean.
INSTANTIATE_TEST_SUITE_P(Roads, SayRoad, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Daemon" : "InProcess"; });

// `error` is the message without the "kestrune: " prefix; `extra_toml` is written to the config
// before the run.
struct TextCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;
  std::string extra_toml;
  std::string error;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SayTextRules : public ServeTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SayTextRules, RefusesBeforeAnyRequest) {
  const TextCase& c = GetParam();
  home_->write_config(c.extra_toml);
  const RunResult r = kestrune(c.args, with_stdin(c.stdin_data));
  EXPECT_EQ(r.status, 1);
  // Every refusal is one stderr line with the program prefix, status 1 and no stdout.
  EXPECT_EQ(r.err, "kestrune: " + c.error + "\n");
  EXPECT_EQ(r.out, "");
}

// LengthCountsTheBlanks: "   abc   " is 9 bytes, which is over the limit of 5 even though only 3
// bytes remain after trimming, so the limit applies before blanks are stripped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SayTextRules,
    ::testing::Values(
        TextCase{"EmptyArgument", {"say", ""}, {}, "", "text must not be empty"},
        TextCase{"BlankArgument", {"say", "  "}, {}, "", "text must not be empty"},
        TextCase{"EmptyStdin", {"say"}, "", "", "text must not be empty"},
        TextCase{"BlankStdin", {"say"}, " \n\t\n", "", "text must not be empty"},
        TextCase{"LengthCountsTheBlanks",
                 {"say", "   abc   "},
                 {},
                 "[daemon]\nmax_text_bytes = 5\n",
                 "text exceeds 5 bytes"},
        TextCase{"InvalidUtf8OnStdin",
                 {"say"},
                 "caf\xe9\n",
                 "",
                 "read stdin: stream did not contain valid UTF-8"},
        TextCase{"BlankVoice", {"say", "--voice", " ", "Hi"}, {}, "", "voice must not be empty"}),
    [](const auto& info) { return info.param.name; });

// Standard input a terminal and no text argument: nothing to read, so the user is told how.
TEST_F(ServeTest, SayWithoutTextOnATerminalAsksForText) {
  // Opens a pseudo-terminal and hands its far side to the child as stdin, then relays the child's
  // stdout, stderr and exit status, so kestrune sees a terminal on stdin and no text argument.
  const char* script =
      "import os, pty, subprocess, sys\n"
      "main, side = pty.openpty()\n"
      "r = subprocess.run(sys.argv[1:], stdin=side, capture_output=True)\n"
      "sys.stdout.buffer.write(r.stdout)\n"
      "sys.stderr.buffer.write(r.stderr)\n"
      "sys.exit(r.returncode)\n";
  // Everything after the script (the kestrune binary and "say") becomes `sys.argv[1:]`, the
  // command the script runs.
  const RunResult r =
      run_program({"/usr/bin/python3", "-c", script, kestrune_binary(), "say"}, home_->envp());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: provide text as an argument or pipe text to stdin\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ServeTest, ClientCommandsWithoutADaemon) {
  // With no daemon, plain `status` prints "stopped"; its exit status is not checked here.
  EXPECT_EQ(kestrune({"status"}).out, "stopped\n");
  // Every command that needs a live daemon fails in the same way: `stop`, `cancel` and `cancel`
  // with an id.
  for (const auto& args : {std::vector<std::string>{"stop"}, {"cancel"}, {"cancel", "x"}}) {
    const RunResult r = kestrune(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrune: daemon is not running\n");
  }
  const RunResult r = kestrune({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto status = nlohmann::json::parse(r.out);
  EXPECT_EQ(status["running"], false);
  // Fields that only a running daemon can supply are null, while config-derived ones such as model
  // and capacity are still filled in.
  EXPECT_TRUE(status["pid"].is_null());
  EXPECT_TRUE(status["sample_rate"].is_null());
  EXPECT_EQ(status["model"], "supertonic-3-gguf");
  EXPECT_EQ(status["backend"]["requests"]["capacity"], 8);
  EXPECT_TRUE(status["audio"]["available"].is_null());
  EXPECT_EQ(status["audio"]["restart_required"], false);
  EXPECT_EQ(status["audio"]["saved"], "default");
  // Members of a status object are printed in ascending order of their names.
  EXPECT_LT(r.out.find("\"audio\""), r.out.find("\"backend\""));
  EXPECT_LT(r.out.find("\"sample_rate\""), r.out.find("\"type\""));
}

TEST_F(ServeTest, ClientCommandsThroughADaemon) {
  Daemon& daemon = start_daemon();
  EXPECT_EQ(kestrune({"status"}).out, "running\n");
  RunResult r = kestrune({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto status = nlohmann::json::parse(r.out);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["pid"], daemon.pid());
  EXPECT_EQ(status["sample_rate"], 44100);
  EXPECT_EQ(status["backend"]["kind"], "audiocpp");
  EXPECT_EQ(status["backend"]["requests"]["worker_ready"], true);
  EXPECT_EQ(status["backend"]["effective"]["provider"], "cpu");
  EXPECT_EQ(status["audio"]["saved"], "default");
  EXPECT_EQ(status["audio"]["restart_required"], false);

  r = kestrune({"cancel"});
  // A cancel with no id replies with a null `request_id`; with no requests pending, `count` is 0.
  EXPECT_EQ(r.out, "{\n  \"type\": \"cancelled\",\n  \"request_id\": null,\n  \"count\": 0\n}\n");
  r = kestrune({"cancel", "nobody"});
  EXPECT_EQ(r.out,
            "{\n  \"type\": \"cancelled\",\n  \"request_id\": \"nobody\",\n  \"count\": 0\n}\n");

  r = kestrune({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"type\": \"shutdown\"\n}\n");
  // `stop` replies first and the daemon then exits 0; the socket is removed but daemon.lock stays
  // in the runtime directory.
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_FALSE(exists(socket()));
  EXPECT_TRUE(exists(home_->runtime_dir() + "/daemon.lock"));
  EXPECT_EQ(kestrune({"status"}).out, "stopped\n");
}

// A request line whose speed overflows a 32-bit float: the reply carries the engine's speed error
// and the same worker serves the next request.
TEST_F(ServeTest, ARequestSpeedBeyondAFloatIsRefusedAndTheWorkerStays) {
  Daemon& daemon = start_daemon();
  const std::optional<pid_t> worker = daemon.worker_pid();
  ASSERT_TRUE(worker);
  // The line is written by hand because 1e300 is a valid JSON number yet far beyond a 32-bit
  // float.
  const auto reply = parse(round_trip(
      socket(),
      R"({"protocol":1,"id":"a1","type":"say","text":"hi","speed":1e300,"voice":0,"no_play":true})"));
  EXPECT_EQ(reply["id"], "a1");
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["code"], "runtime");
  EXPECT_EQ(reply["message"], "speed must be finite and between 0.25 and 4.0");
  EXPECT_EQ(parse(round_trip(socket(), say_line("a2", "hi")))["type"], "synthesis");
  EXPECT_EQ(daemon.worker_pid(), worker);
}

// With the text limit raised past the audio.cpp worker's frame limit, a text the daemon accepts
// can still be too large for one frame: the reply names that limit and the worker keeps serving.
TEST_F(ServeTest, ATextBeyondTheWorkerFrameLimitIsRefusedAndTheWorkerStays) {
  // The text limit of 1060000 is raised above the 1048576-byte frame limit, so 1,050,000 bytes of
  // text pass the daemon's check but cannot fit in one worker frame.
  home_->write_config("[daemon]\nmax_text_bytes = 1060000\n");
  Daemon& daemon = start_daemon();
  const std::optional<pid_t> worker = daemon.worker_pid();
  ASSERT_TRUE(worker);
  const auto reply = parse(round_trip(socket(), say_line("big", std::string(1'050'000, 'a'))));
  EXPECT_EQ(reply["code"], "runtime");
  EXPECT_EQ(reply["message"], "audio.cpp worker frame exceeds 1048576 bytes");
  EXPECT_EQ(parse(round_trip(socket(), say_line("small", "hi")))["type"], "synthesis");
  // The same pid afterwards shows the worker was not replaced after the oversized frame.
  EXPECT_EQ(daemon.worker_pid(), worker);
}

// Speaking in this process: when no player works the user gets the "audio" error, and the file
// that was written stays.
TEST_F(ServeTest, SayWithoutADaemonReportsAPlayerFailureAsAudio) {
  // Both players fail, so the in-process road runs out of players to try.
  home_->env["FAKE_PW_PLAY_EXIT"] = "1";
  home_->env["FAKE_APLAY_EXIT"] = "1";
  const RunResult r = kestrune({"say", "Hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.ends_with("kestrune: audio: no working WAV player found (tried pw-play and aplay)\n"))
      << r.err;
  // The WAV written before playback failed is kept.
  EXPECT_TRUE(wav::read_file(home_->state_dir() + "/last.wav"));
}

// A named output that discovery cannot confirm is reported unavailable, with the reason.
TEST_F(ServeTest, StatusChecksANamedOutputAgainstTheInventory) {
  // A device other than the default, together with a failing discovery dump, leaves `available`
  // false, `effective` null and the reason in `discovery_error`.
  home_->write_config("[audio]\ndevice = \"alsa_output.nowhere\"\n");
  home_->env["FAKE_PW_DUMP_EXIT"] = "1";
  const RunResult r = kestrune({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto audio = nlohmann::json::parse(r.out)["audio"];
  EXPECT_EQ(audio["requested"], "alsa_output.nowhere");
  EXPECT_EQ(audio["saved"], "alsa_output.nowhere");
  EXPECT_EQ(audio["restart_required"], false);
  EXPECT_EQ(audio["available"], false);
  EXPECT_TRUE(audio["discovery_error"].is_string()) << audio;
  EXPECT_TRUE(audio["effective"].is_null());
}

// A daemon that refuses every request with "busy": the status it gives is still printed, and
// without --json it does not count as running.
TEST_F(ServeTest, StatusPrintsAnErrorReplyAsTheStatus) {
  fs::create_directories(home_->runtime_dir());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread busy([listener] {
    // Two rounds, one for each `status` call below; a failed accept ends the thread early.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      (void)read_line(fd);
      send_all(fd,
               "{\"protocol\":1,\"id\":\"unknown\",\"type\":\"error\",\"code\":\"busy\","
               "\"message\":\"request admission limit reached\"}\n");
      ::close(fd);
    }
  });

  RunResult r = kestrune({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without --json, an error reply counts as not running, yet the exit status is still 0.
  EXPECT_EQ(r.out, "stopped\n");
  r = kestrune({"status", "--json"});
  busy.join();
  ::close(listener);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto status = nlohmann::json::parse(r.out);
  EXPECT_EQ(status["type"], "error");
  EXPECT_EQ(status["code"], "busy");
  // Beside the error fields, the client adds only the saved device and `restart_required` true to
  // the audio object.
  EXPECT_EQ(status["audio"], (nlohmann::json{{"saved", "default"}, {"restart_required", true}}));
}

TEST_F(ServeTest, VoicesMarksTheConfiguredVoice) {
  std::string toml = read_file(home_->config_file());
  // Replacing zero characters inserts "voice = 3\n" just before the first `file = ` in the config.
  toml.replace(toml.find("file = "), 0, "voice = 3\n");
  write_file(home_->config_file(), toml);
  RunResult r = kestrune({"voices"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each line is a marker, the id and the name, separated by tabs; only voice 3 carries the `*`.
  EXPECT_EQ(r.out,
            " \t0\tM1\n \t1\tM2\n \t2\tM3\n*\t3\tM4\n \t4\tM5\n \t5\tF1\n \t6\tF2\n \t7\tF3\n "
            "\t8\tF4\n \t9\tF5\n");
  r = kestrune({"voices", "--json"});
  const auto voices = nlohmann::json::parse(r.out);
  ASSERT_EQ(voices.size(), 10u);
  // The JSON entries list `active`, `id` and `name` in sorted key order.
  EXPECT_EQ(voices[3], (nlohmann::json{{"active", true}, {"id", 3}, {"name", "M4"}}));
  EXPECT_EQ(voices[0]["active"], false);
}

TEST_F(ServeTest, AudioDevicesListsTheDefaultWhenDiscoveryFails) {
  // When discovery fails, the listing still offers the system default and puts a warning on
  // stderr.
  home_->env["FAKE_PW_DUMP_EXIT"] = "1";
  RunResult r = kestrune({"audio-devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "default\tSystem default\n");
  EXPECT_NE(r.err, "");
  r = kestrune({"audio-devices", "--detailed"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["devices"][0]["selector"], "default");
}

TEST_F(ServeTest, KokoroGenAiIsRefusedBeforeTheLockOrSocketExists) {
  // The second argument selects the backend kind, here one the daemon does not serve.
  home_->write_config("", "kokoro-genai");
  const RunResult r = kestrune({"daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: unsupported TTS backend\n");
  // The refusal comes before the lock file or the socket is created.
  EXPECT_FALSE(exists(home_->runtime_dir() + "/daemon.lock"));
  EXPECT_FALSE(exists(socket()));
}

// The kind word is compared byte for byte: a kind the daemon would serve, spelled otherwise, is no
// kind at all.
TEST_F(ServeTest, AKindWordInAnotherCaseIsRefused) {
  // A daemon with the real config reports its kind as "audiocpp"; the same word with capital
  // letters is refused.
  home_->write_config("", "AudioCpp");
  const RunResult r = kestrune({"daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: unsupported TTS backend\n");
  EXPECT_FALSE(exists(socket()));
}

}  // namespace
}  // namespace kestrune::testing
