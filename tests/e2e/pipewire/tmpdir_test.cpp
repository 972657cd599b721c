// The pipewire tests themselves, run again with a TMPDIR of their own: one holding a space passes
// them all, and one too long for the session's sockets makes them skip and say why, never fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/harness.hpp"
#include "support/pipewire_session.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// The inner run's output, to show with a failure. Its result lines are changed a little: ctest
// takes a "SKIPPED" result marker anywhere in a test's output for the test's own.
std::string shown(std::string out) {
  for (std::size_t at = 0; (at = out.find("[  SKIPPED ]", at)) != std::string::npos;)
    out.replace(at, 12, "[  skipped ]");
  return out;
}

struct TmpdirCase {
  std::string name;
  std::string tmpdir;  // below a directory of the test's own; short, as sockets lie below it
  bool sessions_run;   // whether the tests that start a session run, or skip
};
void PrintTo(const TmpdirCase& c, std::ostream* os) { *os << c.name; }

class PipeWireTestsInATmpdir : public ::testing::TestWithParam<TmpdirCase> {};

TEST_P(PipeWireTestsInATmpdir, PassOrSkipForASocketPathTooLong) {
  const TmpdirCase& c = GetParam();
  TempDir root;
  const std::string tmpdir = root / c.tmpdir;
  fs::create_directories(tmpdir);
  // The longest session directory of the tests, in the TMPDIR given to them.
  if (c.sessions_run) {
    if (auto why = pipewire_session_unavailable(tmpdir + "/kestrune-test-XXXXXX/run dir"))
      GTEST_SKIP() << *why;
  }
  RunOptions options;
  options.timeout_seconds = 240;
  const RunResult r = run_program(
      {fs::read_symlink("/proc/self/exe"), "--gtest_filter=-*PipeWireTestsInATmpdir*"},
      {std::string("PATH=") + kStandardPath, "TMPDIR=" + tmpdir, "LANG=C.UTF-8"}, options);
  EXPECT_EQ(r.status, 0) << shown(r.out) << shown(r.err);

  // Each test's lines, from its RUN line to its result.
  int passed = 0, skipped = 0;
  std::string lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("[ RUN      ] ")) {
      lines.clear();
    } else if (line.starts_with("[       OK ] ")) {
      ++passed;
    } else if (line.starts_with("[  SKIPPED ] ") && line.ends_with(")")) {
      ++skipped;
      EXPECT_NE(lines.find(" is too long: "), std::string::npos) << shown(line + "\n" + lines);
    } else {
      lines += line + "\n";
    }
  }
  if (c.sessions_run) {
    EXPECT_GT(passed, 0) << shown(r.out);
  } else {
    EXPECT_GT(skipped, 0) << shown(r.out);
  }
  // What the tests made in their TMPDIR, they removed.
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeWireTestsInATmpdir,
                         ::testing::Values(TmpdirCase{"WithASpace", "a b", true},
                                           TmpdirCase{"TooLongForASocket", std::string(80, 'l'),
                                                      false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
