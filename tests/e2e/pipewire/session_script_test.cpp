// The checkout's PipeWire session script with the real programs: what `start` prints and runs,
// and that `stop` ends exactly that and leaves the directory as it found it. Skipped where
// PipeWire is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/harness.hpp"
#include "support/pipewire_session.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

RunResult session_script(const std::vector<std::string>& args,
                         const std::vector<std::string>& caller_env = {},
                         const std::string& path = kStandardPath) {
  std::vector<std::string> argv{"/bin/bash", pipewire_session_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp{"PATH=" + path};
  envp.insert(envp.end(), caller_env.begin(), caller_env.end());
  RunOptions options;
  options.timeout_seconds = 60;
  return run_program(argv, envp, options);
}

// The names of the live processes whose XDG_RUNTIME_DIR is `dir`: the session's, whoever their
// parent is by now.
std::multiset<std::string> processes_of(const std::string& dir) {
  const std::string wanted = "XDG_RUNTIME_DIR=" + dir;
  std::multiset<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    if (gone_or_zombie(std::stoi(pid))) continue;
    std::istringstream variables(read_file(entry.path() / "environ"));
    bool found = false;
    for (std::string variable; std::getline(variables, variable, '\0');)
      found = found || variable == wanted;
    if (!found) continue;
    std::string comm = read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class SessionScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pipewire_session_unavailable()) GTEST_SKIP() << *why;
  }
  TempDir root_;
};

struct StartStopCase {
  std::string name;
  bool dir_exists;             // DIR exists before start, holding "keep" and "kestrune/"
  bool caller_session;         // the caller exports its own desktop session's variables
  bool file_during_session;    // something else puts "daemon.sock" into DIR meanwhile
  std::set<std::string> left;  // what DIR holds after stop
  bool dir_left;               // whether DIR itself is still there
};
void PrintTo(const StartStopCase& c, std::ostream* os) { *os << c.name; }

class StartStop : public SessionScript, public ::testing::WithParamInterface<StartStopCase> {};

TEST_P(StartStop, StopEndsWhatStartBeganAndRemovesOnlyWhatItMade) {
  const StartStopCase& c = GetParam();
  const std::string dir = root_ / "run";
  if (c.dir_exists) {
    fs::create_directories(dir + "/kestrune");
    write_file(dir + "/keep", "mine");
  }
  // A desktop's own session, somewhere the private one must leave alone.
  const std::string desktop = root_ / "desktop";
  fs::create_directories(desktop);
  std::vector<std::string> caller_env;
  if (c.caller_session)
    caller_env = {"PIPEWIRE_RUNTIME_DIR=" + desktop,
                  "PIPEWIRE_REMOTE=" + desktop + "/pipewire-0",
                  "PULSE_SERVER=unix:" + desktop + "/pulse/native",
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + desktop + "/bus",
                  "XDG_RUNTIME_DIR=" + desktop,
                  "HOME=" + desktop,
                  "XDG_CONFIG_HOME=" + desktop + "/config",
                  "XDG_STATE_HOME=" + desktop + "/state"};

  RunResult r = session_script({"start", dir}, caller_env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto env = parse_session_env(r.out);
  EXPECT_EQ(env.size(), 2u) << r.out;
  EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), dir);
  EXPECT_TRUE(env.at("DBUS_SESSION_BUS_ADDRESS").starts_with("unix:path=" + dir + "/")) << r.out;
  // A directory it makes is private; one it is given keeps its mode.
  if (!c.dir_exists) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(processes_of(dir),
            (std::multiset<std::string>{"dbus-daemon", "pipewire", "wireplumber"}));
  EXPECT_EQ(listing(desktop), std::set<std::string>{});

  // A client that is given the printed variables finds the sink as the default output.
  const RunResult meta =
      run_program({find_program("pw-metadata").value(), "-n", "default", "0", "default.audio.sink"},
                  {"XDG_RUNTIME_DIR=" + env.at("XDG_RUNTIME_DIR")}, {});
  EXPECT_NE(meta.out.find(std::string("{\"name\":\"") + kTestSink + "\"}"), std::string::npos)
      << meta.out << meta.err;

  if (c.file_during_session) write_file(dir + "/daemon.sock", "");
  r = session_script({"stop", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(processes_of(dir), std::multiset<std::string>{});
  EXPECT_EQ(fs::exists(dir), c.dir_left);
  EXPECT_EQ(listing(dir), c.left);
  if (c.dir_exists) {
    EXPECT_EQ(read_file(dir + "/keep"), "mine");
  }

  // Stopping again finds nothing to do.
  r = session_script({"stop", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(listing(dir), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartStop,
    ::testing::Values(
        StartStopCase{"InAHomesRuntimeDirectory", true, false, false, {"keep", "kestrune"}, true},
        StartStopCase{"InADirectoryItMakes", false, false, false, {}, false},
        StartStopCase{
            "InADirectoryItMakesThatGainsAFile", false, false, true, {"daemon.sock"}, true},
        StartStopCase{"BesideTheCallersOwnSession",
                      true,
                      true,
                      true,
                      {"daemon.sock", "keep", "kestrune"},
                      true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionScript, ASecondStartInTheSameDirectoryIsRefused) {
  const std::string dir = root_ / "run";
  RunResult r = session_script({"start", dir});
  ASSERT_EQ(r.status, 0) << r.err;

  r = session_script({"start", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pipewire-session: a session is already running in " + dir + "\n");
  // The first session is untouched.
  EXPECT_EQ(processes_of(dir),
            (std::multiset<std::string>{"dbus-daemon", "pipewire", "wireplumber"}));

  r = session_script({"stop", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(processes_of(dir), std::multiset<std::string>{});
}

// A session that fails to come up says why, with its logs, and leaves nothing behind.
TEST_F(SessionScript, AFailedStartEndsWhatItBeganAndShowsTheLogs) {
  const std::string dir = root_ / "run";
  const std::string bin = root_ / "bin";
  write_file(bin + "/wireplumber", "#!/bin/sh\necho no session manager today >&2\nexit 3\n", 0755);

  const RunResult r = session_script({"start", dir}, {}, bin + ":" + std::string(kStandardPath));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      "pipewire-session: kestrune_test_sink as the default sink: the process ended\n"))
      << r.err;
  EXPECT_NE(r.err.find("--- wireplumber.log\nno session manager today\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(processes_of(dir), std::multiset<std::string>{});
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kestrune::testing
