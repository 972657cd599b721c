// What an odd launcher hands down does not keep the program from its children: with SIGCHLD
// ignored (the kernel would reap them unasked) or a small soft limit on open descriptors, the
// daemon, a say through it and a say in the client's own process speak and answer as usual.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/daemon/serve_fixture.hpp"
#include "support/daemon_support.hpp"

namespace kestrune::testing {
namespace {

struct LaunchCase {
  const char* name;
  Inheritance inherited;
  bool through_daemon;
  bool play;
};

class InheritedLaunch : public ServeTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(InheritedLaunch, SaySpeaksAndTheDaemonAnswersAfterwards) {
  const LaunchCase& c = GetParam();
  home_->env["FAKE_PLAYER_LOG"] = home_->root() + "/players.log";
  if (c.through_daemon) {
    daemon_ = std::make_unique<Daemon>(*home_, true, c.inherited.ignored_signals,
                                       c.inherited.descriptor_limit);
  }
  RunOptions options;
  options.inherited = c.inherited;
  std::vector<std::string> args{"say"};
  if (!c.play) args.push_back("--no-play");
  args.push_back("Hello there");

  const RunResult r = kestrune(args, options);
  ASSERT_EQ(r.status, 0) << r.err << (daemon_ ? daemon_->stderr_text() : "");
  const auto result = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_EQ(result["type"], "synthesis") << r.out;
  EXPECT_EQ(read_lines(home_->root() + "/players.log").size(), c.play ? 1u : 0u);
  EXPECT_TRUE(exists(home_->state_dir() + "/last.wav"));
  if (c.through_daemon) {
    EXPECT_EQ(parse(round_trip(socket(), status_line("after")))["id"], "after")
        << daemon_->stderr_text();
    EXPECT_EQ(daemon_->signal_and_wait(SIGTERM), 0) << daemon_->stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, InheritedLaunch,
    ::testing::Values(LaunchCase{"ChildSignalIgnoredThroughTheDaemon", {{SIGCHLD}, {}}, true, true},
                      LaunchCase{"ChildSignalIgnoredInProcess", {{SIGCHLD}, {}}, false, true},
                      LaunchCase{"FewDescriptorsThroughTheDaemon", {{}, 32}, true, true},
                      LaunchCase{"FewDescriptorsInProcess", {{}, 32}, false, false},
                      LaunchCase{"FewDescriptorsInProcessPlaying", {{}, 32}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
