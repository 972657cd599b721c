// One command reads its configuration file once: what the first read found is what every later
// read gets, until the command itself saves or restores the file.
#include "config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/fifo.hpp"
#include "support/harness.hpp"

namespace kestrune::config {
namespace {

using testing::FifoRescue;
using testing::FifoWriter;
using testing::TempDir;
using testing::write_file;

void write_device(const std::string& path, const std::string& device) {
  write_file(path, "[audio]\ndevice = \"" + device + "\"\n");
}

// The output device as Config::load finds it now.
std::string loaded_device(const std::string& path) {
  Result<Config> loaded = Config::load(path);
  return loaded ? loaded->audio.device : "error: " + loaded.error().render();
}

class ReadOnceTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "config.toml";
};

TEST_F(ReadOnceTest, AFifoIsReadOnceAndEveryLoadGetsItsContent) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ReadOnce once(path);
  {
    FifoWriter writer(path, "[audio]\ndevice = \"pipewire:piped\"\n");
    Result<Config> first = Config::load(path);
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->audio.device, "pipewire:piped");
  }
  // No writer comes a second time: a second read of the FIFO would wait for one (the rescue
  // frees it) or find its end at once.
  FifoRescue rescue(path, std::chrono::seconds(10));
  Result<Config> again = Config::load(path);
  EXPECT_FALSE(rescue.stop()) << "the FIFO was opened a second time";
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->audio.device, "pipewire:piped");
}

TEST_F(ReadOnceTest, ARegularFileChangedBehindTheCommandIsNotReadAgain) {
  write_device(path, "first");
  const ReadOnce once(path);
  EXPECT_EQ(loaded_device(path), "first");
  write_device(path, "second");
  EXPECT_EQ(loaded_device(path), "first");
  EXPECT_EQ(*read_config_file(path), "[audio]\ndevice = \"first\"\n");
  // Another path is read as it stands.
  write_device(dir / "other.toml", "other");
  EXPECT_EQ(loaded_device(dir / "other.toml"), "other");
}

TEST_F(ReadOnceTest, WithoutOneEveryReadLooksAgain) {
  write_device(path, "first");
  EXPECT_EQ(loaded_device(path), "first");
  write_device(path, "second");
  EXPECT_EQ(loaded_device(path), "second");
}

TEST_F(ReadOnceTest, ASaveOrRestoreOfTheCommandIsWhatLaterReadsGet) {
  const ReadOnce once(path);
  EXPECT_EQ(read_config_file(path).error().os_error(), ENOENT);
  EXPECT_EQ(*Config::load(path), Config{});
  // Created behind the command's back: still missing for it.
  write_device(path, "behind");
  EXPECT_EQ(*Config::load(path), Config{});

  Config saved;
  saved.audio.device = "saved";
  ASSERT_TRUE(saved.save(path));
  EXPECT_EQ(loaded_device(path), "saved");

  config_file_written(path, std::string("[audio]\ndevice = \"restored\"\n"));
  EXPECT_EQ(loaded_device(path), "restored");
  config_file_written(path, std::nullopt);
  EXPECT_EQ(read_config_file(path).error().os_error(), ENOENT);
  // Something whose bytes the command does not hold (a link put back) is read afresh.
  config_file_replaced(path);
  EXPECT_EQ(loaded_device(path), "saved");
}

TEST_F(ReadOnceTest, TheInnermostScopeOfTheThreadIsUsed) {
  write_device(path, "outer");
  const ReadOnce outer(path);
  EXPECT_EQ(loaded_device(path), "outer");
  write_device(path, "inner");
  {
    const ReadOnce inner(path);
    EXPECT_EQ(loaded_device(path), "inner");
  }
  EXPECT_EQ(loaded_device(path), "outer");
}

// A read that failed (here: not a regular file) is not kept; the next one looks again.
TEST_F(ReadOnceTest, OnlyWhatWasReadOrFoundMissingIsKept) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  const ReadOnce once(path);
  Result<Config> refused = Config::load(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "read config " + path + ": not a regular file");
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  write_device(path, "later");
  EXPECT_EQ(loaded_device(path), "later");
}

}  // namespace
}  // namespace kestrune::config
