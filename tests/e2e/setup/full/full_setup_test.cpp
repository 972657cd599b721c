// `setup all` through the test-catalog build: the model comes from the hub stand-in or a source
// file, the audio.cpp provider stand-in proves it, the systemctl stand-in plays the service. What
// the user sees at the end, what is saved, and what a failing check puts back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kModelBytes = "a tiny test model\n";

// By default the provider is found here through KESTRUNE_LIBRARY_PATH, which SetUp sets.
std::string provider_dir() { return fakes_build_dir() + "/audiocpp"; }
// A provider whose probe fails (it cannot list its model families) while it still synthesises:
// the proof passes and the checks fail.
std::string probe_failing_provider_dir() { return provider_dir() + "/variants/no-families"; }

// A home for kestrune-test-catalog with one small audio.cpp row at `url`, the systemctl, pw-play
// and pw-dump stand-ins first on PATH (pw-dump fails, so no audio server is asked), and the
// provider found through the library directory variable unless the test configures one.
class SetupAll : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    home().prepend_path(fakes_dir() + "/bin");
    home().env["FAKE_PW_DUMP_EXIT"] = "1";
    home().env["FAKE_SYSTEMCTL_LOG"] = home().root() + "/systemctl.log";
    home().env["FAKE_SYSTEMCTL_STATE"] = home().root() + "/systemctl-state";
    home().env["KESTRUNE_LIBRARY_PATH"] = provider_dir();
    fs::create_directories(home().root() + "/systemctl-state");
    // The source file is written for every test; --source installs from it without any download.
    write_file(source(), kModelBytes);
    set_catalog("https://127.0.0.1:9/model.bin");
  }

  TempHome& home() { return h_.home; }
  std::string source() { return home().root() + "/source/model.bin"; }
  std::string launcher() {
    return home().home() + "/.local/share/applications/kestrune-settings.desktop";
  }
  std::string unit() { return home().home() + "/.config/systemd/user/kestrune.service"; }
  std::string config_file() { return home().config_file(); }

  // Replaces the catalog with one row pinned to kModelBytes at url, with voices M1 (0) and F1 (1).
  // With requires_acceptance set, the install refuses unless --accept-license names the licence,
  // as LicenceIsAcceptedOnlyByName shows.
  void set_catalog(const std::string& url, bool requires_acceptance = false) {
    Row row;
    row.requires_acceptance = requires_acceptance;
    row.files = {pin("model.bin", kModelBytes, url)};
    row.voices = {{0, "M1"}, {1, "F1"}};
    row.steps = 5;
    h_.set_catalog({row});
  }

  void set_active(bool active) {
    const std::string flag = home().root() + "/systemctl-state/active";
    if (active)
      write_file(flag, "");
    else
      ::unlink(flag.c_str());
  }
  // Splits the log into newline-terminated lines. A missing log means no call was made and gives
  // an empty list.
  std::vector<std::string> systemctl_calls() {
    std::vector<std::string> lines;
    const std::string log = home().root() + "/systemctl.log";
    if (!exists(log)) return lines;
    std::string line;
    for (char c : read_file(log)) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }

  // Prepends "setup all", so tests pass only the options. An empty list runs the bare command.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"setup", "all"});
    return h_.run(args);
  }

  // What must never stay behind: staging directories and temporary files of the installation,
  // the proof's WAV file, temporary files beside the configuration and the launcher, and any
  // process that still carries this home's environment.
  void expect_nothing_left_behind() {
    EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
    std::error_code ec;
    // The error_code overloads make a failure during the walk end the scan instead of throwing.
    // This matters when a directory vanishes mid-walk.
    for (fs::recursive_directory_iterator it(home().root(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      EXPECT_FALSE(name.starts_with("setup-probe-")) << it->path();
      EXPECT_FALSE(name.ends_with(".tmp")) << it->path();
    }
    EXPECT_EQ(processes_of_this_home(), std::vector<std::string>{});
  }

  // Processes whose environment names this home's catalog file.
  std::vector<std::string> processes_of_this_home() {
    // The whole NAME=value entry is matched, not a prefix, so a process of another home whose
    // catalog path merely starts the same way is not counted.
    const std::string marker = "KESTRUNE_TEST_CATALOG=" + home().env.at("KESTRUNE_TEST_CATALOG");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      // Only numeric /proc entries are processes; entries such as "self" are skipped.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that has just gone reads as empty.
      const std::string environ = read_file(entry.path().string() + "/environ");
      const std::string stat = read_file(entry.path().string() + "/stat");
      // The state letter follows the last ") " in stat, because the command name in parentheses
      // may itself contain ") ". Zombies ("Z") are skipped, since they have already exited and
      // only wait to be reaped.
      const size_t state = stat.rfind(") ");
      if (state != std::string::npos && stat.substr(state + 2, 1) == "Z") continue;
      size_t at = 0;
      // environ is NUL-separated. For example, "A=1\0B=2\0" yields "A=1" and then "B=2", and a
      // last entry without a NUL is still read.
      while (at < environ.size()) {
        const size_t end = environ.find('\0', at);
        const std::string var = environ.substr(at, end == std::string::npos ? end : end - at);
        if (var == marker) found.push_back(pid);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return found;
  }

  // The values a user's configuration must hold after the setup, read by Python's own TOML
  // reader: kind, runtime, device, library, model name, voice and audio device, one per line as
  // JSON, so that a string is told from a number and any path reads back one way.
  std::string saved_settings() {
    const std::string script =
        "import json, sys, tomllib\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    d = tomllib.load(f)\n"
        "b = d['backend']\n"
        "for v in (b['kind'], b['runtime'], b['device'], b['library'], d['model']['name'],\n"
        "          d['model']['voice'], d['audio']['device']):\n"
        "    print(json.dumps(v, ensure_ascii=False))\n";
    // Each value is printed as JSON, so the voice ID comes back as a bare number (0) while text
    // comes back quoted. The expected strings rely on this.
    RunResult r = run_program({"/usr/bin/python3", "-c", script, config_file()}, home().envp());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  InstallHome h_;
};

// Splits on '\n'. A trailing newline adds no empty last line, and empty text gives no lines:
// "a\nb\n" gives {"a","b"}, and so does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST_F(SetupAll, JsonEventsFromTheHubEndWithTheSetupCompleteLine) {
  std::string why;
  // Downloads from the hub need certificate_dir. Where it yields none, the test is skipped with
  // its reason.
  if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
  Hub hub;
  hub.put("model.bin", kModelBytes);
  set_catalog(hub.url("ok/model.bin"));

  RunResult r = run({"--model", "tiny", "--progress-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  std::vector<std::string> events;
  for (const std::string& line : lines) {
    // Every stdout line must be JSON with an "event" field. A line that is not JSON makes parse
    // throw, which fails the test.
    events.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
  }
  ASSERT_GE(events.size(), 4u) << r.out;
  EXPECT_EQ(events.front(), "download-start");
  // The run ends with "installed", then "checks", then the completion line that is checked in full
  // below.
  EXPECT_EQ(events[events.size() - 3], "installed");
  EXPECT_EQ(events[events.size() - 2], "checks");
  // The line before last carries the checks, and every one of them must report ok true.
  const nlohmann::json checks = nlohmann::json::parse(lines[lines.size() - 2]);
  for (const auto& check : checks.at("checks")) EXPECT_TRUE(check.at("ok").get<bool>()) << check;
  const std::string data = home().data_dir();
  // This is compared as exact text, so the keys must come out in this sorted order. With no unit
  // file and an inactive service, every service flag reads false.
  EXPECT_EQ(lines.back(),
            "{\"config\":\"" + config_file() + "\",\"event\":\"setup-complete\",\"launcher\":\"" +
                launcher() + "\",\"model\":\"" + data + "/models/tiny" +
                "\",\"service\":{\"active_before\":false,\"install_command\":\"kestrune setup "
                "systemd\",\"installed\":false,\"optional\":true,\"path\":\"" +
                unit() + "\",\"restarted\":false,\"unit_modified\":false}}");
  const std::string library = fs::canonical(provider_dir() + "/libaudiocpp.so").string();
  // The library path is encoded by nlohmann::json, so the expected line is quoted and escaped the
  // same way the script prints it.
  EXPECT_EQ(saved_settings(), "\"audiocpp\"\n\"default\"\n\"cpu\"\n" +
                                  nlohmann::json(library).dump() + "\n\"tiny\"\n0\n\"default\"\n");
  RunResult valid = run_program({"/usr/bin/desktop-file-validate", launcher()}, home().envp());
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  // Nothing beyond the activity checks is asked of an inactive service.
  for (const std::string& call : systemctl_calls())
    EXPECT_EQ(call, "--user is-active --quiet kestrune.service");
  expect_nothing_left_behind();
}

// Each row gives a starting service state (unit file present, service active) together with the
// service line the summary must end with and whether a restart must be asked for.
struct ServiceState {
  std::string name;
  friend void PrintTo(const ServiceState& c, std::ostream* os) { *os << c.name; }
  bool unit_file;
  bool active;
  std::string line;  // "<unit>" stands for the unit path
  bool restart_asked;
};

class SetupAllService : public SetupAll, public ::testing::WithParamInterface<ServiceState> {};

TEST_P(SetupAllService, SummaryEndsWithItsFourLines) {
  const ServiceState& c = GetParam();
  // The unit file only has to exist; its content is never read by the checks.
  if (c.unit_file) write_file(unit(), "[Unit]\nDescription=kestrune\n");
  set_active(c.active);
  RunResult r = run({"--model", "tiny", "--source", source()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string line = c.line;
  // Replaces the "<unit>" placeholder with the real unit path; 6 is the placeholder's length.
  if (auto at = line.find("<unit>"); at != std::string::npos) line.replace(at, 6, unit());
  const std::string summary = "model: " + home().data_dir() +
                              "/models/tiny\nconfig: " + config_file() +
                              "\nlauncher: " + launcher() + "\nservice: " + line + "\n";
  EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
  // The first line of plain output must be the config check.
  EXPECT_TRUE(r.out.starts_with("ok config    " + config_file() + "\n")) << r.out;
  const std::vector<std::string> calls = systemctl_calls();
  // Only the ActiveRestarted row expects a try-restart, because a restart is asked for only when
  // the service was running before.
  const bool restarted =
      std::find(calls.begin(), calls.end(), "--user try-restart kestrune.service") != calls.end();
  EXPECT_EQ(restarted, c.restart_asked);
  expect_nothing_left_behind();
}

INSTANTIATE_TEST_SUITE_P(
    States, SetupAllService,
    ::testing::Values(
        ServiceState{"ActiveRestarted", true, true, "active daemon restarted; unit unchanged",
                     true},
        ServiceState{"InstalledInactive", true, false, "unchanged (installed at <unit>)", false},
        ServiceState{"NotInstalled", false, false,
                     "unchanged (optional; run `kestrune setup systemd` to install)", false}),
    [](const auto& info) { return info.param.name; });

// Says whether a config and a launcher exist before the setup runs.
struct Before {
  std::string name;
  friend void PrintTo(const Before& c, std::ostream* os) { *os << c.name; }
  bool files;
};

class SetupAllFailingCheck : public SetupAll, public ::testing::WithParamInterface<Before> {};

TEST_P(SetupAllFailingCheck, PutsBothFilesBackAndKeepsTheModel) {
  const std::string library = probe_failing_provider_dir() + "/libaudiocpp.so";
  // The existing config names the probe-failing provider. In the Absent case the library directory
  // variable points there instead, so both cases use the same failing provider.
  const std::string old_config = "# mine\n[backend]\nlibrary = \"" + library + "\"\n";
  const std::string old_launcher = "[Desktop Entry]\n# mine\n";
  if (GetParam().files) {
    write_file(config_file(), old_config);
    write_file(launcher(), old_launcher);
  } else {
    home().env["KESTRUNE_LIBRARY_PATH"] = probe_failing_provider_dir();
  }
  // The service is active, yet only status queries may appear below, because the failing checks
  // stop the setup before any restart.
  set_active(true);
  RunResult r = run({"--model", "tiny", "--source", source()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("\nkestrune: setup checks failed\n")) << r.err;
  EXPECT_NE(r.out.find("error runtime "), std::string::npos) << r.out;
  if (GetParam().files) {
    EXPECT_EQ(read_file(config_file()), old_config);
    EXPECT_EQ(read_file(launcher()), old_launcher);
  } else {
    EXPECT_FALSE(exists(config_file()));
    EXPECT_FALSE(exists(launcher()));
  }
  // The installed model stays, even though the config and the launcher are put back.
  EXPECT_EQ(read_file(home().data_dir() + "/models/tiny/model.bin"), kModelBytes);
  for (const std::string& call : systemctl_calls())
    EXPECT_EQ(call, "--user is-active --quiet kestrune.service");
  expect_nothing_left_behind();
}

INSTANTIATE_TEST_SUITE_P(Files, SetupAllFailingCheck,
                         ::testing::Values(Before{"Existing", true}, Before{"Absent", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SetupAll, ServiceThatStopsOnRestartIsRestartedAgainOnTheOldFile) {
  const std::string old_config =
      "# mine\n[backend]\nlibrary = \"" + provider_dir() + "/libaudiocpp.so\"\n";
  write_file(config_file(), old_config);
  set_active(true);
  home().env["FAKE_SYSTEMCTL_MODE"] = "try-restart-stops";
  RunResult r = run({"--model", "tiny", "--source", source()});
  EXPECT_EQ(r.status, 1);
  const std::string stopped = "kestrune.service stopped while applying setup changes";
  EXPECT_TRUE(
      r.err.ends_with("\nkestrune: setup rollback was incomplete: restart the previously "
                      "active daemon after restoring its config: " +
                      stopped + ": " + stopped + "\n"))
      << r.err;
  EXPECT_EQ(read_file(config_file()), old_config);
  // No launcher existed before, so rolling back removes the new one.
  EXPECT_FALSE(exists(launcher()));
  std::vector<std::string> restarts;
  for (const std::string& call : systemctl_calls())
    if (call.find("restart") != std::string::npos) restarts.push_back(call);
  // Exactly two restarts are expected: the one applying the setup and the one in the rollback.
  EXPECT_EQ(restarts, std::vector<std::string>(2, "--user try-restart kestrune.service"));
  expect_nothing_left_behind();
}

// An interrupt that arrives while the active service restarts (the systemctl stand-in sends it
// to the setup): both files come back, the service is restarted again on the old file, and the
// setup then ends by that signal. The rollback's restart sends the signal once more; it is held
// until the rollback is done, also when it reaches the setup's whole process group, as a second
// Ctrl-C at the terminal does: the rollback's restart runs in a group of its own.
struct Interrupt {
  std::string name;
  friend void PrintTo(const Interrupt& c, std::ostream* os) { *os << c.name; }
  std::string signals;  // FAKE_SYSTEMCTL_SIGNAL
  int signal;
  // Says whether a config and a launcher exist before the setup; without them the rollback must
  // remove the new ones.
  bool files;
  std::string sent;  // the signal the stand-in logs for each restart
};

class SetupAllInterrupt : public SetupAll, public ::testing::WithParamInterface<Interrupt> {};

TEST_P(SetupAllInterrupt, PutsBothFilesBackAndEndsByTheSignal) {
  const Interrupt& c = GetParam();
  const std::string old_config =
      "# mine\n[backend]\nlibrary = \"" + provider_dir() + "/libaudiocpp.so\"\n";
  const std::string old_launcher = "[Desktop Entry]\n# mine\n";
  if (c.files) {
    write_file(config_file(), old_config);
    write_file(launcher(), old_launcher);
  }
  set_active(true);
  home().env["FAKE_SYSTEMCTL_SIGNAL"] = c.signals;
  RunResult r = run({"--model", "tiny", "--source", source()});
  // The expected status is 128 plus the signal number, for example 130 for SIGINT (2).
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  // Ending by the signal prints no "kestrune:" error line.
  EXPECT_EQ(r.err.find("kestrune: "), std::string::npos) << r.err;
  if (c.files) {
    EXPECT_EQ(read_file(config_file()), old_config);
    EXPECT_EQ(read_file(launcher()), old_launcher);
  } else {
    EXPECT_FALSE(exists(config_file()));
    EXPECT_FALSE(exists(launcher()));
  }
  std::vector<std::string> restarts;
  for (const std::string& call : systemctl_calls())
    if (call.find("restart") != std::string::npos || call.starts_with("signal "))
      restarts.push_back(call);
  const std::string restart = "--user try-restart kestrune.service";
  const std::string sent = "signal " + c.sent;
  EXPECT_EQ(restarts, (std::vector<std::string>{restart, sent, restart, sent}));
  // The rollback's restart ran to its end: its activity check came after it.
  const std::vector<std::string> calls = systemctl_calls();
  ASSERT_FALSE(calls.empty());
  // The last call is a status query, which shows that the rollback's restart was not cut short by
  // its signal.
  EXPECT_EQ(calls.back(), "--user is-active --quiet kestrune.service");
  EXPECT_EQ(read_file(home().data_dir() + "/models/tiny/model.bin"), kModelBytes);
  expect_nothing_left_behind();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SetupAllInterrupt,
    ::testing::Values(Interrupt{"InterruptWithFiles", "try-restart:INT", SIGINT, true, "INT"},
                      Interrupt{"TerminateWithoutFiles", "try-restart:TERM", SIGTERM, false,
                                "TERM"},
                      Interrupt{"SecondCtrlCReachesTheWholeGroup",
                                "try-restart@1:INT try-restart@2:INT:group", SIGINT, true, "INT"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SetupAll, InterruptDuringTheDownloadNamesTheCancelledInstallAndEndsByTheSignal) {
  std::string why;
  if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
  Hub hub;
  const std::string big = bytes_of(3 * 1024 * 1024, 7);  // seconds from the slow mode
  hub.put("model.bin", big);
  Row row;
  row.files = {pin("model.bin", big, hub.url("slow/model.bin"))};
  row.voices = {{0, "M1"}, {1, "F1"}};
  row.steps = 5;
  h_.set_catalog({row});
  const std::string old_config = "# mine\n";
  const std::string old_launcher = "[Desktop Entry]\n# mine\n";
  write_file(config_file(), old_config);
  write_file(launcher(), old_launcher);

  // The child is started directly rather than through run(), so the test can signal it in the
  // middle of the download.
  Result<process::Child> child = process::Child::start(
      h_.command({"setup", "all", "--model", "tiny", "--progress-format", "json"}));
  ASSERT_TRUE(child.has_value());
  std::string out;
  // The test waits for the first progress event, so the interrupt arrives during the download.
  ASSERT_TRUE(read_until(child->stdout_pipe().get(), out, "download-progress")) << out;
  child->signal(SIGINT);
  std::string err;
  (void)read_until(child->stderr_pipe().get(), err, std::string(1, '\0'),
                   std::chrono::milliseconds(20000));
  Result<std::optional<process::ExitStatus>> ended =
      child->wait_for(std::chrono::milliseconds(20000));
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  // Unlike the restart tests, which check a 128-plus status, this process itself ends by SIGINT.
  EXPECT_EQ((*ended)->describe(), "signal: 2 (SIGINT)");
  EXPECT_EQ(err,
            "kestrune: prepare verified model installation: model installation cancelled; active "
            "model was not replaced\n");
  EXPECT_EQ(read_file(config_file()), old_config);
  EXPECT_EQ(read_file(launcher()), old_launcher);
  // The cancelled install leaves no model directory, and the previous files stay unchanged.
  EXPECT_FALSE(exists(home().data_dir() + "/models/tiny"));
  expect_nothing_left_behind();
}

TEST_F(SetupAll, LicenceIsAcceptedOnlyByName) {
  // The refused run must keep the prior config and create nothing. Only the rerun that names MIT
  // exactly installs.
  set_catalog("https://127.0.0.1:9/model.bin", true);
  write_file(config_file(), "# mine\n");
  RunResult refused = run({"--model", "tiny", "--source", source()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "kestrune: installing tiny requires acceptance of MIT; review "
            "https://127.0.0.1:9/licence and rerun with --accept-license MIT\n");
  EXPECT_EQ(read_file(config_file()), "# mine\n");
  EXPECT_FALSE(exists(launcher()));
  EXPECT_FALSE(exists(home().data_dir() + "/models/tiny"));

  RunResult accepted = run({"--model", "tiny", "--source", source(), "--accept-license", "MIT"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(exists(home().data_dir() + "/models/tiny/model.bin"));
  expect_nothing_left_behind();
}

TEST_F(SetupAll, WithoutModelTakesTheConfiguredCatalogModel) {
  // With no --model, the model name is taken from the [model] table of the existing config.
  write_file(config_file(), "[model]\nname = \"tiny\"\n");
  RunResult r = run({"--source", source(), "--progress-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  // The completion event is the last line, and its "model" field points at the installed
  // directory.
  EXPECT_EQ(nlohmann::json::parse(lines.back()).at("model"), home().data_dir() + "/models/tiny");
}

struct Refused {
  std::string name;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> args;  // "<source>" stands for the source file
  std::string err;
};

class SetupAllRefusal : public SetupAll, public ::testing::WithParamInterface<Refused> {};

TEST_P(SetupAllRefusal, ChangesNothing) {
  // The 0xff byte makes this file name invalid UTF-8.
  const std::string odd_source = home().root() + "/source/mod\xff.bin";
  write_file(odd_source, kModelBytes);
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args)
    if (a == "<odd source>") a = odd_source;
  RunResult r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_FALSE(exists(config_file()));
  EXPECT_FALSE(exists(launcher()));
  EXPECT_FALSE(exists(home().data_dir() + "/models"));
  // No systemctl call at all: every refusal happens before the service is queried.
  EXPECT_EQ(systemctl_calls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupAllRefusal,
    ::testing::Values(Refused{"SourceNotUtf8",
                              {"--model", "tiny", "--source", "<odd source>"},
                              "kestrune: path contains invalid UTF-8 characters\n"},
                      Refused{"NoModelAndNoCatalogDefault",
                              {},
                              "kestrune: no catalog default for backend \"audiocpp\"\n"},
                      Refused{"UnknownModel",
                              {"--model", "nope"},
                              "kestrune: unknown model nope; run `kestrune setup model --list`\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
