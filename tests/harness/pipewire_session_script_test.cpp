// The PipeWire session script's own checks, which need no PipeWire: it lies in the checkout, it
// refuses what it cannot do before it touches anything, and the harness reads what it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support/harness.hpp"
#include "support/pipewire_session.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// The script's path must be exactly the checkout's tests/support/pipewire-session, and it must be
// a regular file with its owner's execute bit set.
TEST(PipeWireSessionScript, IsTheCheckoutsOwn) {
  const std::string script = pipewire_session_script();
  EXPECT_EQ(script, source_dir() + "/tests/support/pipewire-session");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0) << script;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

// One malformed or impossible call of the script, with the exit status and the exact standard
// error it must give.
struct RefusalCase {
  std::string name;
  std::vector<std::string> args;  // "@DIR@" stands for the test's directory
  bool empty_path;                // no program at all on PATH
  int status;
  std::string err;  // "@DIR@" stands for the test's directory
};
// gtest prints the case's name in test output instead of dumping its fields.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SessionScriptRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case leaves the directory, which holds one file of its owner's, as it was.
TEST_P(SessionScriptRefusal, SaysWhyAndTouchesNothing) {
  // The directory starts with one file of its own, "keep", so a script that created or deleted
  // anything in it would show in the listing afterwards.
  const RefusalCase& c = GetParam();
  TempDir root;
  const std::string dir = root / "run";
  write_file(dir + "/keep", "mine");
  // Replaces only the first "@DIR@" in the text, which is enough because each argument and each
  // expected message holds it at most once.
  const auto replace_dir = [&](std::string text) {
    if (const auto at = text.find("@DIR@"); at != std::string::npos) text.replace(at, 5, dir);
    return text;
  };
  // bash is named by absolute path because the empty-PATH case leaves no program that can be found
  // through PATH.
  std::vector<std::string> argv{"/bin/bash", pipewire_session_script()};
  for (const auto& arg : c.args) argv.push_back(replace_dir(arg));
  // root/"nothing" is never created, so a PATH of only that finds no program at all.
  const std::string path = c.empty_path ? root / "nothing" : kStandardPath;

  // The script gets PATH as its only environment variable.
  const RunResult r = run_program(argv, {"PATH=" + path});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, replace_dir(c.err));
  // After the run the directory must list exactly "keep": nothing was added and nothing was
  // removed.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

const std::string kUsage = "usage: pipewire-session start|stop|logs|check DIR\n";

// Each malformed call exits 2 with the usage line, a missing dbus-daemon exits 1, and stop or logs
// with no session running exit 0 and print nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionScriptRefusal,
    ::testing::Values(RefusalCase{"NoArguments", {}, false, 2, kUsage},
                      RefusalCase{"NoDirectory", {"start"}, false, 2, kUsage},
                      RefusalCase{"AnEmptyDirectory", {"start", ""}, false, 2, kUsage},
                      RefusalCase{"AnUnknownCommand", {"restart", "@DIR@"}, false, 2, kUsage},
                      RefusalCase{"TooManyArguments", {"stop", "@DIR@", "@DIR@"}, false, 2, kUsage},
                      RefusalCase{"NothingInstalled",
                                  {"start", "@DIR@"},
                                  true,
                                  1,
                                  "pipewire-session: dbus-daemon is not installed\n"},
                      RefusalCase{"StopWithoutASession", {"stop", "@DIR@"}, false, 0, ""},
                      RefusalCase{"LogsWithoutASession", {"logs", "@DIR@"}, false, 0, ""}),
    [](const auto& info) { return info.param.name; });

// An empty env means parse_session_env must throw a runtime_error whose message equals error.
struct ParseCase {
  std::string name;
  std::string out;
  std::map<std::string, std::string> env;  // empty: the output is refused
  std::string error;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SessionScriptOutput : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SessionScriptOutput, ReadsNameValueLines) {
  const ParseCase& c = GetParam();
  // A refused output must throw; if it returns at all, the case fails, and its message must match
  // exactly.
  if (c.env.empty()) {
    try {
      (void)parse_session_env(c.out);
      ADD_FAILURE() << "accepted " << c.out;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    return;
  }
  EXPECT_EQ(parse_session_env(c.out), c.env);
}

// Values split at the first '=' and keep later ones, spaces and empty values. A missing
// XDG_RUNTIME_DIR is reported before a missing bus. A line with no '=' or an empty name is refused
// and quoted in the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionScriptOutput,
    ::testing::Values(
        ParseCase{
            "BothVariables",
            "XDG_RUNTIME_DIR=/tmp/a b\nDBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/a b/bus,guid=1f\n",
            {{"XDG_RUNTIME_DIR", "/tmp/a b"},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/a b/bus,guid=1f"}},
            ""},
        ParseCase{"AnEmptyValueAndAnother",
                  "DBUS_SESSION_BUS_ADDRESS=x\nXDG_RUNTIME_DIR=/r\nEXTRA=\n",
                  {{"DBUS_SESSION_BUS_ADDRESS", "x"}, {"XDG_RUNTIME_DIR", "/r"}, {"EXTRA", ""}},
                  ""},
        ParseCase{"NoBus", "XDG_RUNTIME_DIR=/r\n", {}, "no DBUS_SESSION_BUS_ADDRESS"},
        ParseCase{"Nothing", "", {}, "no XDG_RUNTIME_DIR"},
        ParseCase{
            "NotAnAssignment", "XDG_RUNTIME_DIR=/r\nready\n", {}, "not a NAME=value line: ready"},
        ParseCase{"NoName", "=/r\n", {}, "not a NAME=value line: =/r"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
