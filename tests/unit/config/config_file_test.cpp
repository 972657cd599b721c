// One command reads its configuration file once: what the first read found is what every later
// read gets, until the command itself saves or restores the file.
#include "config/config_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

// A command that starts itself again hands what it read to the new image, which then reads the
// path no more; the variable and the descriptor go once taken.
TEST_F(ReadOnceTest, WhatWasReadIsHandedToTheNextImage) {
  write_device(path, "first");
  std::string handed;
  {
    const ReadOnce once(path);
    EXPECT_EQ(loaded_device(path), "first");
    Result<std::optional<std::string>> value = hand_over_config_file(path);
    ASSERT_TRUE(value) << value.error().render();
    ASSERT_TRUE(*value);
    handed = **value;
  }
  write_device(path, "second");
  ::setenv(std::string(kConfigHandoffVar).c_str(), handed.c_str(), 1);
  ReadOnce again(path);
  ASSERT_TRUE(take_over_config_file(again));
  EXPECT_EQ(std::getenv(std::string(kConfigHandoffVar).c_str()), nullptr);
  EXPECT_EQ(::fcntl(std::stoi(handed), F_GETFD), -1) << "the descriptor is still open";
  EXPECT_EQ(loaded_device(path), "first");
}

// Nothing read, nothing handed over; and a value that names anything but a handed-over memory
// file (standard input here) is dropped, and the path read as usual.
TEST_F(ReadOnceTest, OnlyAHandedOverFileIsTakenOver) {
  write_device(path, "mine");
  {
    const ReadOnce once(path);
    Result<std::optional<std::string>> value = hand_over_config_file(path);
    ASSERT_TRUE(value);
    EXPECT_FALSE(*value);
  }
  for (const char* value : {"0", "x", "-1", "99999"}) {
    ::setenv(std::string(kConfigHandoffVar).c_str(), value, 1);
    ReadOnce once(path);
    ASSERT_TRUE(take_over_config_file(once)) << value;
    EXPECT_EQ(std::getenv(std::string(kConfigHandoffVar).c_str()), nullptr) << value;
    EXPECT_EQ(loaded_device(path), "mine") << value;
  }
  EXPECT_NE(::fcntl(0, F_GETFD), -1) << "standard input was closed";
}

}  // namespace
}  // namespace kestrune::config
