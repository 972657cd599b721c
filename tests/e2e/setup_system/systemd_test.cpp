// `setup systemd`: installing, starting, reporting and removing the per-user service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "config/config.hpp"
#include "e2e/setup_system/setup_home.hpp"
#include "support/fifo.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kReload = "--user daemon-reload";
const std::string kEnable = "--user enable kestrune.service";
const std::string kRestart = "--user restart kestrune.service";
const std::string kIsActive = "--user is-active --quiet kestrune.service";
const std::string kDisable = "--user disable --now kestrune.service";
const std::string kStop = "--user stop kestrune.service";

RunOptions bounded(int seconds) {
  RunOptions options;
  options.timeout_seconds = seconds;
  return options;
}

std::string exec_start(const SetupHome& home, const std::string& config) {
  return "ExecStart=\"" + home.program() + "\" --config \"" + config + "\" daemon\n";
}

TEST(SetupSystemd, InstallStartsTheServiceForThisExecutableAndConfiguration) {
  SetupHome home;
  RunResult r = home.run({"setup", "systemd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.unit_path() + "\n");
  EXPECT_EQ(home.calls(), (std::vector<std::string>{kReload, kEnable, kRestart, kIsActive}));
  EXPECT_TRUE(home.active());
  EXPECT_TRUE(home.enabled());
  EXPECT_NE(read_file(home.unit_path()).find(exec_start(home, home.config_file())),
            std::string::npos);
  // The configuration the service reads now exists.
  EXPECT_TRUE(exists(home.config_file()));
  EXPECT_FALSE(exists(home.home() + "/.config/systemd/user/kestrune.tmp"));
}

TEST(SetupSystemd, NoStartOnlyReloadsAndEnables) {
  SetupHome home;
  RunResult r = home.run({"setup", "systemd", "--no-start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.calls(), (std::vector<std::string>{kReload, kEnable}));
  EXPECT_FALSE(home.active());
}

struct Snapshot {
  std::string name;
  bool had_file;
};

class SetupSystemdFailure : public ::testing::TestWithParam<Snapshot> {};

TEST_P(SetupSystemdFailure, ServiceThatStopsRestoresTheConfiguration) {
  SetupHome home;
  home.env["FAKE_SYSTEMCTL_MODE"] = "restart-stops";
  const std::string before = "# mine\n[model]\nvoice = \"F1\"\n";
  if (GetParam().had_file) write_file(home.config_file(), before);
  RunResult r = home.run({"setup", "systemd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: kestrune.service did not remain active after restart\n");
  if (GetParam().had_file)
    EXPECT_EQ(read_file(home.config_file()), before);
  else
    EXPECT_FALSE(exists(home.config_file()));
  EXPECT_FALSE(exists(home.config_dir() + "/config.toml.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupSystemdFailure,
                         ::testing::Values(Snapshot{"ExistingFile", true},
                                           Snapshot{"NewFile", false}),
                         [](const auto& info) { return info.param.name; });

TEST(SetupSystemd, StatusPrintsTheUnitLineFirst) {
  SetupHome home;
  RunResult r = home.run({"setup", "systemd", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unit: " + home.unit_path() + "\n");
  EXPECT_EQ(r.err, "kestrune: kestrune systemd user service is not installed\n");
  EXPECT_EQ(home.calls(), std::vector<std::string>{});

  ASSERT_EQ(home.run({"setup", "systemd", "--no-start"}).status, 0);
  home.clear_calls();
  r = home.run({"setup", "systemd", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unit: " + home.unit_path() + "\n");
  EXPECT_EQ(r.err, "kestrune: kestrune.service is not running\n");
  EXPECT_EQ(home.calls(), std::vector<std::string>{"--user status kestrune.service --no-pager"});

  home.set_active(true);
  r = home.run({"setup", "systemd", "--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  home.env["FAKE_SYSTEMCTL_STATUS_EXIT"] = "4";
  EXPECT_EQ(home.run({"setup", "systemd", "--status"}).err,
            "kestrune: kestrune.service is not running\n");
}

TEST(SetupSystemd, UninstallTwice) {
  SetupHome home;
  ASSERT_EQ(home.run({"setup", "systemd"}).status, 0);
  home.clear_calls();
  for (int i = 0; i < 2; ++i) {
    RunResult r = home.run({"setup", "systemd", "--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(home.unit_path()));
  }
  EXPECT_EQ(home.calls(),
            (std::vector<std::string>{"--user disable --now kestrune.service", kReload,
                                      "--user disable --now kestrune.service", kReload}));
  EXPECT_FALSE(home.active());
  EXPECT_FALSE(home.enabled());
}

TEST(SetupSystemd, MissingSystemctl) {
  SetupHome home;
  home.path_without_systemctl();
  RunResult r = home.run({"setup", "systemd", "--no-start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrune: run systemctl --user: ")) << r.err;
  r = home.run({"setup", "systemd", "--uninstall"});
  EXPECT_TRUE(r.err.starts_with("kestrune: run systemctl --user: ")) << r.err;
}

TEST(SetupSystemd, UnitLiesTwoLevelsAboveTheConfigurationFile) {
  SetupHome home;
  const std::string config = home.root() + "/D/x/config.toml";
  RunResult r = home.run({"--config", config, "setup", "systemd", "--no-start"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string unit = home.root() + "/D/systemd/user/kestrune.service";
  EXPECT_EQ(r.out, "installed: " + unit + "\n");
  EXPECT_NE(read_file(unit).find(exec_start(home, config)), std::string::npos);
  EXPECT_FALSE(exists(home.unit_path()));
}

TEST(SetupSystemd, RelativeConfigurationIsWrittenAbsolute) {
  SetupHome home;
  RunOptions opts;
  opts.cwd = home.root();
  RunResult r = home.run({"--config", "D/x/config.toml", "setup", "systemd", "--no-start"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string unit = read_file(home.root() + "/D/systemd/user/kestrune.service");
  EXPECT_NE(unit.find(exec_start(home, home.root() + "/D/x/config.toml")), std::string::npos)
      << unit;
}

// A program whose path a unit's executable cannot hold, as in a checkout under such a folder: the
// home runs it through a path that a unit can hold, and the unit names that path.
struct ProgramFolder {
  std::string name;
  std::string folder;
};

class SetupSystemdProgramFolder : public ::testing::TestWithParam<ProgramFolder> {};

TEST_P(SetupSystemdProgramFolder, InstallsForAPathAUnitCanHold) {
  TempDir dir;
  const std::string program =
      place_program(kestrune_binary(), dir / (GetParam().folder + "/kestrune"));
  SetupHome home(program);
  RunResult r = home.run({"setup", "systemd", "--no-start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.unit_path() + "\n");
  EXPECT_NE(read_file(home.unit_path()).find(exec_start(home, home.config_file())),
            std::string::npos)
      << read_file(home.unit_path());
  EXPECT_EQ(home.program().find(GetParam().folder), std::string::npos) << home.program();
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupSystemdProgramFolder,
                         ::testing::Values(ProgramFolder{"Apostrophe", "it's a dir"},
                                           ProgramFolder{"DoubleQuote", "say \"hi\""},
                                           ProgramFolder{"Backslash", "a\\b"}),
                         [](const auto& info) { return info.param.name; });

struct NpuRefusal {
  std::string name;
  std::string model;
  bool directory;
  std::string error;
};

class SetupSystemdNpu : public ::testing::TestWithParam<NpuRefusal> {};

TEST_P(SetupSystemdNpu, RefusesBeforeAnyChildAndRestoresTheFile) {
  SetupHome home;
  const std::string dir = home.root() + "/custom";
  if (GetParam().directory) fs::create_directories(dir);
  const std::string before =
      "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"npu\"\n\n[model]\n"
      "name = \"" +
      GetParam().model + "\"\ndirectory = \"" + dir + "\"\n";
  write_file(home.config_file(), before);
  RunResult r = home.run({"setup", "systemd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: " + GetParam().error + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(home.config_file()), before);
  EXPECT_EQ(home.calls(), std::vector<std::string>{});
  EXPECT_FALSE(exists(home.unit_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupSystemdNpu,
    ::testing::Values(
        NpuRefusal{"NoVerifiedModel", "supertonic-3-openvino", false,
                   "an installed, verified NPU-capable model is required before Intel NPU cache "
                   "preparation"},
        NpuRefusal{"CustomModelDirectory", "my-voice", true,
                   "custom model my-voice cannot be assumed Intel NPU compatible; select an "
                   "NPU-capable catalog model"}),
    [](const auto& info) { return info.param.name; });

TEST(SetupSystemd, InvalidConfigurationIsNotedAndReplacedAtTheSave) {
  SetupHome home;
  write_file(home.config_file(), "[model]\nnope = 1\n");
  RunResult r = home.run({"setup", "systemd", "--no-start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.err.starts_with("kestrune setup: the existing configuration is invalid; a "
                        "successful setup apply will replace it with the current schema\n"
                        "  parse config " +
                        home.config_file() + ": "))
      << r.err;
  EXPECT_EQ(read_file(home.config_file()), *config::Config::defaults().to_toml());
}

// A FIFO given as the configuration (as a shell's process substitution gives one) is read once,
// however many steps look at the configuration: the command neither waits for a second writer
// nor works from an empty second read.
TEST(SetupSystemd, AFifoConfigurationIsReadOnce) {
  SetupHome home;
  const std::string config = home.root() + "/D/x/config.toml";
  fs::create_directories(home.root() + "/D/x");
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  RunResult r;
  {
    FifoWriter writer(config, "[audio]\ndevice = \"pipewire:piped\"\n");
    r = home.run({"--config", config, "setup", "systemd", "--no-start"}, bounded(30));
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.root() + "/D/systemd/user/kestrune.service\n");
  // The save put the configuration it read in the FIFO's place (a FIFO left there would hold
  // up the reading below).
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
  EXPECT_NE(read_file(config).find("device = \"pipewire:piped\""), std::string::npos)
      << read_file(config);
  EXPECT_EQ(home.calls(), (std::vector<std::string>{kReload, kEnable}));
}

// A FIFO given as the configuration cannot be put back, whether a step failed or an interrupt
// came: the rollback says so after the first error, and the service is not restarted on the file
// the save left there.
struct FifoRollback {
  std::string name;
  friend void PrintTo(const FifoRollback& c, std::ostream* os) { *os << c.name; }
  bool unit_before;     // an active, enabled unit stood there
  std::string mode;     // FAKE_SYSTEMCTL_MODE
  std::string signals;  // FAKE_SYSTEMCTL_SIGNAL
  int status;
  std::string
      error;  // after "kestrune: setup rollback was incomplete: restore prior config <path>"
  std::vector<std::string> calls;
};

class SetupSystemdFifoRollback : public ::testing::TestWithParam<FifoRollback> {};

TEST_P(SetupSystemdFifoRollback, SaysTheFifoIsNotPutBack) {
  const FifoRollback& c = GetParam();
  SetupHome home;
  fs::create_directories(home.config_dir());
  ASSERT_EQ(::mkfifo(home.config_file().c_str(), 0600), 0);
  const std::string unit = "[Service]\nExecStart=/old\n";
  if (c.unit_before) {
    write_file(home.unit_path(), unit);
    write_file(home.root() + "/systemctl-state/enabled", "");
    home.set_active(true);
  }
  home.env["FAKE_SYSTEMCTL_MODE"] = c.mode;
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  RunResult r;
  {
    FifoWriter writer(home.config_file(), "[audio]\ndevice = \"pipewire:piped\"\n");
    r = home.run({"setup", "systemd"}, bounded(60));
  }
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "kestrune: setup rollback was incomplete: restore prior config " +
                       home.config_file() + c.error + "\n");
  EXPECT_EQ(home.calls(), c.calls);
  if (c.unit_before) {
    EXPECT_EQ(read_file(home.unit_path()), unit);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupSystemdFifoRollback,
    ::testing::Values(
        FifoRollback{"FailedStep",
                     false,
                     "restart-stops",
                     "",
                     1,
                     ": a FIFO is not put back: kestrune.service did not remain active after "
                     "restart",
                     {kReload, kEnable, kRestart, kIsActive}},
        FifoRollback{"Interrupted",
                     true,
                     "",
                     "restart@1:TERM",
                     128 + SIGTERM,
                     ": a FIFO is not put back: setup interrupted by SIGTERM",
                     {kIsActive, kReload, kEnable, kRestart, "signal TERM", kReload}}),
    [](const auto& info) { return info.param.name; });

// What stands at the unit's path is the user's: a FIFO there is refused, not waited for.
TEST(SetupSystemd, AFifoAtTheUnitPathIsRefused) {
  SetupHome home;
  fs::create_directories(fs::path(home.unit_path()).parent_path());
  ASSERT_EQ(::mkfifo(home.unit_path().c_str(), 0600), 0);
  RunResult r = home.run({"setup", "systemd"}, bounded(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: read systemd unit " + home.unit_path() + ": not a regular file\n");
  EXPECT_EQ(home.calls(), std::vector<std::string>{});
  EXPECT_FALSE(exists(home.config_file()));
}

// A save that fails before its rename changed nothing, so nothing is put back: the error is the
// save's own, naming the temporary file.
TEST(SetupSystemd, ASaveThatFailsNamesItsFileAndRestoresNothing) {
  SetupHome home;
  const std::string before = "# mine\n[model]\nvoice = \"F1\"\n";
  write_file(home.config_file(), before, 0600);
  fs::create_directories(home.config_dir() + "/config.toml.tmp");
  RunResult r = home.run({"setup", "systemd", "--no-start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: write temporary config " + home.config_dir() +
                       "/config.toml.tmp: Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(home.config_file()), before);
  EXPECT_EQ(home.calls(), std::vector<std::string>{});
}

// An interrupt (sent by the systemctl stand-in once one of its steps has done its work) stops the
// installation before its next step, and the rollback brings the files and systemd back to what
// the command found: disable --now for a unit it created and enabled or started, the files put
// back, daemon-reload, then a restart of a service it restarted or a stop of one it started.
// The rollback's systemctl children run in process groups of their own.
enum class Before { NoUnit, ActiveUnit, InactiveUnit };

struct Rollback {
  std::string name;
  friend void PrintTo(const Rollback& c, std::ostream* os) { *os << c.name; }
  Before before;
  std::string signals;  // FAKE_SYSTEMCTL_SIGNAL
  int signal;           // the one the command ends by
  std::vector<std::string> calls;
  bool config_before = true;  // a configuration file (mode 0600) stood there before
};

class SetupSystemdRollback : public ::testing::TestWithParam<Rollback> {};

TEST_P(SetupSystemdRollback, BringsFilesAndSystemdBackInOrder) {
  const Rollback& c = GetParam();
  SetupHome home;
  const std::string config = "# mine\n[model]\nvoice = \"F1\"\n";
  const std::string unit = "[Service]\nExecStart=/old\n";
  if (c.config_before) write_file(home.config_file(), config, 0600);
  const bool had_unit = c.before != Before::NoUnit;
  if (had_unit) {
    write_file(home.unit_path(), unit);
    write_file(home.root() + "/systemctl-state/enabled", "");
  }
  home.set_active(c.before == Before::ActiveUnit);
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  home.env["FAKE_SYSTEMCTL_GROUPS"] = home.root() + "/groups.log";

  RunResult r = home.run({"setup", "systemd"}, bounded(60));
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.calls(), c.calls);

  // The files as they were, and systemd agreeing with them.
  if (c.config_before) {
    EXPECT_EQ(read_file(home.config_file()), config);
    struct stat st {};
    ASSERT_EQ(::stat(home.config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  } else {
    EXPECT_FALSE(exists(home.config_file()));
  }
  if (had_unit) {
    EXPECT_EQ(read_file(home.unit_path()), unit);
    EXPECT_TRUE(home.enabled());
  } else {
    EXPECT_FALSE(exists(home.unit_path()));
    EXPECT_FALSE(home.enabled());
  }
  EXPECT_EQ(home.active(), c.before == Before::ActiveUnit);
  EXPECT_FALSE(exists(home.config_dir() + "/config.toml.tmp"));
  EXPECT_FALSE(exists(home.home() + "/.config/systemd/user/kestrune.tmp"));

  // The steps before the first signal are the installation's, in the command's own group; the
  // rollback's come after it, each in a group of its own.
  std::vector<std::string> expected_groups;
  bool rolling_back = false;
  for (const std::string& call : c.calls) {
    if (call.starts_with("signal ")) {
      rolling_back = true;
      continue;
    }
    expected_groups.push_back(call + (rolling_back ? ": own group" : ": caller's group"));
  }
  const std::string groups = read_file(home.root() + "/groups.log");
  std::vector<std::string> got_groups;
  for (size_t start = 0, end; (end = groups.find('\n', start)) != std::string::npos;
       start = end + 1)
    got_groups.push_back(groups.substr(start, end - start));
  EXPECT_EQ(got_groups, expected_groups);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupSystemdRollback,
    ::testing::Values(
        // No unit before: what was enabled or started is disabled and stopped while the unit
        // file still exists, then the file goes and systemd reloads.
        Rollback{"NoUnitReloadInt",
                 Before::NoUnit,
                 "daemon-reload@1:INT",
                 SIGINT,
                 {kReload, "signal INT", kReload}},
        Rollback{"NoUnitReloadTerm",
                 Before::NoUnit,
                 "daemon-reload@1:TERM",
                 SIGTERM,
                 {kReload, "signal TERM", kReload}},
        Rollback{"NoUnitEnableInt",
                 Before::NoUnit,
                 "enable:INT",
                 SIGINT,
                 {kReload, kEnable, "signal INT", kDisable, kReload}},
        Rollback{"NoUnitEnableTerm",
                 Before::NoUnit,
                 "enable:TERM",
                 SIGTERM,
                 {kReload, kEnable, "signal TERM", kDisable, kReload}},
        Rollback{"NoUnitNorConfigurationEnableInt",
                 Before::NoUnit,
                 "enable:INT",
                 SIGINT,
                 {kReload, kEnable, "signal INT", kDisable, kReload},
                 false},
        Rollback{"NoUnitRestartInt",
                 Before::NoUnit,
                 "restart:INT",
                 SIGINT,
                 {kReload, kEnable, kRestart, "signal INT", kDisable, kReload}},
        Rollback{"NoUnitIsActiveTerm",
                 Before::NoUnit,
                 "is-active:TERM",
                 SIGTERM,
                 {kReload, kEnable, kRestart, kIsActive, "signal TERM", kDisable, kReload}},
        // A second signal during the rollback waits for it.
        Rollback{"NoUnitSecondSignalIsHeld",
                 Before::NoUnit,
                 "enable:INT disable:TERM",
                 SIGINT,
                 {kReload, kEnable, "signal INT", kDisable, "signal TERM", kReload}},
        // A unit that ran before: asked first, restarted again on its restored unit when this
        // command restarted it.
        Rollback{"ActiveActivityCheckInt",
                 Before::ActiveUnit,
                 "is-active@1:INT",
                 SIGINT,
                 {kIsActive, "signal INT"}},
        Rollback{"ActiveActivityCheckTerm",
                 Before::ActiveUnit,
                 "is-active@1:TERM",
                 SIGTERM,
                 {kIsActive, "signal TERM"}},
        Rollback{"ActiveReloadTerm",
                 Before::ActiveUnit,
                 "daemon-reload@1:TERM",
                 SIGTERM,
                 {kIsActive, kReload, "signal TERM", kReload}},
        Rollback{"ActiveEnableInt",
                 Before::ActiveUnit,
                 "enable:INT",
                 SIGINT,
                 {kIsActive, kReload, kEnable, "signal INT", kReload}},
        Rollback{"ActiveRestartTerm",
                 Before::ActiveUnit,
                 "restart@1:TERM",
                 SIGTERM,
                 {kIsActive, kReload, kEnable, kRestart, "signal TERM", kReload, kRestart}},
        Rollback{
            "ActiveIsActiveInt",
            Before::ActiveUnit,
            "is-active@2:INT",
            SIGINT,
            {kIsActive, kReload, kEnable, kRestart, kIsActive, "signal INT", kReload, kRestart}},
        // A unit that was installed but not running: stopped again when this command started it.
        Rollback{"InactiveRestartInt",
                 Before::InactiveUnit,
                 "restart:INT",
                 SIGINT,
                 {kIsActive, kReload, kEnable, kRestart, "signal INT", kReload, kStop}},
        Rollback{"InactiveRestartTerm",
                 Before::InactiveUnit,
                 "restart:TERM",
                 SIGTERM,
                 {kIsActive, kReload, kEnable, kRestart, "signal TERM", kReload, kStop}},
        Rollback{"InactiveIsActiveTerm",
                 Before::InactiveUnit,
                 "is-active@2:TERM",
                 SIGTERM,
                 {kIsActive, kReload, kEnable, kRestart, kIsActive, "signal TERM", kReload, kStop}},
        Rollback{"InactiveEnableTerm",
                 Before::InactiveUnit,
                 "enable:TERM",
                 SIGTERM,
                 {kIsActive, kReload, kEnable, "signal TERM", kReload}}),
    [](const auto& info) { return info.param.name; });

// The rollback puts back what stood at the paths: a configuration and a unit that are links
// (a dotfile manager's) as the same links, their targets untouched.
TEST(SetupSystemdRollback, PutsLinksBackAsLinks) {
  SetupHome home;
  const std::string dotfiles = home.root() + "/dotfiles";
  write_file(dotfiles + "/config.toml", "# mine\n", 0600);
  write_file(dotfiles + "/kestrune.service", "[Service]\nExecStart=/old\n");
  fs::create_directories(home.config_dir());
  fs::create_directories(fs::path(home.unit_path()).parent_path());
  fs::create_symlink(dotfiles + "/config.toml", home.config_file());
  fs::create_symlink(dotfiles + "/kestrune.service", home.unit_path());
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = "restart:INT";
  RunResult r = home.run({"setup", "systemd"}, bounded(60));
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(home.config_file())));
  EXPECT_EQ(fs::read_symlink(home.config_file()), dotfiles + "/config.toml");
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(home.unit_path())));
  EXPECT_EQ(fs::read_symlink(home.unit_path()), dotfiles + "/kestrune.service");
  EXPECT_EQ(read_file(dotfiles + "/config.toml"), "# mine\n");
  EXPECT_EQ(read_file(dotfiles + "/kestrune.service"), "[Service]\nExecStart=/old\n");
}

}  // namespace
}  // namespace kestrune::testing
