/*
 * Checks the install guard's rules around a model installation: which profile IDs acquire accepts,
 * and how preflight weighs required bytes plus a 16 MiB reserve against free space on one or two
 * filesystems. It also covers per-model locking under models/.locks and removal of the staging
 * directory on release. Other tests cover how SIGINT and SIGTERM become cancellation while a guard
 * or an InterruptScope is alive. Signal tests run in death-test children, where each distinct
 * _Exit code names the check that failed, and dying by the expected signal shows signals terminate
 * again once nothing holds them. copy is checked for whole copies, refusal of existing destination
 * names and non-regular sources, and stopping when cancelled.
 */
#include "setup/install/install_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/harness.hpp"
#include "support/fifo.hpp"

namespace kestrune::setup::install_guard {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Units for the preflight cases; the error texts print the resulting byte counts in full.
constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t MiB = 1024ull * 1024;

// An ID and whether valid_model_id and acquire should accept it.
struct IdCase {
  const char* id;
  bool valid;
};

class ModelIdTest : public ::testing::TestWithParam<IdCase> {};

// An invalid ID is refused by acquire before it creates the models directory under the root.
TEST_P(ModelIdTest, FollowsTheIdRule) {
  TempDir dir;
  EXPECT_EQ(valid_model_id(GetParam().id), GetParam().valid);
  Result<InstallGuard> guard = InstallGuard::acquire(dir.path(), GetParam().id);
  if (GetParam().valid) {
    EXPECT_TRUE(guard.has_value());
  } else {
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().render(), "invalid model profile ID");
    EXPECT_FALSE(fs::exists(dir / "models"));
  }
}

// ".", ".." and "a/b" are refused while "..." is accepted, so the cases reject the two dot names
// and the separator rather than dots as such; a space and a non-ASCII letter are refused too.
INSTANTIATE_TEST_SUITE_P(Ids, ModelIdTest,
                         ::testing::Values(IdCase{"", false}, IdCase{".", false},
                                           IdCase{"..", false}, IdCase{"a/b", false},
                                           IdCase{"a b", false}, IdCase{"ü", false},
                                           IdCase{"kokoro-82m-gguf", true}, IdCase{"x_1.2-b", true},
                                           IdCase{"...", true}));

// One preflight scenario: whether both directories share a device, the install's total and
// download sizes, the free bytes for each directory, and the expected error.
struct SpaceCase {
  const char* name;
  bool same_device;
  std::uint64_t total;
  std::uint64_t download;
  std::uint64_t models_free;
  std::uint64_t downloads_free;
  const char* error;  // "" for success; "{models}" and "{downloads}" stand for the directories
};

class PreflightTest : public ::testing::TestWithParam<SpaceCase> {};

// The probes give models device 1 and downloads device 2 unless same_device, and report free space
// per directory, so each case controls exactly what preflight sees.
TEST_P(PreflightTest, NeedsTheBytesToPlacePlusTheReserve) {
  const SpaceCase& c = GetParam();
  TempDir dir;
  const fs::path models = dir / "models";
  const fs::path downloads = dir / "downloads/tiny";
  fs::create_directories(models);
  SpaceProbes probes;
  probes.device = [&](const fs::path& p) -> Result<dev_t> {
    return c.same_device || p == models ? dev_t{1} : dev_t{2};
  };
  probes.available = [&](const fs::path& p) -> Result<std::uint64_t> {
    return p == models ? c.models_free : c.downloads_free;
  };
  Result<void> r = preflight(models, downloads, c.total, c.download, probes);
  // preflight creates the downloads directory even when it then reports a shortage or an overflow.
  EXPECT_TRUE(fs::is_directory(downloads));
  std::string expected = c.error;
  // Replaces the placeholders with the real paths, since the message names the directory that
  // lacks space.
  for (const auto& [mark, path] :
       {std::pair{"{models}", models}, std::pair{"{downloads}", downloads}}) {
    if (size_t at = expected.find(mark); at != std::string::npos)
      expected.replace(at, std::string(mark).size(), path.string());
  }
  if (expected.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().render();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), expected);
  }
}

// Worked numbers: on one filesystem the need is 10 GiB + 4 GiB + 16 MiB = 15049162752 bytes, and
// one byte less fails. Split across filesystems, models needs total + reserve = 10754195456 and
// downloads needs download + reserve = 4311744512. With nothing to download, 0 free bytes on the
// downloads side still passes. UINT64_MAX - 5 + 6 and UINT64_MAX - 1 MiB + 16 MiB both wrap, and
// preflight reports the overflow instead.
INSTANTIATE_TEST_SUITE_P(
    Space, PreflightTest,
    ::testing::Values(
        SpaceCase{"same_fs_exact", true, 10 * GiB, 4 * GiB, 14 * GiB + 16 * MiB, 0, ""},
        SpaceCase{"same_fs_one_short", true, 10 * GiB, 4 * GiB, 14 * GiB + 16 * MiB - 1, 0,
                  "insufficient disk space at {models}: need 15049162752 additional bytes "
                  "(including 16 MiB metadata reserve), have 15049162751; active model retained"},
        SpaceCase{"split_exact", false, 10 * GiB, 4 * GiB, 10 * GiB + 16 * MiB, 4 * GiB + 16 * MiB,
                  ""},
        SpaceCase{"split_models_short", false, 10 * GiB, 4 * GiB, 10 * GiB + 16 * MiB - 1,
                  100 * GiB,
                  "insufficient disk space at {models}: need 10754195456 additional bytes "
                  "(including 16 MiB metadata reserve), have 10754195455; active model retained"},
        SpaceCase{"split_downloads_short", false, 10 * GiB, 4 * GiB, 100 * GiB,
                  4 * GiB + 16 * MiB - 1,
                  "insufficient disk space at {downloads}: need 4311744512 additional bytes "
                  "(including 16 MiB metadata reserve), have 4311744511; active model retained"},
        SpaceCase{"split_nothing_to_download", false, 10 * GiB, 0, 10 * GiB + 16 * MiB, 0, ""},
        SpaceCase{"sum_overflows", true, UINT64_MAX - 5, 6, UINT64_MAX, 0,
                  "installation size overflow"},
        SpaceCase{"reserve_overflows", false, UINT64_MAX - MiB, 0, UINT64_MAX, 0,
                  "installation size overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second acquire for the same model fails at once with EAGAIN instead of waiting, while a
// different model ID takes its own lock.
TEST(InstallGuardTest, ASecondGuardForTheSameModelIsBusy) {
  TempDir dir;
  Result<InstallGuard> first = InstallGuard::acquire(dir.path(), "tiny");
  ASSERT_TRUE(first.has_value());
  Result<InstallGuard> second = InstallGuard::acquire(dir.path(), "tiny");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().render(),
            "model installation is busy; retry after the other installer finishes: Resource "
            "temporarily unavailable (os error 11)");
  EXPECT_TRUE(InstallGuard::acquire(dir.path(), "other").has_value());
}

// Dropping the guard deletes the recorded staging tree with its contents; the lock file stays on
// disk but the lock is released, so a new acquire succeeds.
TEST(InstallGuardTest, ReleasingRemovesTheStagingDirectoryAndUnlocks) {
  TempDir dir;
  const fs::path staging = dir / "models/.tiny.install-1";
  {
    InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
    fs::create_directories(staging / "sub");
    testing::write_file((staging / "sub/file").string(), "x");
    guard.staging(staging);
  }
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(dir / "models/.locks/tiny.lock"));
  EXPECT_TRUE(InstallGuard::acquire(dir.path(), "tiny").has_value());
}

// While a guard lives, SIGINT and SIGTERM only set the cancel flag and check_cancelled reports
// kCancelled. Once the guard is gone the flag is no longer reported. A later SIGINT kills the
// child, which the death test expects.
TEST(InstallGuardTest, SignalsCancelWhileAGuardLivesAndTerminateAfterwards) {
  EXPECT_EXIT(
      {
        TempDir dir;
        {
          InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
          if (!check_cancelled()) std::_Exit(10);
          ::raise(SIGINT);
          ::raise(SIGTERM);
          ::raise(SIGINT);
          Result<void> cancelled = check_cancelled();
          if (cancelled || cancelled.error().render() != kCancelled) std::_Exit(11);
        }
        if (!check_cancelled()) std::_Exit(12);
        // A new guard starts with a clear flag.
        {
          InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
          if (!check_cancelled()) std::_Exit(13);
        }
        ::raise(SIGINT);
        std::_Exit(14);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// Inside an InterruptScope the first signal is stored and also cancels a live guard, and
// check_interrupted names it. A later SIGINT leaves SIGTERM recorded. end_if_interrupted then ends
// the process by the stored signal, printing nothing when the error given is the interruption
// itself.
TEST(InterruptScopeTest, RecordsTheFirstSignalCancelsGuardsAndEndsByIt) {
  EXPECT_EXIT(
      {
        TempDir dir;
        if (!check_interrupted() || interrupted()) std::_Exit(10);
        InterruptScope scope = *InterruptScope::enter();
        if (!check_interrupted() || scope.signal() != 0) std::_Exit(11);
        {
          InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
          ::raise(SIGTERM);
          Result<void> cancelled = check_cancelled();
          if (cancelled || cancelled.error().render() != kCancelled) std::_Exit(12);
        }
        Result<void> stopped = check_interrupted();
        if (stopped || stopped.error().render() != "setup interrupted by SIGTERM") std::_Exit(13);
        // A later signal is held and does not replace the first.
        ::raise(SIGINT);
        if (scope.signal() != SIGTERM || !interrupted()) std::_Exit(14);
        scope.end_if_interrupted(&stopped.error());
        std::_Exit(15);
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
}

// With nothing recorded end_if_interrupted returns; after SIGINT, an error carrying context is
// printed with the kestrune prefix before the process dies by SIGINT.
TEST(InterruptScopeTest, NamesAFailureThatSaysMoreThanTheInterruption) {
  EXPECT_EXIT(
      {
        InterruptScope scope = *InterruptScope::enter();
        scope.end_if_interrupted();  // nothing arrived: returns
        ::raise(SIGINT);
        const Error failed = Error(std::string(kCancelled)).context("prepare");
        scope.end_if_interrupted(&failed);
        std::_Exit(10);
      },
      ::testing::KilledBySignal(SIGINT),
      "^kestrune: prepare: model installation cancelled; active model was not replaced\n$");
}

// After the scope is left, signals are no longer held: check_interrupted is clean and SIGTERM
// kills the child.
TEST(InterruptScopeTest, WithoutAScopeTheSignalsTerminateAgain) {
  EXPECT_EXIT(
      {
        { InterruptScope scope = *InterruptScope::enter(); }
        if (!check_interrupted()) std::_Exit(10);
        ::raise(SIGTERM);
        std::_Exit(11);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// With the guard already cancelled, copy returns kCancelled and leaves an empty destination
// behind, and the 300000-byte source keeps its size.
TEST(InstallGuardTest, ACancelledCopyStopsAndLeavesTheSourceAlone) {
  EXPECT_EXIT(
      {
        TempDir dir;
        testing::write_file(dir / "source", std::string(300000, 'x'));
        InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
        ::raise(SIGTERM);
        Result<void> r = copy(dir / "source", dir / "copy");
        if (r || r.error().render() != kCancelled) std::_Exit(10);
        if (!fs::exists(dir / "copy") || fs::file_size(dir / "copy") != 0) std::_Exit(11);
        if (fs::file_size(dir / "source") != 300000) std::_Exit(12);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A 400000-byte copy must come through whole. A destination that is a dangling symlink fails with
// EEXIST and its target is never created, so copy does not write through an existing name. A
// missing source reports ENOENT.
TEST(CopyTest, CopiesEveryByteAndNeverWritesThroughAnExistingName) {
  TempDir dir;
  const std::string bytes(400000, 'k');
  testing::write_file(dir / "source", bytes);
  ASSERT_TRUE(copy(dir / "source", dir / "copy").has_value());
  EXPECT_EQ(testing::read_file(dir / "copy"), bytes);

  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  Result<void> r = copy(dir / "source", dir / "link");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  r = copy(dir / "missing", dir / "other");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "No such file or directory (os error 2)");
}

// The source may be a user's file: a link is followed, but a FIFO or a device is refused with
// the reader's message before the destination is made, never waited on or read without end.
TEST(CopyTest, TakesOnlyARegularFileAsItsSource) {
  TempDir dir;
  testing::write_file(dir / "source", "bytes");
  fs::create_symlink(dir / "source", dir / "link");
  ASSERT_TRUE(copy(dir / "link", dir / "copy").has_value());
  EXPECT_EQ(testing::read_file(dir / "copy"), "bytes");

  testing::UnwrittenFifo fifo(dir / "fifo");
  for (const std::string& source : {fifo.path(), std::string("/dev/null"), dir.path()}) {
    SCOPED_TRACE(source);
    Result<void> r = copy(source, dir / "refused");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), "not a regular file");
    EXPECT_FALSE(fs::exists(dir / "refused"));
  }
}

}  // namespace
}  // namespace kestrune::setup::install_guard
