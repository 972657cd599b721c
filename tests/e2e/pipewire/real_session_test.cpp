// Listing and playback against a real PipeWire session of the test's own (a private bus,
// PipeWire, WirePlumber and a null sink as the default output): the real pw-dump and pw-play,
// not the stand-ins. Skipped where PipeWire is not installed.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "request_service/playback.hpp"
#include "support/daemon_support.hpp"
#include "support/pipewire_session.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

const std::string kSinkSelector = std::string("pipewire:") + kTestSink;

class RealPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pipewire_session_unavailable()) GTEST_SKIP() << *why;
    // The session's runtime directory is the home's own, so the program finds it as it would
    // on a desktop.
    session_ = std::make_unique<PipeWireSession>(home_.xdg_runtime_dir(), home_.envp());
    for (const auto& [name, value] : session_->env()) home_.env[name] = value;
    watch_envp_ = home_.envp();
    // Only the real tools kestrune looks for: no stand-in, and no aplay to cover for pw-play.
    home_.only_tools({"pw-play", "pw-dump"});
  }
  void TearDown() override {
    daemon_.reset();
    if (session_ && HasFailure()) std::cerr << session_->logs() << "\n";
  }

  RunResult kestrune(const std::vector<std::string>& args) {
    return run_kestrune(home_, args, bounded());
  }
  static RunOptions bounded() {
    RunOptions options;
    options.timeout_seconds = 60;
    return options;
  }

  ServeHome home_;
  std::unique_ptr<PipeWireSession> session_;  // stopped after the daemon, before the home goes
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> watch_envp_;
};

TEST_F(RealPipeWire, AudioDevicesListsTheSink) {
  RunResult r = kestrune({"audio-devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("default\tSystem default\n")) << r.out;
  EXPECT_NE(r.out.find("\n" + kSinkSelector + "\tKestrune Test Sink\n"), std::string::npos)
      << r.out;

  r = kestrune({"audio-devices", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto inventory = nlohmann::json::parse(r.out);
  EXPECT_TRUE(inventory["error"].is_null()) << inventory;
  nlohmann::json sink;
  for (const auto& device : inventory["devices"])
    if (device["selector"] == kSinkSelector) sink = device;
  ASSERT_TRUE(sink.is_object()) << inventory;
  EXPECT_EQ(sink["available"], true);
  EXPECT_EQ(sink["backend"], "pipewire");
}

TEST_F(RealPipeWire, StatusFindsThePinnedSinkAvailable) {
  home_.write_config("[audio]\ndevice = \"" + kSinkSelector + "\"\n");
  const RunResult r = kestrune({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto audio = nlohmann::json::parse(r.out)["audio"];
  EXPECT_EQ(audio["requested"], kSinkSelector) << audio;
  EXPECT_EQ(audio["available"], true) << audio;
  EXPECT_TRUE(audio["discovery_error"].is_null()) << audio;
}

struct PlayCase {
  std::string name;
  bool through_daemon;
  std::string device;  // the [audio] device of the configuration
};
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class RealPlayback : public RealPipeWire, public ::testing::WithParamInterface<PlayCase> {};

// The speech goes through the real pw-play into the sink: the default output of the session, or
// the same sink pinned by its selector.
TEST_P(RealPlayback, SayPlaysIntoTheSink) {
  const PlayCase& c = GetParam();
  home_.write_config("[audio]\ndevice = \"" + c.device + "\"\n");
  if (c.through_daemon) daemon_ = std::make_unique<Daemon>(home_);
  SinkWatch watch(watch_envp_);
  const RunResult r = kestrune({"say", "Hi"});
  const auto played = watch.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["type"], "synthesis") << r.out;
  EXPECT_EQ(played, std::vector<std::string>{"pw-play"});
}

INSTANTIATE_TEST_SUITE_P(Cases, RealPlayback,
                         ::testing::Values(PlayCase{"InProcessOnTheDefault", false, "default"},
                                           PlayCase{"InProcessPinned", false, kSinkSelector},
                                           PlayCase{"DaemonOnTheDefault", true, "default"},
                                           PlayCase{"DaemonPinned", true, kSinkSelector}),
                         [](const auto& info) { return info.param.name; });

// The device test of this process: its tone reaches the pinned sink; a node the session does not
// have is refused before anything plays.
TEST_F(RealPipeWire, DeviceTestPlaysItsToneOnTheSink) {
  ScopedEnv env;
  for (const auto& [name, value] : session_->env()) env.set(name, value);
  env.set("PATH", home_.env["PATH"]);
  SinkWatch watch(watch_envp_);
  const auto tested = request_service::test_audio_device(kSinkSelector);
  const auto played = watch.stop();
  ASSERT_TRUE(tested) << tested.error().render();
  EXPECT_EQ(played, std::vector<std::string>{"pw-play"});

  const auto missing = request_service::test_audio_device("pipewire:kestrune_no_such_sink");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(),
            "audio device unavailable: pipewire:kestrune_no_such_sink; refresh audio-devices or "
            "select default");
}

}  // namespace
}  // namespace kestrune::testing
