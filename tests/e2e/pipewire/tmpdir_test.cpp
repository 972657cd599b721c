// The pipewire tests themselves, run again with a TMPDIR of their own: one holding a space, and
// one longer than a Unix socket's path may be, both run them all, and pass. Their sockets lie in
// short directories under /tmp; their other files in TMPDIR, which they leave empty.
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
  std::string tmpdir;  // below a directory of the test's own
  std::size_t bytes;   // the TMPDIR's length, made up with "l" at its end; 0: as it is
};
void PrintTo(const TmpdirCase& c, std::ostream* os) { *os << c.name; }

class PipeWireTestsInATmpdir : public ::testing::TestWithParam<TmpdirCase> {};

TEST_P(PipeWireTestsInATmpdir, RunAndPass) {
  const TmpdirCase& c = GetParam();
  if (auto why = pipewire_session_unavailable()) GTEST_SKIP() << *why;
  TempDir root;
  std::string tmpdir = root / c.tmpdir;
  if (tmpdir.size() < c.bytes) tmpdir += std::string(c.bytes - tmpdir.size(), 'l');
  fs::create_directories(tmpdir);
  RunOptions options;
  options.timeout_seconds = 240;
  const RunResult r =
      run_program({fs::read_symlink("/proc/self/exe"), "--gtest_filter=-*PipeWireTestsInATmpdir*"},
                  {std::string("PATH=") + kStandardPath, "TMPDIR=" + tmpdir, "LANG=C.UTF-8",
                   run_tmp_dir_variable()},
                  options);
  EXPECT_EQ(r.status, 0) << shown(r.out) << shown(r.err);

  // Every test ran: none skipped.
  int passed = 0;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("[       OK ] ")) ++passed;
    EXPECT_FALSE(line.starts_with("[  SKIPPED ] ")) << shown(r.out);
  }
  EXPECT_GT(passed, 0) << shown(r.out);
  // What the tests made in their TMPDIR, they removed.
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeWireTestsInATmpdir,
                         ::testing::Values(TmpdirCase{"WithASpace", "a b", 0},
                                           TmpdirCase{"LongWithASpace", "a b/", 120}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
