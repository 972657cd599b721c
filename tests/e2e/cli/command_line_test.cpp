// The command line as a user or a parent process meets it: the built binary, argv in, exit
// status and the two streams out.
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "unit/cli/command_line_cases.hpp"

namespace kestrune::testing {
namespace {

using cli::cases::Case;
using cli::cases::Out;

std::vector<Case> printed_cases() {
  std::vector<Case> out;
  for (auto& c : cli::cases::command_line_cases()) {
    if (!c.record) out.push_back(std::move(c));
  }
  return out;
}

class BinaryCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(BinaryCommandLine, PrintsOnTheListedStreamWithTheListedStatus) {
  const Case& c = GetParam();
  TempHome home;
  RunResult r = run_kestrune(home, c.args);
  EXPECT_EQ(r.status, c.status);
  const std::string& shown = c.stream == Out::Stdout ? r.out : r.err;
  const std::string& other = c.stream == Out::Stdout ? r.err : r.out;
  EXPECT_EQ(shown.substr(0, c.first_lines.size()), c.first_lines) << shown;
  EXPECT_EQ(other, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BinaryCommandLine, ::testing::ValuesIn(printed_cases()),
                         [](const auto& info) { return info.param.name; });

struct Accepted {
  std::string name;
  std::vector<std::string> args;
  std::string error;  // the dispatcher's one line, after "kestrune: "
};

void PrintTo(const Accepted& a, std::ostream* os) { *os << a.name; }

// With no daemon, `say` speaks in its own process, and a fresh home has no provider library.
const std::string kNoProvider =
    "audio.cpp provider was not found; install the packaged default or set backend.library";

class AcceptedLine : public ::testing::TestWithParam<Accepted> {};

// A line the parser accepts goes to the dispatcher, whose failure is the one "kestrune: " line.
// No tool of the machine is found: an installed player would speak (or fail) in its own words.
TEST_P(AcceptedLine, ReachesTheDispatcher) {
  const Accepted& a = GetParam();
  TempHome home;
  home.only_tools({});
  RunResult r = run_kestrune(home, a.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: " + a.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedLine,
    ::testing::Values(
        Accepted{"VoicePlayback",
                 {"__voice-playback", "/nonexistent/speech.wav"},
                 "no working WAV player found (tried pw-play and aplay)"},
        Accepted{
            "AudioCppProbe",
            {"__audiocpp-probe", "--spec", "{}"},
            "decode audio.cpp provider probe spec: missing field `library` at line 1 column 2"},
        Accepted{"LoneDashAfterDoubleDash", {"say", "--", "-"}, kNoProvider},
        Accepted{"DoubleDashThenOptionLikeValue", {"say", "--", "--no-play"}, kNoProvider},
        Accepted{"PathNotUtf8",
                 {"say", "--out", "\xff.wav", "hi"},
                 "path contains invalid UTF-8 characters"},
        Accepted{"ConfigGetUnknownKey", {"config", "get", "nope"}, "unknown config key"},
        Accepted{"SetupRuntimeDirectory",
                 {"setup", "runtime", "--dir", "/nonexistent/runtime"},
                 "resolve native runtime directory /nonexistent/runtime: No such file or directory "
                 "(os error 2)"},
        Accepted{"CancelWithoutId", {"cancel"}, "daemon is not running"}),
    [](const auto& info) { return info.param.name; });

// Runs kestrune through the shell so that a stream can be closed; the shell reports the status.
RunResult run_with_shell(const TempHome& home, const std::string& script) {
  return run_program({"/bin/sh", "-c", script, kestrune_binary()}, home.envp());
}

TEST(ClosedStream, HelpOnAClosedStandardOutputStillExitsZero) {
  TempHome home;
  for (std::string args : {"--help", "--version", "setup all --help", "help config"}) {
    RunResult r = run_with_shell(home, "\"$0\" " + args + " >&-; echo \"status=$?\" >&2");
    EXPECT_EQ(r.err, "status=0\n") << args;
  }
}

TEST(ClosedStream, HelpIntoAPipeClosedEarlyStillExitsZero) {
  TempHome home;
  RunResult r =
      run_with_shell(home, "exec 3>&2; { \"$0\" --help; echo \"status=$?\" >&3; } | true");
  EXPECT_EQ(r.err, "status=0\n");
}

TEST(ClosedStream, UsageErrorOnAClosedStandardErrorStillExitsTwo) {
  TempHome home;
  RunResult r = run_with_shell(home, "\"$0\" speak 2>&-; echo \"status=$?\"");
  EXPECT_EQ(r.out, "status=2\n");
}

// CLICOLOR_FORCE styles help and usage errors even into a pipe; NO_COLOR still wins.
TEST(Colour, ForcedColourStylesAPipeUnlessNoColor) {
  TempHome home;
  home.env["CLICOLOR_FORCE"] = "1";
  RunResult r = run_kestrune(home, {"status", "--nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m ")) << r.err;
  r = run_kestrune(home, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find('\x1b'), std::string::npos) << r.out;

  home.env["NO_COLOR"] = "1";
  r = run_kestrune(home, {"status", "--nope"});
  EXPECT_TRUE(r.err.starts_with("error: unexpected argument '--nope' found\n")) << r.err;
  r = run_kestrune(home, {"--help"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST(Colour, ForceOfZeroLeavesAPipePlain) {
  TempHome home;
  home.env["CLICOLOR_FORCE"] = "0";
  home.env["TERM"] = "xterm-256color";
  RunResult r = run_kestrune(home, {"status", "--nope"});
  EXPECT_TRUE(r.err.starts_with("error: unexpected argument '--nope' found\n")) << r.err;
}

// Runs kestrune with its standard error on a fresh pseudo-terminal and prints what arrived there,
// then "status=" and the exit status; prints "no-pty" where no pseudo-terminal can be opened.
constexpr const char* kOnTerminal = R"(
import os, subprocess, sys
try:
    master, slave = os.openpty()
except OSError:
    print("no-pty")
    sys.exit(0)
p = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=slave)
os.close(slave)
data = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode("utf-8", "replace") + "status=%d" % p.returncode)
)";

TEST(Colour, UsageErrorOnATerminalIsColouredUnlessNoColor) {
  TempHome home;
  home.env["TERM"] = "xterm-256color";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",     kOnTerminal,
                                   kestrune_binary(),  "status", "--nope"};
  RunResult r = run_program(argv, home.envp());
  if (r.out == "no-pty\n") GTEST_SKIP() << "no pseudo-terminal available";
  EXPECT_TRUE(r.out.starts_with("\x1b[1m\x1b[31merror:\x1b[0m ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("status=2")) << r.out;
  home.env["NO_COLOR"] = "1";
  r = run_program(argv, home.envp());
  EXPECT_TRUE(r.out.starts_with("error: unexpected argument '--nope' found")) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST(Colour, NoColourWithoutATerminal) {
  TempHome home;
  home.env["TERM"] = "xterm-256color";
  RunResult r = run_kestrune(home, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
