// TMPDIR spelled otherwise than by its canonical path (a trailing slash, a symbolic link): the
// harness takes it as the file system resolves it, so the tests that compare a path they build
// under it with one a program made from its working directory or found in /proc agree with the
// program. Those tests, run again under such a TMPDIR, pass and leave it empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_support.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Every "{root}" in `text` as `root`.
std::string at_root(std::string text, const std::string& root) {
  for (std::size_t at = 0; (at = text.find("{root}", at)) != std::string::npos; at += root.size())
    text.replace(at, 6, root);
  return text;
}

struct SpellingCase {
  std::string name;
  std::optional<std::string> tmpdir;  // "{root}" is a fresh directory; nothing: unset
  std::string expected;
};
void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

// Under {root}: the folder "real" holding "inner", the link "link" to real/inner.
class TmpdirSpelling : public ::testing::TestWithParam<SpellingCase> {
 protected:
  TmpdirSpelling() {
    fs::create_directories(root_ / "real/inner");
    fs::create_directory_symlink("real/inner", root_ / "link");
  }
  TempDir root_;
};

TEST_P(TmpdirSpelling, IsTakenAsTheFileSystemResolvesIt) {
  const SpellingCase& c = GetParam();
  ScopedEnv env;
  if (c.tmpdir) {
    env.set("TMPDIR", at_root(*c.tmpdir, root_.path()));
  } else {
    env.unset("TMPDIR");
  }
  EXPECT_EQ(tmpdir_or_tmp(), at_root(c.expected, root_.path()));
}

// "{root}/link/.." is {root}/real to the file system and {root} to a lexical clean-up. A missing
// folder stays as spelled, so that the error of whatever then fails in it names it as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, TmpdirSpelling,
    ::testing::Values(SpellingCase{"Canonical", "{root}/real", "{root}/real"},
                      SpellingCase{"TrailingSlash", "{root}/real/", "{root}/real"},
                      SpellingCase{"DoubledSlash", "{root}//real", "{root}/real"},
                      SpellingCase{"DotDot", "{root}/real/inner/..", "{root}/real"},
                      SpellingCase{"Link", "{root}/link", "{root}/real/inner"},
                      SpellingCase{"DotDotAfterALink", "{root}/link/..", "{root}/real"},
                      SpellingCase{"Missing", "{root}/missing/", "{root}/missing/"},
                      SpellingCase{"Empty", "", "/tmp"},
                      SpellingCase{"Unset", std::nullopt, "/tmp"}),
    [](const auto& info) { return info.param.name; });

// The inner run's output, to show with a failure. Its result lines are changed a little: ctest
// takes a "SKIPPED" result marker anywhere in a test's output for the test's own.
std::string shown(std::string out) {
  for (std::size_t at = 0; (at = out.find("[  SKIPPED ]", at)) != std::string::npos;)
    out.replace(at, 12, "[  skipped ]");
  return out;
}

struct Program {
  std::string name;                // in build/tests
  std::vector<std::string> tests;  // the full names of those it runs
};

// The tests that compare a path built under TMPDIR with one that a program made, by the program
// that holds them. The row of the run directories' table that mounts /tmp noexec is left out: it
// skips where no mount namespace may be made, and a skip here would hide whether it passed.
const std::vector<Program> kComparingTmpdirPaths = {
    {"unit_engine", {"EngineAudioCppTest.BothFamiliesWriteWavFilesThatAnIndependentReaderAccepts"}},
    {"unit_audio_cpp", {"BackendTest.SpecFromTheConfiguration"}},
    {"e2e_daemon",
     {"Signals/DaemonWaitingForItsConfig.EndsQuietlyOnAStopSignal/Terminate",
      "Signals/DaemonWaitingForItsConfig.EndsQuietlyOnAStopSignal/Interrupt",
      "Roads/SayRoad.RelativeOutputLandsUnderTheClientsWorkingDirectory/Daemon"}},
    {"unit_runtime_inventory",
     {"Candidates/RefusedCandidate.EndsBeforeAnyChildStarts/FileAsDirectory"}},
    {"test_harness", {"UnitProgram.FindsThePackagedLibrariesOfTheProgramItStandsFor"}},
    {"e2e_scripts",
     {"Cases/FuzzFindings.OnlyThisRunsFindingsCount/ACrashThisTime",
      "Cases/FuzzFindings.OnlyThisRunsFindingsCount/TheOldCrashAgain",
      "Cases/TestRunDirectories.HoldWhatTheTestsMakeAndGoAfterTheRun/Plain",
      "Cases/TestRunDirectories.HoldWhatTheTestsMakeAndGoAfterTheRun/StoppedByTerm",
      "Cases/TestRunDirectories.HoldWhatTheTestsMakeAndGoAfterTheRun/Relative",
      "Cases/TestRunDirectories.HoldWhatTheTestsMakeAndGoAfterTheRun/RelativeStoppedByTerm"}},
    {"unit_setup",
     {"Service.InstallWritesARelativeConfigurationAbsolute",
      "ServiceInstallTests.PassWhereAUnitCannotNameTheTestProgram"}},
    {"e2e_setup_system",
     {"SetupSystemd.RelativeConfigurationIsWrittenAbsolute",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/Plain",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/Space",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/Dollar",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/Percent",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/Backslash",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/Backtick",
      "Cases/SetupMenu.WritesTheEscapedEntryThatValidates/DoubleQuote"}},
    {"unit_wizard",
     {"Kinds/VoicePreviewLoaderPath.OfTheSynthesisChild/SupertonicExtended",
      "Kinds/VoicePreviewLoaderPath.OfTheSynthesisChild/SupertonicSet"}},
};

struct TmpdirCase {
  std::string name;
  std::string tmpdir;  // under the test's own directory, which holds real/t and the link lt
};
void PrintTo(const TmpdirCase& c, std::ostream* os) { *os << c.name; }

class TestsInASpelledTmpdir : public ::testing::TestWithParam<TmpdirCase> {
 protected:
  TestsInASpelledTmpdir() {
    fs::create_directories(root_ / "real/t");
    fs::create_directory_symlink("real/t", root_ / "lt");
  }
  TempDir root_;
};

// Each program runs in the folder ctest runs it in, with only the tests named for it.
TEST_P(TestsInASpelledTmpdir, PassAndLeaveItEmpty) {
  const std::string tmpdir = root_ / GetParam().tmpdir;
  RunOptions options;
  options.cwd = build_dir() + "/tests";
  options.timeout_seconds = 240;
  for (const Program& program : kComparingTmpdirPaths) {
    SCOPED_TRACE(program.name);
    std::string filter;
    for (const std::string& test : program.tests) filter += (filter.empty() ? "" : ":") + test;
    const RunResult r =
        run_program({build_dir() + "/tests/" + program.name, "--gtest_filter=" + filter},
                    {std::string("PATH=") + kStandardPath, "TMPDIR=" + tmpdir, "LANG=C.UTF-8",
                     run_tmp_dir_variable()},
                    options);
    EXPECT_EQ(r.status, 0) << shown(r.out) << shown(r.err);
    // Each of them ran and passed: none skipped, none missing from the program.
    std::size_t passed = 0;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("[       OK ] ")) ++passed;
      EXPECT_FALSE(line.starts_with("[  SKIPPED ] ")) << shown(r.out);
    }
    EXPECT_EQ(passed, program.tests.size()) << shown(r.out);
  }
  for (const auto& entry : fs::directory_iterator(root_ / "real/t"))
    ADD_FAILURE() << "left in TMPDIR: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, TestsInASpelledTmpdir,
                         ::testing::Values(TmpdirCase{"TrailingSlash", "real/t/"},
                                           TmpdirCase{"Link", "lt"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
