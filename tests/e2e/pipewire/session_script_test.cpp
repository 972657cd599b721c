// The checkout's PipeWire session script with the real programs: what `start` prints and runs,
// that `stop` ends exactly that and leaves the directory as it found it, and that the session
// ends with the process that started it however that ends. Skipped where PipeWire is not
// installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/child.hpp"
#include "support/harness.hpp"
#include "support/pipewire_session.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// What a started session runs.
const std::multiset<std::string> kSessionProcesses{"dbus-daemon", "pipewire", "pw-supervisor",
                                                   "wireplumber"};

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

// The names of the live processes of the session in `dir`, whoever their parent is by now: those
// whose XDG_RUNTIME_DIR is `dir` or lies in it (its programs), and those given `dir` as an
// argument (its supervisor, and the script while it runs).
std::multiset<std::string> processes_of(const std::string& dir) {
  const std::string wanted = "XDG_RUNTIME_DIR=" + dir;
  std::multiset<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    if (gone_or_zombie(std::stoi(pid))) continue;
    bool found = false;
    std::istringstream variables(read_file(entry.path() / "environ"));
    for (std::string variable; std::getline(variables, variable, '\0');)
      found = found || variable == wanted || variable.starts_with(wanted + "/");
    std::istringstream arguments(read_file(entry.path() / "cmdline"));
    for (std::string argument; std::getline(arguments, argument, '\0');)
      found = found || argument == dir;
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

// `path` as a value in a D-Bus address, by the address syntax's own rule: every byte outside
// [-0-9A-Za-z_/.*] as %XX.
std::string dbus_address_value(const std::string& path) {
  static const std::string kPlain =
      "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_/.*";
  std::string out;
  for (const unsigned char c : path) {
    if (kPlain.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

class SessionScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = pipewire_session_unavailable()) GTEST_SKIP() << *why;
  }
  TempDir root_;                               // the test's files
  TempDir sockets_{TempDir::Access::Sockets};  // the sessions' directories
};

struct StartStopCase {
  std::string name;
  std::string dir_name;        // DIR's name in the test's directory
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
  const std::string dir = sockets_ / c.dir_name;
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
  // The bus lies in DIR, and a client given its address reaches it.
  const std::string bus = env.at("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(bus.starts_with("unix:path=" + dbus_address_value(dir + "/"))) << bus;
  const RunResult id = run_program(
      {find_program("dbus-send").value(), "--bus=" + bus, "--print-reply",
       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
      {}, {});
  EXPECT_EQ(id.status, 0) << id.out << id.err;
  // A directory it makes is private; one it is given keeps its mode.
  if (!c.dir_exists) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(processes_of(dir), kSessionProcesses);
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
        StartStopCase{
            "InAHomesRuntimeDirectory", "run", true, false, false, {"keep", "kestrune"}, true},
        StartStopCase{"InADirectoryItMakes", "run", false, false, false, {}, false},
        StartStopCase{
            "InADirectoryItMakesThatGainsAFile", "run", false, false, true, {"daemon.sock"}, true},
        // The bus address escapes what D-Bus does not take as it is.
        StartStopCase{"InADirectoryWithASpace", "run dir", false, false, false, {}, false},
        StartStopCase{"BesideTheCallersOwnSession",
                      "run",
                      true,
                      true,
                      true,
                      {"daemon.sock", "keep", "kestrune"},
                      true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionScript, ASecondStartInTheSameDirectoryIsRefused) {
  const std::string dir = sockets_ / "run";
  RunResult r = session_script({"start", dir});
  ASSERT_EQ(r.status, 0) << r.err;

  r = session_script({"start", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pipewire-session: a session is already running in " + dir + "\n");
  // The first session is untouched.
  EXPECT_EQ(processes_of(dir), kSessionProcesses);

  r = session_script({"stop", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(processes_of(dir), std::multiset<std::string>{});
}

// A session that fails to come up says why, with its logs, and leaves nothing behind.
TEST_F(SessionScript, AFailedStartEndsWhatItBeganAndShowsTheLogs) {
  const std::string dir = sockets_ / "run";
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

// Stop removes only PipeWire's own names that DIR lacked: whatever else appears in DIR while
// start runs is someone else's, and so is a file that was there before, even when a new name
// holds a line of it.
TEST_F(SessionScript, WhatAppearsWhileStartRunsIsNotRemoved) {
  const std::string dir = sockets_ / "run";
  const std::string bin = root_ / "bin";
  write_file(dir + "/keep", "mine");
  write_file(bin + "/wireplumber",
             "#!/bin/sh\n"
             ": >\"$XDG_RUNTIME_DIR/daemon.sock\"\n"
             ": >\"$XDG_RUNTIME_DIR/$(printf 'during\\nkeep')\"\n"
             "exec " +
                 shell_quote(find_program("wireplumber").value()) + " \"$@\"\n",
             0755);

  RunResult r = session_script({"start", dir}, {}, bin + ":" + std::string(kStandardPath));
  ASSERT_EQ(r.status, 0) << r.err;
  r = session_script({"stop", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(processes_of(dir), std::multiset<std::string>{});
  EXPECT_EQ(listing(dir), (std::set<std::string>{"daemon.sock", "during\nkeep", "keep"}));
  EXPECT_EQ(read_file(dir + "/keep"), "mine");
}

struct CallerCase {
  std::string name;
  bool start_returns;  // killed once start has returned; otherwise while start still waits
};
void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.name; }

class KilledCaller : public SessionScript, public ::testing::WithParamInterface<CallerCase> {};

// A test that its time-out kills runs no clean-up of its own: the session goes with it anyway,
// every process of it, and what start made in DIR.
TEST_P(KilledCaller, TheSessionEndsWithTheProcessThatStartedIt) {
  const CallerCase& c = GetParam();
  const std::string dir = sockets_ / "run";
  const std::string out = root_ / "start.out";
  std::string path = kStandardPath;
  if (!c.start_returns) {
    // A WirePlumber that never makes the sink the default: start waits for it.
    write_file(root_ / "bin/wireplumber", "#!/bin/sh\nexec sleep 600\n", 0755);
    path = root_ / "bin:" + path;
  }
  process::Command command("/bin/bash",
                           {"-c",
                            "/bin/bash \"$0\" start \"$1\" >\"$2\" 2>&1 && echo started >>\"$2\"\n"
                            "exec sleep 600",
                            pipewire_session_script(), dir, out});
  command.env_clear = true;
  command.env = {{"PATH", path}};
  command.in = command.out = command.err = process::Stdio::Null;
  Result<process::Child> caller = process::Child::start(command);
  ASSERT_TRUE(caller.has_value()) << caller.error().render();

  const bool running = eventually([&] {
    return c.start_returns ? read_file(out).ends_with("started\n")
                           : processes_of(dir).contains("sleep");
  });
  ASSERT_TRUE(running) << read_file(out);
  if (c.start_returns) {
    // The caller's own shell names DIR until it has gone on from its echo to its exec.
    EXPECT_TRUE(eventually([&] { return processes_of(dir) == kSessionProcesses; }))
        << ::testing::PrintToString(processes_of(dir));
  }

  caller->signal(SIGKILL);
  ASSERT_TRUE(caller->wait().has_value());
  EXPECT_TRUE(eventually([&] { return processes_of(dir).empty() && !exists(dir); }))
      << ::testing::PrintToString(processes_of(dir)) << ::testing::PrintToString(listing(dir));
  // Whatever the check found, nothing of the session outlives the test.
  (void)session_script({"stop", dir});
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledCaller,
                         ::testing::Values(CallerCase{"AfterStartReturned", true},
                                           CallerCase{"WhileStartWaits", false}),
                         [](const auto& info) { return info.param.name; });

struct SocketPathCase {
  std::string name;
  std::size_t dir_bytes;  // the length of DIR
  bool starts;
};
void PrintTo(const SocketPathCase& c, std::ostream* os) { *os << c.name; }

class SocketPath : public SessionScript, public ::testing::WithParamInterface<SocketPathCase> {};

// D-Bus takes a bus path of at most 99 bytes, fewer than PipeWire; beyond that the session does
// not start and says why, and `check` says the same beforehand.
TEST_P(SocketPath, ADirectoryTooLongForTheBusIsRefusedWithTheReason) {
  const SocketPathCase& c = GetParam();
  const std::string base = sockets_.path() + "/";
  ASSERT_LT(base.size(), c.dir_bytes) << base;
  const std::string dir = base + std::string(c.dir_bytes - base.size(), 'd');

  const RunResult check = session_script({"check", dir});
  RunResult r = session_script({"start", dir});
  if (c.starts) {
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out + check.err, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(processes_of(dir), kSessionProcesses);
    r = session_script({"stop", dir});
    EXPECT_EQ(r.status, 0) << r.err;
  } else {
    const std::string why = "pipewire-session: the socket path " + dir +
                            "/pipewire-session/bus is too long: 100 bytes, and D-Bus takes at "
                            "most 99\n";
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, why);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, why);
    EXPECT_FALSE(exists(dir));
  }
  EXPECT_EQ(processes_of(dir), std::multiset<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketPath,
                         ::testing::Values(SocketPathCase{"AtTheLongestTheBusTakes", 78, true},
                                           SocketPathCase{"OneByteLonger", 79, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
