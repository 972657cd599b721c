// `setup check` and `setup` outside a terminal: every finding, as text or JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/setup_system/setup_home.hpp"

namespace kestrune::testing {
namespace {

// The record named `name` of `setup check --json`.
nlohmann::json record(const SetupHome& home, const std::string& name) {
  // Fails the test unless the run exits with 1 and prints only the summary error. Then the JSON
  // array is parsed and the first record with a matching name is returned.
  RunResult r = home.run({"setup", "check", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;  // no model is installed in a fresh home
  EXPECT_EQ(r.err, "kestrune: setup checks failed\n");
  const nlohmann::json list = nlohmann::json::parse(r.out);
  for (const auto& item : list)
    if (item["name"] == name) return item;
  // If there is no such record, a failure is added and an empty JSON value is returned, so the
  // caller's comparison fails as well.
  ADD_FAILURE() << "no " << name << " record in " << r.out;
  return {};
}

// systemctl says whether systemctl is on PATH, active is the fake service state, unit says whether
// a unit file is written, and detail is the expected text.
struct SystemdRow {
  std::string name;
  bool systemctl;
  bool active;
  bool unit;
  std::string detail;  // "<unit>" stands for the unit path
};

class CheckSystemdRow : public ::testing::TestWithParam<SystemdRow> {};

TEST_P(CheckSystemdRow, ReportsTheServiceState) {
  SetupHome home;
  const SystemdRow& c = GetParam();
  if (c.unit) write_file(home.unit_path(), "[Unit]\n");
  home.set_active(c.active);
  if (!c.systemctl) home.path_without_systemctl();
  std::string detail = c.detail;
  // "<unit>" is six characters, which is why 6 is the length replaced with the real unit path.
  if (auto at = detail.find("<unit>"); at != std::string::npos)
    detail.replace(at, 6, home.unit_path());
  const nlohmann::json row = record(home, "systemd");
  // Every systemd row is expected to be ok with a null remediation, since the service is optional.
  EXPECT_EQ(row,
            nlohmann::json(
                {{"name", "systemd"}, {"ok", true}, {"detail", detail}, {"remediation", nullptr}}));
  if (!c.systemctl) {
    // Without systemctl on PATH, the fake records no calls at all.
    EXPECT_EQ(home.calls(), std::vector<std::string>{});
  }
}

// In NoSystemctl, active is set but cannot be observed, so the detail only reports the unit file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckSystemdRow,
    ::testing::Values(
        SystemdRow{"Active", true, true, true, "active: <unit>"},
        SystemdRow{"ActiveElsewhere", true, true, false,
                   "active (unit is managed outside Kestrune's user config)"},
        SystemdRow{"Inactive", true, false, true, "installed but inactive (optional): <unit>"},
        SystemdRow{"NoSystemctl", false, true, true,
                   "unit installed at <unit>; systemctl is unavailable"},
        SystemdRow{"NotInstalled", false, false, false, "not installed (optional): <unit>"}),
    [](const auto& info) { return info.param.name; });

TEST(Check, AudioRowWithoutAPlayer) {
  SetupHome home;
  // In this harness, a PATH without systemctl has no player either, while a default SetupHome has
  // one, as the two expected details show.
  home.path_without_systemctl();
  EXPECT_EQ(record(home, "audio")["detail"],
            "no playback command found (optional; WAV output and --no-play remain available)");
  SetupHome with_player;
  EXPECT_EQ(record(with_player, "audio")["detail"], "pw-play or aplay is available");
}

struct OutputDevice {
  std::string name;
  std::string device;
  nlohmann::json record;
};

class CheckAudioDevice : public ::testing::TestWithParam<OutputDevice> {};

TEST_P(CheckAudioDevice, ComparesTheConfiguredSelector) {
  SetupHome home;
  // Only [audio] device is written. The whole audio_device record, including ok and remediation,
  // must match.
  write_file(home.config_file(), "[audio]\ndevice = \"" + GetParam().device + "\"\n");
  EXPECT_EQ(record(home, "audio_device"), GetParam().record);
}

// The capitalised "Default" and the empty string both read as the system default. "pipewire:gone"
// is not among the available devices, so its record is the one failure and names a remedy.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAudioDevice,
    ::testing::Values(OutputDevice{"Default",
                                   "Default",
                                   {{"name", "audio_device"},
                                    {"ok", true},
                                    {"detail", "System default (resolved when audio opens)"},
                                    {"remediation", nullptr}}},
                      OutputDevice{"Empty",
                                   "",
                                   {{"name", "audio_device"},
                                    {"ok", true},
                                    {"detail", "System default (resolved when audio opens)"},
                                    {"remediation", nullptr}}},
                      OutputDevice{
                          "Unavailable",
                          "pipewire:gone",
                          {{"name", "audio_device"},
                           {"ok", false},
                           {"detail", "pipewire:gone is unavailable"},
                           {"remediation", "connect the device or run `kestrune setup audio`"}}}),
    [](const auto& info) { return info.param.name; });

TEST(Check, UnparsableFileIsTheOnlyRecordAfterTheNote) {
  SetupHome home;
  // The unclosed table header makes the file impossible to parse.
  write_file(home.config_file(), "[model\n");
  RunResult r = home.run({"setup", "check"});
  EXPECT_EQ(r.status, 1);
  // stderr must begin with the invalid-configuration note, and its parse error text is not pinned
  // down.
  const std::string note =
      "kestrune setup: the existing configuration is invalid; a successful "
      "setup apply will replace it with the current schema\n  parse config " +
      home.config_file() + ": ";
  EXPECT_TRUE(r.err.starts_with(note)) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nkestrune: setup checks failed\n")) << r.err;
  EXPECT_TRUE(r.out.starts_with("error config    parse config " + home.config_file() + ": "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  fix: run `kestrune setup all --accept-license OpenRAIL-M`\n"))
      << r.out;
  // No "\nok " in stdout means the config error is the only record printed.
  EXPECT_EQ(r.out.find("\nok "), std::string::npos) << r.out;
}

TEST(Check, InvalidSchemaIsNotedThenTheDefaultsAreChecked) {
  SetupHome home;
  // The TOML is well formed, but the key is not in the schema.
  write_file(home.config_file(), "[model]\nnope = 1\n");
  RunResult r = home.run({"setup", "check"});
  EXPECT_TRUE(r.err.starts_with("kestrune setup: the existing configuration is invalid")) << r.err;
  // The checks load strictly: the file is reported as invalid, and left as it is.
  EXPECT_TRUE(r.out.starts_with("error config    parse config ")) << r.out;
  EXPECT_EQ(read_file(home.config_file()), "[model]\nnope = 1\n");
}

TEST(Check, SetupOutsideATerminalPrintsTheHintThenTheChecks) {
  SetupHome home;
  // Outside a terminal, `setup` prints a hint and then runs the same checks as `setup check`,
  // failing because no model is installed.
  RunResult r = home.run({"setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Run `kestrune setup` in a terminal for guided setup, or use `kestrune setup all "
            "--accept-license OpenRAIL-M` for an unattended install.\n"
            "kestrune: setup checks failed\n");
  EXPECT_TRUE(r.out.starts_with("ok config    " + home.config_file() + "\n")) << r.out;
  EXPECT_NE(r.out.find("\nok systemd   not installed (optional): " + home.unit_path() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("ok audio_device System default (resolved when audio opens)\n"))
      << r.out;
  // Checking writes nothing.
  EXPECT_FALSE(exists(home.config_file()));
}

TEST(Check, UnreadableConfigurationStopsEverySetupForm) {
  SetupHome home;
  // A directory at the config path cannot be read as a file. All three forms stop before printing
  // any check.
  std::filesystem::create_directories(home.config_file());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"setup"}, {"setup", "check"}, {"setup", "menu", "--status"}}) {
    RunResult r = home.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrune: read config " + home.config_file() + ": not a regular file\n");
  }
}

// A configuration handed over through a pipe (`--config <(...)`, here standard input) is read
// once: the invalid-configuration note and the checks both see it, the checks do not find the
// pipe drained and fall back to the defaults.
TEST(SetupCheck, AConfigurationFromAPipeIsReadOnce) {
  SetupHome home;
  RunOptions options;
  // "my-own" is found only in the piped text, so the missing-directory message shows that the
  // checks used the piped configuration.
  options.stdin_data = "[model]\nname = \"my-own\"\n";
  options.timeout_seconds = 60;
  RunResult r = home.run({"--config", "/dev/stdin", "setup", "check"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("custom model directory is missing: " + home.data_dir() + "/models/my-own"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kestrune::testing
