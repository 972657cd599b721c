#include "setup/install/model_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "support/harness.hpp"

namespace kestrune::setup::model {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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
  for (const auto& [current, total, percent] : cases)
    EXPECT_EQ(progress_percent(current, total), percent) << current << "/" << total;
}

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
}

catalog::ModelSpec one_file_model(const std::string& bytes) {
  catalog::ModelSpec m;
  m.id = "tiny";
  m.name = "tiny";
  m.license = "Test-1.0";
  m.license_file = "MODEL-LICENSE";
  m.downloadable = true;
  m.files = {
      {"sub/model.bin", "https://hub.invalid/model.bin", bytes.size(), sha256::hex_digest(bytes).value()}};
  return m;
}

TEST(EmitTest, JsonLinesKeepTheirFieldOrderAndHumanLinesGoToStandardError) {
  const catalog::ModelSpec m = one_file_model("x");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(emit(ProgressFormat::Json, "cached", m, "a.bin", 7u, 7u).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Json, "installed", m).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Human, "download-progress", m, "a.bin", 5u, 10u).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Human, "downloaded", m, "a.bin", 10u, 10u).has_value());
  ASSERT_TRUE(emit(ProgressFormat::Human, "installed", m).has_value());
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
  for (const char* name :
       {".tiny.install-123/sub/x", ".tiny.install-12a/x", ".tiny.old-5/x", ".other.install-7/x"})
    testing::write_file((models / name).string(), "x");
  for (const char* name : {"sub/.model.bin.part-77", ".model.bin.part-", "model.bin"})
    testing::write_file((cache / name).string(), "x");
  paths::AppPaths paths;
  paths.data_dir = dir / "data";

  ::testing::internal::CaptureStderr();
  Result<fs::path> installed =
      install(paths, m, fs::path(dir / "source.bin"), ProgressFormat::Human, std::nullopt);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(installed.has_value()) << installed.error().render();
  EXPECT_FALSE(fs::exists(models / ".tiny.install-123"));
  EXPECT_FALSE(fs::exists(cache / "sub/.model.bin.part-77"));
  for (const char* kept : {".tiny.install-12a", ".tiny.old-5", ".other.install-7"})
    EXPECT_TRUE(fs::exists(models / kept)) << kept;
  EXPECT_TRUE(fs::exists(cache / ".model.bin.part-"));
  EXPECT_TRUE(fs::exists(cache / "model.bin"));
  EXPECT_EQ(testing::read_file((*installed / "sub/model.bin").string()), bytes);
}

TEST(CopyVerifiedTest, AFailedCheckLeavesNoDestinationAndNoTemporaryFile) {
  TempDir dir;
  testing::write_file(dir / "source", "abc");
  catalog::ModelFile pin{"x", "", 3, std::string(64, '0')};
  Result<void> r = copy_verified(dir / "source", dir / "out/dest", pin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render().rfind("model asset checksum mismatch: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  pin.sha256 = sha256::hex_digest("abc").value();
  ASSERT_TRUE(copy_verified(dir / "source", dir / "out/dest", pin).has_value());
  EXPECT_EQ(testing::read_file(dir / "out/dest"), "abc");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kestrune::setup::model
