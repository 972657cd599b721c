// `say` and `benchmark` on the Supertonic backend load OpenVINO in their own process, so they
// start themselves again with the loader path it needs. The second image works from the
// configuration the first one read: the runtime driver replaces the file between the two, and the
// second image neither reads the replacement nor refuses the loader path it was given. Where the
// configuration cannot be handed over, the second image reads a file again, and a FIFO fails
// before the second image starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "openvino_home.hpp"
#include "support/fifo.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

std::string driver() { return build_dir() + "/tests/drivers/kestrune-runtime-driver"; }

// What stands at the configuration path when the command starts.
enum class Standing { File, Link, Fifo };

const char* standing_name(Standing standing) {
  switch (standing) {
    case Standing::File:
      return "File";
    case Standing::Link:
      return "Link";
    case Standing::Fifo:
      return "Fifo";
  }
  return "";
}

void PrintTo(Standing standing, std::ostream* os) { *os << standing_name(standing); }

const std::vector<std::string> kSay{"say", "--no-play", "--out", "OUT", "Hello there."};
const std::vector<std::string> kBenchmark{
    "benchmark", "Hello there.", "--out-dir", "OUT", "--warmup", "0", "--iterations", "1"};

// A command of the program run through the runtime driver, which renames the replacement onto
// the configuration just before the command starts itself again: only the second image can read
// what the replacement says.
template <class Case>
class Reexecution : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    EXPECT_TRUE(wait_no_process_mentioning(home_.root())) << "a process of the test is left";
  }

  std::string replacement_path() const { return home_.root() + "/replacement.toml"; }
  std::string out() const { return home_.root() + "/out"; }

  // Puts `original` at the configuration path as `standing` says, and `replacement` beside it.
  void stand(Standing standing, const std::string& original, const std::string& replacement) {
    const std::string config = home_.config_file();
    write_file(replacement_path(), replacement);
    renamed_onto_ = config;
    ASSERT_EQ(::unlink(config.c_str()), 0);
    switch (standing) {
      case Standing::File:
        write_file(config, original);
        break;
      case Standing::Link:
        renamed_onto_ = home_.root() + "/dotfile.toml";
        write_file(renamed_onto_, original);
        ASSERT_EQ(::symlink(renamed_onto_.c_str(), config.c_str()), 0);
        break;
      case Standing::Fifo:
        ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
        writer_.emplace(config, original);
        break;
    }
  }

  RunResult run(const std::vector<std::string>& command, const RunOptions& options = {}) {
    std::vector<std::string> argv{driver(), "rename-before-reexec", replacement_path(),
                                  renamed_onto_};
    for (const std::string& arg : command) argv.push_back(arg == "OUT" ? out() : arg);
    RunResult r = run_program(argv, home_.envp(), options);
    writer_.reset();
    return r;
  }

  // Whether the first image got as far as starting the second: the replacement was renamed.
  void expect_started_again(const std::string& replacement) const {
    EXPECT_FALSE(exists(replacement_path())) << "the command did not start itself again";
    EXPECT_EQ(read_file(renamed_onto_), replacement);
  }

  // The command spoke: its report, and the sound where it was asked for.
  void expect_spoke(const RunResult& r, const std::vector<std::string>& command) const {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto report = nlohmann::json::parse(r.out);
    if (command.front() == "benchmark") {
      EXPECT_EQ(report["backend"]["kind"], "openvino") << r.out;
      EXPECT_TRUE(exists(out() + "/iteration-0001.wav")) << r.out;
    } else {
      EXPECT_EQ(report["sample_rate"], 8000) << r.out;
      EXPECT_TRUE(exists(out())) << r.out;
    }
  }

  OpenvinoHome home_;

 private:
  std::string renamed_onto_;  // the file the driver renames the replacement onto
  std::optional<FifoWriter> writer_;
};

struct ReplacedCase {
  const char* name;
  Standing standing;
  // The replacement, made from the configuration the command starts with.
  std::string (*replacement)(const std::string& original, const std::string& root);
  std::vector<std::string> command;  // "OUT" stands for a path in the home
  friend void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }
};

// Another directory of native libraries: read by the second image, it would ask for a loader path
// that image was not started with.
std::string other_library_dir(const std::string& original, const std::string& root) {
  fs::create_directories(root + "/other-libs");
  std::string changed = original;
  const std::string dir = fakes_build_dir() + "/audiocpp";
  changed.replace(changed.find(dir), dir.size(), root + "/other-libs");
  return changed;
}

// Not a configuration at all: read by the second image, it would fail to parse.
std::string not_a_configuration(const std::string&, const std::string&) {
  return "[backend\nkind = \n";
}

class ReexecutedCommand : public Reexecution<ReplacedCase> {};

TEST_P(ReexecutedCommand, WorksFromWhatTheFirstImageRead) {
  const ReplacedCase& c = GetParam();
  // The library directory the loader path is computed from, besides OpenVINO's own.
  std::string original = read_file(home_.config_file());
  original.insert(original.find("[backend]\n") + 10,
                  "library_dirs = [\"" + fakes_build_dir() + "/audiocpp\"]\n");
  const std::string replacement = c.replacement(original, home_.root());
  ASSERT_NO_FATAL_FAILURE(stand(c.standing, original, replacement));

  const RunResult r = run(c.command);

  expect_started_again(replacement);
  expect_spoke(r, c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReexecutedCommand,
    ::testing::Values(
        ReplacedCase{"FileWithOtherLibraryDirs", Standing::File, other_library_dir, kSay},
        ReplacedCase{"LinkTargetWithOtherLibraryDirs", Standing::Link, other_library_dir, kSay},
        ReplacedCase{"FifoReplacedByOtherLibraryDirs", Standing::Fifo, other_library_dir, kSay},
        ReplacedCase{"FileByNoConfiguration", Standing::File, not_a_configuration, kSay},
        ReplacedCase{"LinkTargetByNoConfiguration", Standing::Link, not_a_configuration, kSay},
        ReplacedCase{"BenchmarkFileWithOtherLibraryDirs", Standing::File, other_library_dir,
                     kBenchmark}),
    [](const auto& info) { return std::string(info.param.name); });

// What keeps the first image from handing its configuration over, set up by the test's child
// before it runs the program.
struct Refusal {
  const char* name;
  RunOptions options;
  std::string error;  // the system's error as the program reports it
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// A sandbox's seccomp filter that does not allow memory files.
RunOptions memory_files_refused_with(int err) {
  RunOptions options;
  options.memfd_create_error = err;
  return options;
}

// Only 0-2 open at the start and a limit of one more: the memory file would take the last
// descriptor, and the second image's loader could not open its libraries.
RunOptions no_descriptor_to_spare() {
  RunOptions options;
  options.only_standard_streams = true;
  options.inherited.descriptor_limit = 4;
  return options;
}

const Refusal kRefusals[] = {
    {"MemoryFileRefused", memory_files_refused_with(EPERM), "Operation not permitted (os error 1)"},
    {"MemoryFileUnknown", memory_files_refused_with(ENOSYS),
     "Function not implemented (os error 38)"},
    {"NoDescriptorToSpare", no_descriptor_to_spare(), "Too many open files (os error 24)"},
};

struct Road {
  const char* name;
  std::vector<std::string> command;  // "OUT" stands for a path in the home
  friend void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }
};

const Road kRoads[] = {{"Say", kSay}, {"Benchmark", kBenchmark}};

using FallbackCase = std::tuple<Standing, Refusal, Road>;

std::string fallback_case_name(const ::testing::TestParamInfo<FallbackCase>& info) {
  return std::string(std::get<Road>(info.param).name) +
         standing_name(std::get<Standing>(info.param)) + std::get<Refusal>(info.param).name;
}

// A command whose first image cannot hand its configuration over; skipped where the refusal
// cannot be set up here.
class WithoutHandOver : public Reexecution<FallbackCase> {
 protected:
  void SetUp() override {
    if (std::get<Refusal>(GetParam()).options.memfd_create_error && !can_refuse_memfd_create())
      GTEST_SKIP() << "memfd_create cannot be refused here: no seccomp filter is known for this "
                      "architecture, or the kernel takes none";
  }
};

class NoHandOver : public WithoutHandOver {};

// A file gives the second image what it gave the first, short of a change in between, so the
// command goes on without the hand-over, as a start that needs none does: the second image reads
// the file afresh, and finds what was put there meanwhile (the same library directories, and a
// limit too low for the text). A FIFO cannot be read twice: the command fails, with the system's
// error, before it starts again (as it always has where the memory file is refused; with no
// descriptor to spare, the second image used to fail in its loader).
TEST_P(NoHandOver, AFileIsReadAgainAndAFifoFailsBeforeTheStart) {
  const auto& [standing, refusal, road] = GetParam();
  const std::string original = read_file(home_.config_file());
  const std::string replacement = original + "\n[daemon]\nmax_text_bytes = 3\n";
  ASSERT_NO_FATAL_FAILURE(stand(standing, original, replacement));

  const RunResult r = run(road.command, refusal.options);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(out()));
  if (standing == Standing::Fifo) {
    EXPECT_EQ(r.err,
              "kestrune: hand over config " + home_.config_file() + ": " + refusal.error + "\n");
    EXPECT_TRUE(exists(replacement_path())) << "the command started itself again";
    return;
  }
  expect_started_again(replacement);
  EXPECT_EQ(r.err, "kestrune: text exceeds 3 bytes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, NoHandOver,
    ::testing::Combine(::testing::Values(Standing::File, Standing::Link, Standing::Fifo),
                       ::testing::ValuesIn(kRefusals), ::testing::ValuesIn(kRoads)),
    fallback_case_name);

class SpeaksWithoutHandOver : public WithoutHandOver {};

// Without the hand-over, a command whose file did not change meanwhile speaks as a start that
// needs none does; with no descriptor to spare, the second image has the one the memory file
// would have taken.
TEST_P(SpeaksWithoutHandOver, FromTheFileReadAgain) {
  const auto& [standing, refusal, road] = GetParam();
  const std::string original = read_file(home_.config_file());
  ASSERT_NO_FATAL_FAILURE(stand(standing, original, original));

  const RunResult r = run(road.command, refusal.options);

  expect_started_again(original);
  expect_spoke(r, road.command);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SpeaksWithoutHandOver,
                         ::testing::Combine(::testing::Values(Standing::File, Standing::Link),
                                            ::testing::ValuesIn(kRefusals),
                                            ::testing::ValuesIn(kRoads)),
                         fallback_case_name);

}  // namespace
}  // namespace kestrune::testing
