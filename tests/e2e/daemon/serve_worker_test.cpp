// The `__request-worker` role on its own: the "ready" line, file synthesis only, shutdown, the end
// of its input, and a standard output that carries nothing but protocol lines.
#include <filesystem>
#include <sstream>

#include "config/config.hpp"
#include "request_service/process_worker.hpp"
#include "serve_fixture.hpp"

namespace kestrune::testing {
namespace {

class RequestWorker : public ServeTest {
 protected:
  // Both results are unwrapped with `value()`, so `spec()` only returns once the configuration
  // file has loaded and the frozen configuration has serialised. The configuration pairs the
  // loaded settings with an `AppPaths` built from the home's config file and its data, cache,
  // state and runtime directories.
  std::string spec() const {
    request_service::WorkerConfig frozen{
        config::Config::load(home_->config_file()).value(),
        paths::AppPaths{home_->config_file(), home_->data_dir(), home_->cache_dir(),
                        home_->state_dir(), home_->runtime_dir()}};
    return frozen.to_json().value();
  }
  // The whole input is written to standard input up front. An empty string therefore means the
  // worker finds its input ended right after starting, which `EndsWithAnErrorWhenItsInputCloses`
  // relies on.
  RunResult run_worker(const std::string& input) {
    RunOptions options;
    options.stdin_data = input;
    return kestrune({"__request-worker", spec()}, options);
  }
  // Splits the output on line feeds and parses each line with exceptions turned off. A line that
  // is not JSON becomes a discarded value instead of throwing, so it still counts toward the
  // number of lines.
  static std::vector<nlohmann::json> lines(const std::string& out) {
    std::vector<nlohmann::json> parsed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      parsed.push_back(nlohmann::json::parse(line, nullptr, false));
    return parsed;
  }
};

// The worker reads one line at a time and drops what came with it, as the daemon only sends the
// next request after the reply: so does this conversation.
TEST_F(RequestWorker, AnnouncesItselfAndServesOnlyFileSynthesis) {
  // The provider is told to print noise; the check on `out` at the end shows none of it reached
  // the reply pipe.
  home_->set_directives("print noise from the provider\n");
  const std::string staged = home_->root() + "/out/a.wav";
  // The worker is started by hand rather than through `run_worker`, so each request can be written
  // only after the previous reply has been read, with both pipes held open.
  process::Command cmd(kestrune_binary(), {"__request-worker", spec()});
  // Clearing the environment and copying in the home's variables means the worker sees only the
  // test's settings.
  cmd.env_clear = true;
  for (const auto& [k, v] : home_->env) cmd.env[k] = v;
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  process::Child worker = process::Child::start(cmd).value();
  std::string out;
  std::vector<nlohmann::json> replies;
  auto next_reply = [&] {
    auto line = read_line(worker.stdout_pipe().get());
    out += line.value_or("<none>") + "\n";
    replies.push_back(parse(line));
  };
  // The first line is the ready announcement, read before any request is sent.
  next_reply();
  // Descriptor 1 now leads to standard error; the replies travel on a private copy.
  const auto link = [&](int fd) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(worker.pid()) + "/fd/" +
                                         std::to_string(fd))
        .string();
  };
  // Equal targets show descriptor 1 was pointed at standard error's destination once the ready
  // line was out, so library prints cannot land in the reply pipe.
  EXPECT_EQ(link(1), link(2));
  // Three requests: a file synthesis with the output path `staged`, a synthesis without it, and a
  // status request. Only the first is served; the other two get the refusal checked below.
  for (const std::string& request :
       {say_line("a", "Hello", true, staged), say_line("b", "Hello", false), status_line("c")}) {
    ASSERT_TRUE(write_all(worker.stdin_pipe().get(), request + "\n"));
    next_reply();
  }
  // The shutdown request gets no reply line, which is why four replies are expected for five lines
  // exchanged.
  ASSERT_TRUE(write_all(worker.stdin_pipe().get(), R"({"protocol":1,"id":"d","type":"shutdown"})"
                                                   "\n"));
  // The wait is bounded at 10 seconds. The inner optional is empty if the worker has not ended by
  // then, hence `ASSERT_TRUE` before dereferencing.
  const auto ended = worker.wait_for(std::chrono::seconds(10)).value();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe();
  // After exit, standard output reaches its end within a second with no further line.
  EXPECT_EQ(read_line(worker.stdout_pipe().get(), std::chrono::seconds(1)), std::nullopt);
  ASSERT_EQ(replies.size(), 4u) << out;
  EXPECT_EQ(replies[0]["id"], "ready");
  EXPECT_EQ(replies[0]["type"], "status");
  EXPECT_EQ(replies[0]["running"], true);
  EXPECT_EQ(replies[0]["sample_rate"], 44100);
  EXPECT_EQ(replies[0]["backend"]["kind"], "audiocpp");
  EXPECT_EQ(replies[1]["id"], "a");
  EXPECT_EQ(replies[1]["type"], "synthesis");
  EXPECT_EQ(replies[1]["output"], staged);
  EXPECT_TRUE(exists(staged));
  // Both refused requests must get the same error object, differing only in id: i == 2 expects "b"
  // and i == 3 expects "c".
  for (int i : {2, 3})
    EXPECT_EQ(replies[i], (nlohmann::json{{"protocol", 1},
                                          {"id", i == 2 ? "b" : "c"},
                                          {"type", "error"},
                                          {"code", "invalid_request"},
                                          {"message", "worker only accepts file synthesis"}}));
  EXPECT_EQ(out.find("noise"), std::string::npos);
}

// With no input, the worker still prints its ready line (one line), then fails on the ended input
// with exit status 1.
TEST_F(RequestWorker, EndsWithAnErrorWhenItsInputCloses) {
  const RunResult r = run_worker("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out).size(), 1u);
  EXPECT_TRUE(r.err.starts_with("kestrune: EOF while parsing a value")) << r.err;
}

// A frozen configuration lacking `paths` is rejected before anything reaches standard output.
TEST_F(RequestWorker, RefusesAFrozenConfigurationWithoutPaths) {
  const RunResult r = kestrune({"__request-worker", R"({"config":{}})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("kestrune: decode frozen worker configuration: missing field `paths`"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// A failing model load ends the worker before the ready line, so output is empty, unlike the
// empty-input case where one line appears.
TEST_F(RequestWorker, AnEngineThatCannotLoadEndsItBeforeAnyLine) {
  home_->set_directives("fail model_load\n");
  const RunResult r = run_worker("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kestrune: ")) << r.err;
}

// The fake `pw-play` is made to exit with 1, so the playback role has to try `aplay` as well. `say
// --no-play` first leaves `last.wav` in the state directory for it to play.
TEST_F(ServeTest, VoicePlaybackRoleFallsBackToAplay) {
  home_->env["FAKE_PLAYER_LOG"] = home_->root() + "/players.log";
  home_->env["FAKE_PW_PLAY_EXIT"] = "1";
  ASSERT_EQ(kestrune({"say", "--no-play", "Hi"}).status, 0);
  const std::string wav = home_->state_dir() + "/last.wav";
  const RunResult r = kestrune({"__voice-playback", wav});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = read_file(home_->root() + "/players.log");
  // Each log line is the player's name, a tab, then the file it was given; both players must
  // appear.
  EXPECT_NE(log.find("pw-play\t" + wav), std::string::npos) << log;
  EXPECT_NE(log.find("aplay\t" + wav), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrune::testing
