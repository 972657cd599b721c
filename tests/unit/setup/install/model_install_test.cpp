/*
 * Exercises the model installer: the progress arithmetic, the shapes of the temporary names it
 * owns, the event lines it emits, and install itself against a temporary data directory. Each
 * install test builds a one-file catalog entry with one_file_model, writes a matching source file,
 * points AppPaths::data_dir at the temporary directory, and reads back what install leaves under
 * data/models and data/downloads. The backup cases first install once to obtain a verified tree.
 * They then stage old copies beside it and install again from a missing source, so only the
 * clean-up can change the model directory. Standard error is captured around installs so human
 * progress lines stay out of the test output.
 */
#include "setup/install/model_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "support/harness.hpp"
#include "support/library_substitute.hpp"
#include "support/fifo.hpp"

namespace kestrune::setup::model {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each row is current, total and expected percent. The expected values fit current times 100, held
// at UINT64_MAX rather than wrapping, divided by total with a zero total counted as one. So 5 of 0
// gives 500, 1 of 3 truncates to 33, and UINT64_MAX of UINT64_MAX gives 1 because the product
// stops at UINT64_MAX.
TEST(ProgressPercentTest, SaturatesAndNeverDividesByZero) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cases = {
      {0, 100, 0},
      {1048576, 2621440, 40},
      {2621440, 2621440, 100},
      {5, 0, 500},
      {1, 3, 33},
      {UINT64_MAX, UINT64_MAX, 1},
      {UINT64_MAX / 50, UINT64_MAX / 100, 100},
  };
  // Streaming the operands makes a failing row name itself.
  for (const auto& [current, total, percent] : cases)
    EXPECT_EQ(progress_percent(current, total), percent) << current << "/" << total;
}

// A part name is a dot, a non-empty file name, ".part-" and at least one digit, with nothing after
// the digits. Staging and backup names are a dot, exactly the given model id, then ".install-" or
// ".old-" and digits. "..part-123" fails because the name between the dot and the suffix is empty,
// and ".tinier" fails because the id must match exactly.
TEST(TemporaryNamesTest, MatchOnlyOurOwnShapes) {
  EXPECT_TRUE(is_part_name(".model.bin.part-123"));
  EXPECT_TRUE(is_part_name(".a.part-1"));
  EXPECT_FALSE(is_part_name(".model.bin.part-"));
  EXPECT_FALSE(is_part_name(".model.bin.part-12a"));
  EXPECT_FALSE(is_part_name("model.bin.part-123"));
  EXPECT_FALSE(is_part_name("..part-123"));
  EXPECT_TRUE(is_staging_name(".tiny.install-42", "tiny"));
  EXPECT_FALSE(is_staging_name(".tiny.install-", "tiny"));
  EXPECT_FALSE(is_staging_name(".tiny.install-4x", "tiny"));
  EXPECT_FALSE(is_staging_name(".tiny.old-42", "tiny"));
  EXPECT_FALSE(is_staging_name(".tinier.install-42", "tiny"));
  EXPECT_TRUE(is_backup_name(".tiny.old-42", "tiny"));
  EXPECT_FALSE(is_backup_name(".tiny.old-", "tiny"));
  EXPECT_FALSE(is_backup_name(".tiny.old-4x", "tiny"));
  EXPECT_FALSE(is_backup_name(".tiny.install-42", "tiny"));
  EXPECT_FALSE(is_backup_name(".tinier.old-42", "tiny"));
}

// Builds a downloadable catalog entry with id "tiny" holding one file at the nested path
// sub/model.bin, pinned to the size and SHA-256 of bytes, so a source file with exactly those
// bytes verifies. The URL is under the reserved .invalid domain, which cannot resolve.
catalog::ModelSpec one_file_model(const std::string& bytes) {
  catalog::ModelSpec m;
  m.id = "tiny";
  m.name = "tiny";
  m.license = "Test-1.0";
  m.license_file = "MODEL-LICENSE";
  m.downloadable = true;
  m.files = {{"sub/model.bin", "https://hub.invalid/model.bin", bytes.size(),
              sha256::hex_digest(bytes).value()}};
  return m;
}

TEST(EmitTest, JsonLinesKeepTheirFieldOrderAndHumanLinesGoToStandardError) {
  const catalog::ModelSpec m = one_file_model("x");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(emit(ProgressFormat::Json, "cached", m, "a.bin", 7u, 7u).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Json, "installed", m).has_value());
  // The human progress line begins with a carriage return and pads the percent to three columns,
  // so successive updates rewrite one terminal line.
  ASSERT_TRUE(emit(ProgressFormat::Human, "download-progress", m, "a.bin", 5u, 10u).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Human, "downloaded", m, "a.bin", 10u, 10u).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Human, "installed", m).has_value());
  // JSON events go to standard output as one object per line, with keys in the order event, model,
  // file, current, total; an event given no file carries only event and model.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"event\":\"cached\",\"model\":\"tiny\",\"file\":\"a.bin\",\"current\":7,"
            "\"total\":7}\n{\"event\":\"installed\",\"model\":\"tiny\"}\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\rDownloading a.bin:  50%\ndownloaded: tiny (a.bin)\ninstalled: tiny\n");
}

TEST(InstallTest, LeftoversOfAKilledInstallerAreRemovedUnderTheLock) {
  TempDir dir;
  const std::string bytes = "model bytes";
  const catalog::ModelSpec m = one_file_model(bytes);
  testing::write_file(dir / "source.bin", bytes);
  const fs::path models = fs::path(dir / "data/models");
  const fs::path cache = fs::path(dir / "data/downloads/tiny");
  // Leftovers of this model in the exact shape, with only digits after the suffix, must go; the
  // "12a" and "5x" variants and the directories of another model must stay. Each name ends in a
  // file so that writing it creates the directories above it.
  for (const char* name : {".tiny.install-123/sub/x", ".tiny.install-12a/x", ".tiny.old-5/x",
                           ".tiny.old-5x/x", ".other.install-7/x", ".other.old-7/x"})
    testing::write_file((models / name).string(), "x");
  // In the model's download cache only a part name of the right shape is removed, even one inside
  // a subdirectory; a part name without digits and a finished file are left.
  for (const char* name : {"sub/.model.bin.part-77", ".model.bin.part-", "model.bin"})
    testing::write_file((cache / name).string(), "x");
  paths::AppPaths paths;
  paths.data_dir = dir / "data";

  ::testing::internal::CaptureStderr();
  // A source path is given, so the file comes from it and is verified rather than downloaded.
  Result<fs::path> installed =
      install(paths, m, fs::path(dir / "source.bin"), ProgressFormat::Human, std::nullopt);
  ::testing::internal::GetCapturedStderr();
  // render() is only evaluated when the assertion fails, that is when installed holds an error.
  ASSERT_TRUE(installed.has_value()) << installed.error().render();
  EXPECT_FALSE(fs::exists(models / ".tiny.install-123"));
  EXPECT_FALSE(fs::exists(models / ".tiny.old-5"));
  EXPECT_FALSE(fs::exists(cache / "sub/.model.bin.part-77"));
  for (const char* kept : {".tiny.install-12a", ".tiny.old-5x", ".other.install-7", ".other.old-7"})
    EXPECT_TRUE(fs::exists(models / kept)) << kept;
  EXPECT_TRUE(fs::exists(cache / ".model.bin.part-"));
  EXPECT_TRUE(fs::exists(cache / "model.bin"));
  // The returned path is the model directory, with the file's nested catalog path recreated inside
  // it.
  EXPECT_EQ(testing::read_file((*installed / "sub/model.bin").string()), bytes);
}

// A reinstall killed between its two renames leaves the model's previous directories beside (or
// instead of) the installed one. The next installer of the model settles them under its lock.
struct BackupCase {
  // Becomes the test name through the generator passed to INSTANTIATE_TEST_SUITE_P, and is what
  // PrintTo shows when gtest prints the parameter.
  std::string name;
  friend void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }
  bool installed;                   // the model directory itself is there
  std::vector<std::string> copies;  // oldest first: "verified", "junk-<text>" or "link"
  std::string expected;             // what the model directory holds afterwards
};

class BackupSettling : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupSettling, RestoresOneCopyWhenTheModelIsMissingAndRemovesTheRest) {
  const BackupCase& c = GetParam();
  TempDir dir;
  const std::string bytes = "model bytes";
  const catalog::ModelSpec m = one_file_model(bytes);
  paths::AppPaths paths;
  paths.data_dir = dir / "data";
  const fs::path models = fs::path(dir / "data/models");
  const fs::path target = models / "tiny";
  testing::write_file(dir / "source.bin", bytes);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(install(paths, m, fs::path(dir / "source.bin"), ProgressFormat::Human, std::nullopt));
  ::testing::internal::GetCapturedStderr();
  const fs::path verified_copy = dir / "verified";
  // Moving the verified tree out of data/models leaves the model missing, while keeping good bytes
  // to copy from and for links to point at.
  fs::rename(target, verified_copy);
  if (c.installed) fs::copy(verified_copy, target, fs::copy_options::recursive);

  // Each copy is a second newer than the one before; the link is the newest of all.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<fs::path> made;
  for (size_t i = 0; i < c.copies.size(); ++i) {
    // Names from .tiny.old-100 upward keep every copy in this model's backup shape, in the order
    // given.
    const fs::path copy = models / (".tiny.old-" + std::to_string(100 + i));
    const std::string& kind = c.copies[i];
    if (kind == "verified") {
      fs::copy(verified_copy, copy, fs::copy_options::recursive);
    } else if (kind == "link") {
      // The link gets no explicit time, because last_write_time on it would change the directory
      // it points to; left alone, the link itself is about an hour newer than every directory.
      fs::create_directory_symlink(verified_copy, copy);
      made.push_back(copy);
      continue;
    } else {
      // A junk copy holds its own text as sub/model.bin, which is not the pinned bytes, so it
      // never verifies.
      testing::write_file((copy / "sub/model.bin").string(), kind);
    }
    // base lies an hour back, so copy i is one second newer than copy i-1 and every directory is
    // older than the link.
    fs::last_write_time(copy, base + std::chrono::seconds(i));
    made.push_back(copy);
  }

  // From a source that is missing nothing is installed afresh, so the model directory shows
  // what the clean-up put there.
  const fs::path missing = dir / "missing.bin";
  ::testing::internal::CaptureStderr();
  // The source does not exist, so install can only succeed by finding a verified model once the
  // backups are settled; otherwise it reports the missing source.
  Result<fs::path> r = install(paths, m, missing, ProgressFormat::Human, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (c.expected == "verified") {
    ASSERT_TRUE(r.has_value()) << r.error().render();
    // Standard error holds only this line, so settling the backups emits no human event of its
    // own.
    EXPECT_EQ(err, "already-installed: tiny\n");
    EXPECT_EQ(testing::read_file((target / "sub/model.bin").string()), bytes);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().render(),
        "prepare verified model installation: model source does not exist: " + missing.string());
    // An empty expectation means no directory was restored; symlink_status makes even a dangling
    // link at the target count as present.
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    } else {
      // The restored directory is a real one, not the link renamed into place.
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(testing::read_file((target / "sub/model.bin").string()), c.expected);
    }
  }
  // Every staged copy, link included, is gone after settling, whichever one was restored.
  for (const fs::path& copy : made) EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << copy;
  // A link was taken away as a link: what it pointed to is still whole.
  EXPECT_EQ(testing::read_file((verified_copy / "sub/model.bin").string()), bytes);
}

// Copies are listed oldest first. In the second case the newest directory wins although the link
// is newer still, and in the last a lone link restores nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupSettling,
    ::testing::Values(
        BackupCase{"MissingRestoresTheCopyThatVerifiesOverANewerOne",
                   false,
                   {"verified", "junk-newer", "link"},
                   "verified"},
        BackupCase{"MissingWithoutAVerifyingCopyRestoresTheNewestDirectory",
                   false,
                   {"junk-a", "junk-b", "junk-newest", "link"},
                   "junk-newest"},
        BackupCase{"PresentRemovesEveryCopy", true, {"verified", "junk-x", "link"}, "verified"},
        BackupCase{"MissingWithOnlyALinkRestoresNothing", false, {"link"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(CopyVerifiedTest, AFailedCheckLeavesNoDestinationAndNoTemporaryFile) {
  TempDir dir;
  testing::write_file(dir / "source", "abc");
  // The size matches the three bytes of "abc", but the digest is not that of "abc", so only the
  // checksum check fails.
  catalog::ModelFile pin{"x", "", 3, std::string(64, '0')};
  Result<void> r = copy_verified(dir / "source", dir / "out/dest", pin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render().rfind("model asset checksum mismatch: ", 0), 0u);
  // out exists, because is_empty would throw otherwise, but it is empty: the failed copy left
  // neither dest nor a temporary file beside it.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  pin.sha256 = sha256::hex_digest("abc").value();
  ASSERT_TRUE(copy_verified(dir / "source", dir / "out/dest", pin).has_value());
  EXPECT_EQ(testing::read_file(dir / "out/dest"), "abc");
  // After success out holds exactly one entry, so no temporary file remains beside dest.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

// An installation that cannot begin its work, because the extra authorities are a FIFO nobody
// writes or because libcrypto cannot set up SHA-256, fails with that reason and leaves no staging
// directory, no partial download and no model behind.
TEST(InstallTest, AnInstallThatCannotBeginLeavesNothingBehind) {
  TempDir dir;
  const std::string bytes = "model bytes";
  const catalog::ModelSpec m = one_file_model(bytes);
  testing::write_file(dir / "source.bin", bytes);
  paths::AppPaths paths;
  paths.data_dir = dir / "data";
  const fs::path models = fs::path(dir / "data/models");
  // What stands in the models directory besides the locks, and the files under the downloads.
  const auto leftovers = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != ".locks") names.push_back(it->path().string());
    for (fs::recursive_directory_iterator it(dir / "data/downloads", ec), end; !ec && it != end;
         it.increment(ec))
      if (!it->is_directory()) names.push_back(it->path().string());
    return names;
  };

  {
    testing::UnwrittenFifo fifo(dir / "ca.fifo");
    ::setenv("KESTRUNE_EXTRA_CA_FILE", fifo.path().c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Without a source, install has to download, and that fails on the extra CA file first. The
    // variable is unset right after so it cannot reach later tests.
    Result<fs::path> r = install(paths, m, std::nullopt, ProgressFormat::Human, std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(),
              "prepare verified model installation: download sub/model.bin from "
              "https://hub.invalid/model.bin: read extra CA file " +
                  fifo.path() + ": not a regular file");
    // The list holds full paths, so any leftover names itself in a failure.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  {
    // While this object lives, loading libcrypto.so.3 yields the test library built under
    // fakes_build_dir, whose digest set-up fails, so even copying from a good source cannot start
    // hashing.
    testing::LibrarySubstitute stand_in(
        "libcrypto.so.3", testing::fakes_build_dir() + "/loaded_libs/libkestrune-fake-crypto.so");
    ::testing::internal::CaptureStderr();
    Result<fs::path> r =
        install(paths, m, fs::path(dir / "source.bin"), ProgressFormat::Human, std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(),
              "prepare verified model installation: cannot set up SHA-256: EVP_DigestInit_ex "
              "failed");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrune::setup::model
