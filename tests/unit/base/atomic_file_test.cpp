/*
 * Tests replace_file_via, which sets a target's contents by writing through a temporary name.
 * Table cases first put a stale file, a symbolic link, a dangling link, a hard link or a FIFO at
 * that name. Each case checks that the victim keeps its bytes, the target ends as a regular file
 * with one link, and the temporary name is gone. Other tests cover a directory at the temporary
 * name, the mode less the umask, an flock on the directory that times out or is waited for, and
 * concurrent writers whose result is always one writer's whole text.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What a previous run, a crash or someone else left at the temporary name.
struct LeftBehind {
  const char* name;
  // Runs before the replacement to occupy temp; victim is the file a link there would point at.
  std::function<void(const std::string& temp, const std::string& victim)> place;
};

void PrintTo(const LeftBehind& c, std::ostream* os) { *os << c.name; }

class TemporaryNameTest : public ::testing::TestWithParam<LeftBehind> {};

// Nothing at the temporary name is ever written through: the victim keeps its bytes, and the
// target becomes a regular file of its own with the new contents.
TEST_P(TemporaryNameTest, IsReplacedNotWrittenThrough) {
  TempDir dir;
  const std::string target = dir / "unit.service";
  const std::string temp = dir / "unit.tmp";
  const std::string victim = dir / "victim";
  testing::write_file(victim, "precious");
  testing::write_file(target, "old");
  GetParam().place(temp, victim);

  Result<void> r = replace_file_via(target, temp, "new contents");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(testing::read_file(victim), "precious");
  EXPECT_EQ(testing::read_file(target), "new contents");
  struct stat st {};
  // lstat rather than stat, so a link left at the target would show as a link and not as the file
  // it points to.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // One link means the target shares no inode with the victim, which the hard_link case would
  // otherwise show.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(testing::exists(temp));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TemporaryNameTest,
    ::testing::Values(
        LeftBehind{"nothing", [](auto&, auto&) {}},
        LeftBehind{"stale_file", [](auto& temp, auto&) { testing::write_file(temp, "stale"); }},
        LeftBehind{"symbolic_link",
                   [](auto& temp, auto& victim) {
                     ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
                   }},
        LeftBehind{"dangling_link",
                   [](auto& temp, auto& victim) {
                     // The link points at a name that does not exist.
                     ASSERT_EQ(::symlink((victim + ".new").c_str(), temp.c_str()), 0);
                   }},
        LeftBehind{
            "hard_link",
            [](auto& temp, auto& victim) { ASSERT_EQ(::link(victim.c_str(), temp.c_str()), 0); }},
        LeftBehind{"fifo", [](auto& temp, auto&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceFile, DirectoryAtTheTemporaryNameFailsAndLeavesTheTarget) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  const std::string temp = dir / "config.toml.tmp";
  testing::write_file(target, "old");
  // Writing temp + "/keep" makes temp a non-empty directory.
  testing::write_file(temp + "/keep", "");
  Result<void> r = replace_file_via(target, temp, "new");
  ASSERT_FALSE(r);
  // The OS error text for EISDIR is passed through.
  EXPECT_EQ(r.error().render(), "Is a directory (os error 21)");
  // The failure must not be reported as a rename failure.
  EXPECT_NE(r.error().kind(), kRenameFailed);
  EXPECT_EQ(testing::read_file(target), "old");
}

TEST(ReplaceFile, ModeIsThatAskedForLessTheUmask) {
  TempDir dir;
  const std::string target = dir / "launcher.desktop";
  // Asks for mode 0666; only the permission bits are compared afterwards.
  ASSERT_TRUE(replace_file_via(target, dir / "launcher.tmp", "x", {.mode = 0666}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Someone else holds the directory's lock (anyone can, in /tmp).
class HeldDirectory {
 public:
  // Opens the directory itself and takes an exclusive flock on it. EXPECT rather than ASSERT,
  // because a constructor cannot return early from the test.
  explicit HeldDirectory(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldDirectory() { release(); }
  // Closing the descriptor drops the flock; setting fd_ to -1 lets the destructor run after
  // release without closing twice.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(ReplaceFile, GivesUpOnALockHeldTooLongAndNamesTheFile) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  testing::write_file(target, "old");
  // flock locks belong to an open file description, so this lock conflicts with the one
  // replace_file_via takes even from the same thread.
  HeldDirectory held(dir.path());
  Result<void> r = replace_file_via(target, dir / "config.toml.tmp", "new", {.lock_wait = 50ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().render(),
      "timed out waiting for another process to release the lock on the directory of " + target);
  EXPECT_EQ(r.error().kind(), kDirectoryLockTimedOut);
  EXPECT_EQ(testing::read_file(target), "old");
  // A timed-out call leaves no temporary file behind.
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));
}

TEST(ReplaceFile, WaitsForTheHolderToFinish) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  auto held = std::make_unique<HeldDirectory>(dir.path());
  // Drops the lock after 100 ms while the main thread is blocked in replace_file_via.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->release();
  });
  // The bound is far beyond the holder's time, so that load cannot make this fail.
  Result<void> r = replace_file_via(target, dir / "config.toml.tmp", "new", {.lock_wait = 60s});
  // Joined before asserting, since an ASSERT returning with the thread still joinable would end
  // the program.
  releaser.join();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(testing::read_file(target), "new");
}

// Writers of different lengths at once, round after round: every one succeeds, and the file is
// always one writer's whole text.
TEST(ReplaceFile, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  const std::string temp = dir / "config.toml.tmp";
  // Lengths differ, one text is empty, so a mixed or partial write would not equal any of them.
  const std::vector<std::string> texts = {std::string(40000, 'a') + "\n", "b\n",
                                          std::string(9000, 'c') + "\n", ""};
  for (int round = 0; round < 100; ++round) {
    // The latch counts one arrival per writer, so all writers start their replacement together.
    std::latch start(static_cast<std::ptrdiff_t>(texts.size()));
    // Each thread writes only its own slot, so no lock is needed; the slots are read after every
    // join.
    std::vector<std::string> errors(texts.size());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // i is captured by value so each thread keeps its own index.
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        Result<void> r = replace_file_via(target, temp, texts[i], {.lock_wait = 60s});
        if (!r) errors[i] = r.error().render();
      });
    }
    for (std::thread& t : writers) t.join();
    for (const std::string& e : errors) ASSERT_EQ(e, "") << "round " << round;
    const std::string now = testing::read_file(target);
    // The file must equal one text exactly, and the message reports the size if not.
    ASSERT_NE(std::find(texts.begin(), texts.end(), now), texts.end())
        << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace kestrune
