/*
 * Tests how TempFile owns the file it creates: the file is removed when its owner goes away, stays
 * after keep(), is removed once by whichever TempFile a move left holding it, and is refused when
 * the name already exists. ScopeGuard is checked to run its action once on leaving scope unless
 * dismissed.
 */
#include "base/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/scope_guard.hpp"
#include "support/harness.hpp"

namespace kestrune {
namespace {

using testing::TempDir;

TEST(TempFile, IsRemovedWhenItGoesAway) {
  TempDir tmp;
  const std::string path = tmp / "t.wav";
  {
    auto file = TempFile::create(path, 0640);
    ASSERT_TRUE(file) << file.error().render();
    ASSERT_TRUE(write_all(file->fd(), "RIFF"));
    file->close();
    EXPECT_EQ(testing::read_file(path), "RIFF");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with the complement of 0640 keeps only bits beyond those asked for, so a umask that
    // narrows the mode still passes.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << "never wider than asked";
  }
  EXPECT_FALSE(testing::exists(path));
}

TEST(TempFile, KeptFileStays) {
  TempDir tmp;
  const std::string path = tmp / "kept";
  {
    auto file = TempFile::create(path);
    ASSERT_TRUE(file);
    file->keep();
    // keep() clears the path, and the file outlives its owner.
    EXPECT_EQ(file->path(), "");
  }
  EXPECT_TRUE(testing::exists(path));
}

TEST(TempFile, MovedFileIsRemovedOnceByItsLastOwner) {
  TempDir tmp;
  const std::string path = tmp / "moved";
  {
    TempFile outer;
    {
      auto file = TempFile::create(path);
      ASSERT_TRUE(file);
      // After the move the inner TempFile removes nothing as its scope ends, so the file is still
      // there.
      outer = std::move(*file);
    }
    EXPECT_TRUE(testing::exists(path));
    EXPECT_EQ(outer.path(), path);
  }
  EXPECT_FALSE(testing::exists(path));
}

// A file of that name that was there before is not ours: creation fails and it is left alone.
TEST(TempFile, ExistingFileIsNeitherTakenNorRemoved) {
  TempDir tmp;
  const std::string path = tmp / "theirs";
  testing::write_file(path, "theirs");
  {
    auto file = TempFile::create(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().os_error(), EEXIST);
    // The rendered error is the OS message followed by its errno, here that of EEXIST.
    EXPECT_EQ(file.error().render(), "File exists (os error 17)");
  }
  EXPECT_EQ(testing::read_file(path), "theirs");
}

TEST(ScopeGuard, RunsOnLeavingTheScopeUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kestrune
