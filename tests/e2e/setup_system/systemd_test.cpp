// `setup systemd`: installing, starting, reporting and removing the per-user service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "config/config.hpp"
#include "e2e/setup_system/setup_home.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kReload = "--user daemon-reload";
const std::string kEnable = "--user enable kestrune.service";
const std::string kRestart = "--user restart kestrune.service";
const std::string kIsActive = "--user is-active --quiet kestrune.service";

std::string exec_start(const std::string& config) {
  return "ExecStart=\"" + canonical_binary() + "\" --config \"" + config + "\" daemon\n";
}

TEST(SetupSystemd, InstallStartsTheServiceForThisExecutableAndConfiguration) {
  SetupHome home;
  RunResult r = home.run({"setup", "systemd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.unit_path() + "\n");
  EXPECT_EQ(home.calls(), (std::vector<std::string>{kReload, kEnable, kRestart, kIsActive}));
  EXPECT_TRUE(home.active());
  EXPECT_TRUE(home.enabled());
  EXPECT_NE(read_file(home.unit_path()).find(exec_start(home.config_file())), std::string::npos);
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
  EXPECT_NE(read_file(unit).find(exec_start(config)), std::string::npos);
  EXPECT_FALSE(exists(home.unit_path()));
}

TEST(SetupSystemd, RelativeConfigurationIsWrittenAbsolute) {
  SetupHome home;
  RunOptions opts;
  opts.cwd = home.root();
  RunResult r = home.run({"--config", "D/x/config.toml", "setup", "systemd", "--no-start"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string unit = read_file(home.root() + "/D/systemd/user/kestrune.service");
  EXPECT_NE(unit.find(exec_start(home.root() + "/D/x/config.toml")), std::string::npos) << unit;
}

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

// An interrupt while the unit is being installed (the systemctl stand-in sends it): the
// configuration and the unit are as they were, and the command ends by the signal.
struct SystemdInterrupt {
  std::string name;
  friend void PrintTo(const SystemdInterrupt& c, std::ostream* os) { *os << c.name; }
  std::string signals;  // FAKE_SYSTEMCTL_SIGNAL
  int signal;
  bool files;
};

class SetupSystemdInterrupt : public ::testing::TestWithParam<SystemdInterrupt> {};

TEST_P(SetupSystemdInterrupt, PutsTheConfigurationAndTheUnitBack) {
  const SystemdInterrupt& c = GetParam();
  SetupHome home;
  const std::string config = "# mine\n[model]\nvoice = \"F1\"\n";
  const std::string unit = "[Service]\nExecStart=/old\n";
  if (c.files) {
    write_file(home.config_file(), config);
    write_file(home.unit_path(), unit);
  }
  home.env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  RunResult r = home.run({"setup", "systemd"});
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_EQ(r.err, "");
  if (c.files) {
    EXPECT_EQ(read_file(home.config_file()), config);
    EXPECT_EQ(read_file(home.unit_path()), unit);
  } else {
    EXPECT_FALSE(exists(home.config_file()));
    EXPECT_FALSE(exists(home.unit_path()));
  }
  EXPECT_FALSE(exists(home.config_dir() + "/config.toml.tmp"));
  EXPECT_FALSE(exists(home.home() + "/.config/systemd/user/kestrune.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Steps, SetupSystemdInterrupt,
                         ::testing::Values(SystemdInterrupt{"EnableInterruptedWithoutFiles",
                                                            "enable:INT", SIGINT, false},
                                           SystemdInterrupt{"RestartTerminatedWithFiles",
                                                            "restart:TERM", SIGTERM, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
