// `config set` and `config unset` keep a running service in step with the file they change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e/setup_system/setup_home.hpp"
#include "support/fifo.hpp"

namespace kestrune::testing {
namespace {

const std::string kIsActive = "--user is-active --quiet kestrune.service";
const std::string kTryRestart = "--user try-restart kestrune.service";
const std::string kRestart = "--user restart kestrune.service";

struct Reload {
  std::string name;
  bool default_path;
  bool unit;  // a unit file that runs the changed file
  bool active;
  std::string mode;
  std::vector<std::string> calls;
  int status;
  std::string err;
  bool changed;  // the file holds the new voice afterwards
};

class ConfigSetReload : public ::testing::TestWithParam<Reload> {};

TEST_P(ConfigSetReload, RestartsOrRollsBack) {
  const Reload& c = GetParam();
  SetupHome home;
  const std::string path = c.default_path ? home.config_file() : home.root() + "/conf/config.toml";
  const std::string before = "[model]\nvoice = \"F1\"\n";
  write_file(path, before);
  if (c.unit)
    write_file(home.unit_path(), "[Service]\nExecStart=\"/k\" --config \"" + path + "\" daemon\n");
  home.set_active(c.active);
  if (!c.mode.empty()) home.env["FAKE_SYSTEMCTL_MODE"] = c.mode;
  RunResult r = home.run({"--config", path, "config", "set", "model.voice", "F2"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(home.calls(), c.calls);
  if (c.changed)
    EXPECT_NE(read_file(path).find("voice = \"F2\""), std::string::npos) << read_file(path);
  else
    EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(exists(home.root() + "/conf/config.toml.tmp"));
  EXPECT_FALSE(exists(home.config_dir() + "/config.toml.tmp"));
}

const std::string kRestarted = "kestrune: active daemon restarted with updated configuration\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSetReload,
    ::testing::Values(
        Reload{"NoUnitOtherPath", false, false, true, "", {}, 0, "", true},
        Reload{"NoUnitDefaultPath",
               true,
               false,
               true,
               "",
               {kIsActive, kTryRestart, kIsActive},
               0,
               kRestarted,
               true},
        Reload{"Inactive", false, true, false, "", {kIsActive}, 0, "", true},
        Reload{"Active",
               false,
               true,
               true,
               "",
               {kIsActive, kTryRestart, kIsActive},
               0,
               kRestarted,
               true},
        Reload{"StopsAndIsRestored",
               false,
               true,
               true,
               "try-restart-stops",
               {kIsActive, kTryRestart, kIsActive, kRestart, kIsActive},
               1,
               "kestrune: reload active daemon after config update; previous configuration and "
               "daemon were restored: kestrune.service stopped while applying setup changes\n",
               false},
        Reload{"RollbackIncomplete",
               false,
               true,
               true,
               "try-restart-stops restart-stops",
               {kIsActive, kTryRestart, kIsActive, kRestart, kIsActive},
               1,
               "kestrune: reload active daemon after config update; rollback incomplete: restart "
               "daemon with previous config: kestrune.service did not remain active after "
               "restart: kestrune.service stopped while applying setup changes\n",
               false}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigUnsetReload, RestartsTheActiveServiceToo) {
  SetupHome home;
  write_file(home.config_file(), "[model]\nvoice = \"F1\"\n");
  home.set_active(true);
  RunResult r = home.run({"config", "unset", "model.voice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kRestarted);
  EXPECT_EQ(home.calls(), (std::vector<std::string>{kIsActive, kTryRestart, kIsActive}));
}

// The default configuration path is a FIFO, so a service would use it: `config set` works from
// what it read, takes no second snapshot of it (that would wait for a writer that never comes)
// and puts its save in the FIFO's place.
TEST(ConfigSetReload, AFifoAtTheDefaultPathIsReadOnce) {
  SetupHome home;
  std::filesystem::create_directories(home.config_dir());
  ASSERT_EQ(::mkfifo(home.config_file().c_str(), 0600), 0);
  RunResult r;
  {
    FifoWriter writer(home.config_file(), "[model]\nvoice = \"F1\"\n");
    RunOptions options;
    options.timeout_seconds = 30;
    r = home.run({"config", "set", "daemon.max_text_bytes", "1234"}, options);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.calls(), std::vector<std::string>{kIsActive});
  // A FIFO left there would hold up the reading below.
  ASSERT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(home.config_file())));
  const std::string saved = read_file(home.config_file());
  EXPECT_NE(saved.find("voice = \"F1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("max_text_bytes = 1234"), std::string::npos) << saved;
}

// A FIFO given as the default configuration cannot be put back when the restart fails: the
// rollback says so, and the service is not restarted on the file the save left there.
TEST(ConfigSetReload, AFifoThatCannotBePutBackLeavesTheRollbackIncomplete) {
  SetupHome home;
  std::filesystem::create_directories(home.config_dir());
  ASSERT_EQ(::mkfifo(home.config_file().c_str(), 0600), 0);
  home.set_active(true);
  home.env["FAKE_SYSTEMCTL_MODE"] = "try-restart-stops";
  RunResult r;
  {
    FifoWriter writer(home.config_file(), "[model]\nvoice = \"F1\"\n");
    RunOptions options;
    options.timeout_seconds = 30;
    r = home.run({"config", "set", "audio.device", "pipewire:new"}, options);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrune: reload active daemon after config update; rollback incomplete: "
            "restore previous config: " +
                home.config_file() +
                ": a FIFO is not put back: kestrune.service stopped while applying setup "
                "changes\n");
  EXPECT_EQ(home.calls(), (std::vector<std::string>{kIsActive, kTryRestart, kIsActive}));
  EXPECT_FALSE(home.active());
  ASSERT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(home.config_file())));
  EXPECT_NE(read_file(home.config_file()).find("device = \"pipewire:new\""), std::string::npos);
}

// An interrupt while the active service restarts with the new file (the systemctl stand-in sends
// it): the previous file comes back, the service is restarted on it, and `config set` then ends by
// the signal. A second signal during that restart is held until the rollback is done, also when it
// reaches the command's whole process group, as a second Ctrl-C at the terminal does: the
// rollback's restart runs in a group of its own.
struct ReloadInterrupt {
  std::string name;
  friend void PrintTo(const ReloadInterrupt& c, std::ostream* os) { *os << c.name; }
  std::string signals;  // FAKE_SYSTEMCTL_SIGNAL
  int signal;
  std::vector<std::string> calls;
};

class ConfigSetInterrupt : public ::testing::TestWithParam<ReloadInterrupt> {};

TEST_P(ConfigSetInterrupt, RestoresTheFileAndTheServiceThenEndsByTheSignal) {
  const ReloadInterrupt& c = GetParam();
  SetupHome home;
  const std::string path = home.root() + "/conf/config.toml";
  const std::string before = "[model]\nvoice = \"F1\"\n";
  write_file(path, before);
  write_file(home.unit_path(), "[Service]\nExecStart=\"/k\" --config \"" + path + "\" daemon\n");
  home.set_active(true);
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  RunResult r = home.run({"--config", path, "config", "set", "model.voice", "F2"});
  EXPECT_EQ(r.status, 128 + c.signal);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.calls(), c.calls);
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(home.active());
  EXPECT_FALSE(exists(home.root() + "/conf/config.toml.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ConfigSetInterrupt,
    ::testing::Values(ReloadInterrupt{"Interrupt",
                                      "try-restart:INT",
                                      SIGINT,
                                      {kIsActive, kTryRestart, "signal INT", kIsActive, kRestart,
                                       kIsActive}},
                      ReloadInterrupt{"SecondSignalIsHeld",
                                      "try-restart:TERM restart:INT",
                                      SIGTERM,
                                      {kIsActive, kTryRestart, "signal TERM", kIsActive, kRestart,
                                       "signal INT", kIsActive}},
                      ReloadInterrupt{"SecondCtrlCReachesTheWholeGroup",
                                      "try-restart:INT restart:INT:group",
                                      SIGINT,
                                      {kIsActive, kTryRestart, "signal INT", kIsActive, kRestart,
                                       "signal INT", kIsActive}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
