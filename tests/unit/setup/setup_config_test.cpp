/*
 * Tests how setup reads, recovers and creates its configuration file, how it prints lists of
 * paths, and how it looks commands up on PATH. Loading is lenient: a file that reads but does not
 * parse gives the defaults plus a note, a file that cannot be read as text is an error, and
 * loading leaves the file's bytes as they were. The CommandExists fixture changes PATH and the
 * working directory for one test and restores both in TearDown.
 */
#include "setup/setup_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::setup {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One loading case: the file's contents or no file, whether a directory sits at the path, and what
// setup_config should hand back.
struct Loading {
  std::string name;
  std::optional<std::string> contents;  // nothing: no file
  bool directory = false;
  // What comes back: an error starting with this, or a note starting with this, or neither.
  std::optional<std::string> error_prefix;
  std::optional<std::string> note_prefix;
  std::string voice = "0";  // the model.voice of the configuration handed back
};

class SetupConfigLoading : public ::testing::TestWithParam<Loading> {};

// A case either expects an error and stops there, or expects a configuration plus an optional
// note; when there is a note, the configuration must equal the defaults.
TEST_P(SetupConfigLoading, ReadsLeniently) {
  const Loading& c = GetParam();
  TempDir dir;
  const std::string path = dir / "config.toml";
  if (c.directory) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  }
  if (c.contents) write_file(path, *c.contents);
  auto loaded = setup_config(path);
  if (c.error_prefix) {
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().render().starts_with(*c.error_prefix)) << loaded.error().render();
    return;
  }
  ASSERT_TRUE(loaded) << loaded.error().render();
  if (c.note_prefix) {
    ASSERT_TRUE(loaded->second);
    EXPECT_TRUE(loaded->second->starts_with(*c.note_prefix)) << *loaded->second;
    EXPECT_EQ(loaded->first, config::Config::defaults());
  } else {
    EXPECT_FALSE(loaded->second) << *loaded->second;
  }
  EXPECT_EQ(loaded->first.model.voice.display(), c.voice);
  // Loading must leave the bytes as they were, even when they do not parse.
  if (c.contents) {
    EXPECT_EQ(read_file(path), *c.contents);
  }
}

// Missing and empty files both give the defaults with no note. Unknown keys, wrong value types and
// broken TOML give a note starting "parse config ". A directory at the path, or a byte that is not
// UTF-8, gives an error starting "read config ".
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupConfigLoading,
    ::testing::Values(
        Loading{"Missing", std::nullopt, false, std::nullopt, std::nullopt},
        Loading{"Empty", "", false, std::nullopt, std::nullopt},
        Loading{"Valid", "[model]\nvoice = \"F2\"\n", false, std::nullopt, std::nullopt, "F2"},
        Loading{"UnknownKey", "[model]\nnope = 1\n", false, std::nullopt, "parse config "},
        Loading{"WrongType", "[daemon]\nmax_text_bytes = \"x\"\n", false, std::nullopt,
                "parse config "},
        Loading{"Unparsable", "[model\n", false, std::nullopt, "parse config "},
        Loading{"Directory", std::nullopt, true, "read config ", std::nullopt},
        Loading{"InvalidUtf8", "[model]\nvoice = \"\xff\"\n", false, "read config ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SetupConfig, UnparsableNoteNamesThePathAndKeepsTheReadersWholeText) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  write_file(path, "[model]\nvoice = \n");
  auto note = config_recovery(path);
  ASSERT_TRUE(note) << note.error().render();
  ASSERT_TRUE(*note);
  EXPECT_TRUE((*note)->starts_with("parse config " + path + ": ")) << **note;
  // The note spans more than one line because the parser's message is kept whole after the path.
  EXPECT_NE((*note)->find('\n'), std::string::npos) << **note;
}

TEST(SetupConfig, UnreadableDirectoryCarriesTheOsCause) {
  TempDir dir;
  auto loaded = load_config(dir.path());
  ASSERT_FALSE(loaded);
  // The error names the path and says "not a regular file".
  EXPECT_EQ(loaded.error().render(), "read config " + dir.path() + ": not a regular file");
}

// The missing parent directory is created, the defaults' TOML is written, and no .tmp file is left
// beside it.
TEST(EnsureConfig, CreatesAMissingFileWithTheDefaults) {
  TempDir dir;
  const std::string path = dir / "new/config.toml";
  auto config = ensure_config(path);
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(*config, config::Config::defaults());
  EXPECT_EQ(read_file(path), *config::Config::defaults().to_toml());
  EXPECT_FALSE(exists(dir / "new/config.toml.tmp"));
}

// An existing file that does not parse is not overwritten; the defaults are returned instead.
TEST(EnsureConfig, LeavesAnInvalidFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  write_file(path, "[model\n");
  auto config = ensure_config(path);
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(*config, config::Config::defaults());
  EXPECT_EQ(read_file(path), "[model\n");
}

TEST(DisplayPaths, JoinsWithColons) {
  EXPECT_EQ(display_paths({}), "(none)");
  EXPECT_EQ(display_paths({"/a"}), "/a");
  EXPECT_EQ(display_paths({"/a b", "/c"}), "/a b:/c");
  // A byte that is not UTF-8 is shown as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(display_paths({"/x\xff"}), "/x\xEF\xBF\xBD");
}

// PATH is changed for the duration of one test and put back afterwards.
class CommandExists : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = ::getenv("PATH")) saved_ = p;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // The tool file gets mode 0644, so it is not executable; the tests below rely on that and on
    // the working directory being its bin directory.
    write_file(dir_ / "bin/tool", "#!/bin/sh\n", 0644);
    ASSERT_EQ(::chdir((dir_ / "bin").c_str()), 0);
  }
  // PATH is unset again if it was unset at the start.
  void TearDown() override {
    if (saved_)
      ::setenv("PATH", saved_->c_str(), 1);
    else
      ::unsetenv("PATH");
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
  }
  TempDir dir_;
  std::optional<std::string> saved_;
  std::string cwd_;
};

// With PATH unset, nothing is found, not even in the working directory.
TEST_F(CommandExists, UnsetPathFindsNothing) {
  ::unsetenv("PATH");
  EXPECT_FALSE(command_exists("tool"));
}

// An empty PATH searches the working directory, which SetUp set to bin.
TEST_F(CommandExists, EmptyPathLooksInTheCurrentDirectory) {
  ::setenv("PATH", "", 1);
  EXPECT_TRUE(command_exists("tool"));
  EXPECT_FALSE(command_exists("other"));
}

// The directory that does not exist is skipped, and a regular file without execute permission is
// still found.
TEST_F(CommandExists, NonExecutableRegularFileCounts) {
  ::setenv("PATH", ("/nonexistent:" + (dir_ / "bin")).c_str(), 1);
  EXPECT_TRUE(command_exists("tool"));
}

TEST_F(CommandExists, DirectoryDoesNotCount) {
  write_file(dir_ / "other/sub/x", "");
  ::setenv("PATH", (dir_ / "other").c_str(), 1);
  // sub exists under the PATH directory, but a directory does not count as a command.
  EXPECT_FALSE(command_exists("sub"));
}

}  // namespace
}  // namespace kestrune::setup
