// One command reads a FIFO given as its configuration once: what the first read found is what
// every later read gets, for as long as that FIFO stands at the path. Anything else at the path is
// read from disk every time, except within a step that holds its reads, and in an image started
// again with what the first one read.
#include "config/config_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// What stands at the path, made by the test (in `dir`).
struct AtPath {
  const char* name;
  void (*make)(const TempDir& dir, const std::string& path);
  bool made = true;  // false: nothing stands there, the first read gets the defaults
  friend void PrintTo(const AtPath& p, std::ostream* os) { *os << p.name; }
};

void regular_file(const TempDir&, const std::string& path) { write_device(path, "first"); }
void link_to_a_file(const TempDir& dir, const std::string& path) {
  write_device(dir / "dotfile.toml", "first");
  ASSERT_EQ(::symlink((dir / "dotfile.toml").c_str(), path.c_str()), 0);
}
void nothing(const TempDir&, const std::string&) {}

class ReadFromDisk : public ReadOnceTest, public ::testing::WithParamInterface<AtPath> {};

// Another command's change, saved while this one runs, is what the next read gets; so is one
// made after this command's own save.
TEST_P(ReadFromDisk, EveryReadSeesWhatStandsThereNow) {
  GetParam().make(dir, path);
  const ReadOnce once(path);
  EXPECT_EQ(loaded_device(path), GetParam().made ? "first" : Config{}.audio.device);
  write_device(path, "meanwhile");
  EXPECT_EQ(loaded_device(path), "meanwhile");
  EXPECT_EQ(*read_config_file(path), "[audio]\ndevice = \"meanwhile\"\n");

  Config saved;
  saved.audio.device = "saved";
  ASSERT_TRUE(saved.save(path));
  EXPECT_EQ(loaded_device(path), "saved");
  write_device(path, "after the save");
  EXPECT_EQ(loaded_device(path), "after the save");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(read_config_file(path).error().os_error(), ENOENT);
  // Nothing kept, nothing handed to a second start: it reads the path itself.
  Result<std::optional<std::string>> handed = hand_over_config_file(path);
  ASSERT_TRUE(handed) << handed.error().render();
  EXPECT_FALSE(*handed);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReadFromDisk,
                         ::testing::Values(AtPath{"RegularFile", regular_file},
                                           AtPath{"LinkToAFile", link_to_a_file},
                                           AtPath{"Nothing", nothing, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The command's own save puts a regular file in the FIFO's place: later reads go to disk. A FIFO
// made there afresh is another one, read anew.
TEST_F(ReadOnceTest, WhatStandsAtThePathIsLookedAtOnEachRead) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ReadOnce once(path);
  {
    FifoWriter writer(path, "[audio]\ndevice = \"pipewire:piped\"\n");
    EXPECT_EQ(loaded_device(path), "pipewire:piped");
  }
  Config saved;
  saved.audio.device = "saved";
  ASSERT_TRUE(saved.save(path));
  EXPECT_EQ(loaded_device(path), "saved");
  write_device(path, "meanwhile");
  EXPECT_EQ(loaded_device(path), "meanwhile");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  {
    FifoWriter writer(path, "[audio]\ndevice = \"pipewire:again\"\n");
    EXPECT_EQ(loaded_device(path), "pipewire:again");
  }
  FifoRescue rescue(path, std::chrono::seconds(10));
  EXPECT_EQ(loaded_device(path), "pipewire:again");
  EXPECT_FALSE(rescue.stop()) << "the FIFO was opened a second time";
}

TEST_F(ReadOnceTest, TheInnermostScopeOfTheThreadIsUsed) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ReadOnce outer(path);
  {
    FifoWriter writer(path, "[audio]\ndevice = \"outer\"\n");
    EXPECT_EQ(loaded_device(path), "outer");
  }
  {
    const ReadOnce inner(path);
    FifoWriter writer(path, "[audio]\ndevice = \"inner\"\n");
    EXPECT_EQ(loaded_device(path), "inner");
  }
  FifoRescue rescue(path, std::chrono::seconds(10));
  EXPECT_EQ(loaded_device(path), "outer");
  EXPECT_FALSE(rescue.stop()) << "the FIFO was opened a second time";
}

// A read that failed (here: not a regular file) is not kept; the next one looks again.
TEST_F(ReadOnceTest, ARefusedPathIsLookedAtAgain) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  const ReadOnce once(path);
  Result<Config> refused = Config::load(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "read config " + path + ": not a regular file");
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  write_device(path, "later");
  EXPECT_EQ(loaded_device(path), "later");
}

// A command that starts itself again hands what it read of a FIFO to the new image, which then
// opens the FIFO no more; the variable and the descriptor go once taken.
TEST_F(ReadOnceTest, WhatWasReadIsHandedToTheNextImage) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string handed;
  {
    const ReadOnce once(path);
    FifoWriter writer(path, "[audio]\ndevice = \"first\"\n");
    EXPECT_EQ(loaded_device(path), "first");
    Result<std::optional<std::string>> value = hand_over_config_file(path);
    ASSERT_TRUE(value) << value.error().render();
    ASSERT_TRUE(*value);
    handed = **value;
  }
  ::setenv(std::string(kConfigHandoffVar).c_str(), handed.c_str(), 1);
  ReadOnce again(path);
  ASSERT_TRUE(take_over_config_file(again));
  EXPECT_EQ(std::getenv(std::string(kConfigHandoffVar).c_str()), nullptr);
  EXPECT_EQ(::fcntl(std::stoi(handed), F_GETFD), -1) << "the descriptor is still open";
  FifoRescue rescue(path, std::chrono::seconds(10));
  EXPECT_EQ(loaded_device(path), "first");
  EXPECT_FALSE(rescue.stop()) << "the FIFO was opened again";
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

// A configuration as one step starts with it, and another put at the path while the step runs.
struct Replaced {
  const char* name;
  void (*make)(const TempDir& dir, const std::string& path);
  void (*replace)(const TempDir& dir, const std::string& path);
  bool fifo = false;  // the first read needs a writer
  friend void PrintTo(const Replaced& r, std::ostream* os) { *os << r.name; }
};

void file_rewritten(const TempDir&, const std::string& path) { write_device(path, "meanwhile"); }
void link_target_rewritten(const TempDir& dir, const std::string&) {
  write_device(dir / "dotfile.toml", "meanwhile");
}
void a_fifo(const TempDir&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
void fifo_replaced_by_a_file(const TempDir&, const std::string& path) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  write_device(path, "meanwhile");
}

class HeldRead : public ReadOnceTest, public ::testing::WithParamInterface<Replaced> {
 protected:
  // Makes what the step starts with; a FIFO gets a writer for its one read.
  void make() {
    GetParam().make(dir, path);
    if (GetParam().fifo) writer_.emplace(path, "[audio]\ndevice = \"first\"\n");
  }
  void replace() {
    writer_.reset();
    GetParam().replace(dir, path);
  }

 private:
  std::optional<FifoWriter> writer_;
};

// One step works from one read, whatever the file; after it, what stands at the path is read.
TEST_P(HeldRead, EveryReadOfTheStepGetsWhatTheFirstGave) {
  make();
  const ReadOnce once(path);
  {
    const HoldReads step(path);
    EXPECT_EQ(loaded_device(path), "first");
    replace();
    EXPECT_EQ(loaded_device(path), "first");
    EXPECT_EQ(*read_config_file(path), "[audio]\ndevice = \"first\"\n");
  }
  EXPECT_EQ(loaded_device(path), "meanwhile");
}

// A command that starts itself again hands the new image exactly what its step read, even when
// the path holds something else by the hand-over; the new image then never reads the path, nor
// does a step of its own let go of what it was handed.
TEST_P(HeldRead, TheNewImageWorksFromWhatTheStepRead) {
  make();
  std::string handed;
  {
    const ReadOnce once(path);
    const HoldReads step(path);
    EXPECT_EQ(loaded_device(path), "first");
    replace();
    Result<std::optional<std::string>> value = hand_over_config_file(path);
    ASSERT_TRUE(value) << value.error().render();
    ASSERT_TRUE(*value);
    handed = **value;
  }
  ::setenv(std::string(kConfigHandoffVar).c_str(), handed.c_str(), 1);
  ReadOnce again(path);
  ASSERT_TRUE(take_over_config_file(again));
  EXPECT_EQ(loaded_device(path), "first");
  {
    const HoldReads step(path);
    EXPECT_EQ(loaded_device(path), "first");
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(loaded_device(path), "first");
}

// The lowest descriptor number free in this process: the one open(2) gives, whatever else is
// closed (standard input included). -1 when none is.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// While one is filled, this process can open no other descriptor: its soft limit is the lowest
// free descriptor number. Emptied, it puts the limit back.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() = default;
  ~NoDescriptorLeft() {
    if (filled_) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno);
    }
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

  void fill() {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0) << std::strerror(errno);
    const int lowest = lowest_free_descriptor();
    ASSERT_GE(lowest, 0) << std::strerror(errno);
    rlimit full = saved_;
    full.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0) << std::strerror(errno);
    filled_ = true;
  }

 private:
  rlimit saved_{};
  bool filled_ = false;
};

// Without a memory file, what a regular file gave is not handed over: the new image reads the
// file again. What a FIFO gave cannot be had again, so the hand-over fails, as it always has.
// Nothing stays open.
TEST_P(HeldRead, WithoutAMemoryFileOnlyAFileIsLeftToBeReadAgain) {
  make();
  const ReadOnce once(path);
  const HoldReads step(path);
  EXPECT_EQ(loaded_device(path), "first");
  const int free_before = lowest_free_descriptor();
  ASSERT_GE(free_before, 0);
  Result<std::optional<std::string>> value;
  {
    NoDescriptorLeft full;
    ASSERT_NO_FATAL_FAILURE(full.fill());
    value = hand_over_config_file(path);
  }
  const int free_after = lowest_free_descriptor();
  EXPECT_EQ(free_after, free_before) << "a descriptor was left open";
  // Whatever the hand-over left open is closed, so that no later test inherits it.
  if (value && *value) {
    ::close(std::stoi(**value));
  } else if (free_after > free_before) {
    ::close(free_before);
  }
  if (GetParam().fifo) {
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().render(),
              "hand over config " + path + ": Too many open files (os error 24)");
  } else {
    ASSERT_TRUE(value) << value.error().render();
    EXPECT_FALSE(*value);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, HeldRead,
                         ::testing::Values(Replaced{"RegularFile", regular_file, file_rewritten},
                                           Replaced{"LinkToAFile", link_to_a_file,
                                                    link_target_rewritten},
                                           Replaced{"Fifo", a_fifo, fifo_replaced_by_a_file, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command whose stop signals set a flag of its own (the daemon) is not held by a FIFO nobody
// writes to once the flag is set; outside the scope the flag ends nothing.
TEST_F(ReadOnceTest, AStopFlagEndsTheWaitForTheWriter) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const ReadOnce once(path);
  std::atomic<bool> stop{true};
  {
    const StopReadingOn stopping(stop);
    // Should the flag be missed, the rescue frees the read, which then finds the end.
    FifoRescue rescue(path, std::chrono::seconds(10));
    Result<Config> loaded = Config::load(path);
    rescue.stop();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().render(),
              "read config " + path + ": " + std::string(kConfigReadStopped));
  }
  FifoWriter writer(path, "[audio]\ndevice = \"written\"\n");
  EXPECT_EQ(loaded_device(path), "written");
}

}  // namespace
}  // namespace kestrune::config
