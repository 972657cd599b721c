/*
 * Tests how the audio.cpp provider's files are located: resolving a path beneath a base directory,
 * taking the directory of a config file, finding the provider library from configuration or beside
 * the executable, and building the list of library directories. The fixture builds a canonical
 * temporary tree with conf/, conf/libs/, outside/ and a symlink conf/link pointing to outside/. It
 * also places the executable at pkg/bin/kestrune, which makes pkg/lib/kestrune the packaged
 * location. Errors are compared by their rendered text, so the message wording is part of what is
 * tested.
 */
#include "backends/audio_cpp/location.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::audio_cpp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical form keeps the expected strings equal to the resolved paths even when the
    // temporary directory itself sits behind a symlink.
    root = fs::canonical(tmp.path()).string();
    fs::create_directories(root + "/conf/libs");
    fs::create_directories(root + "/outside");
    write_file(root + "/conf/libaudiocpp.so", "");
    write_file(root + "/conf/libs/libaudiocpp.so", "");
    write_file(root + "/outside/libaudiocpp.so", "");
    // This link stays under conf/ by name but leads outside it, so it exercises the escape check
    // that runs after symlinks are followed.
    fs::create_symlink(root + "/outside", root + "/conf/link");
    // The config file is never created; the tests only pass its path.
    config_file = root + "/conf/config.toml";
    // Nothing exists under pkg/ unless a test creates it, so by default there is no packaged
    // library.
    inputs.executable = root + "/pkg/bin/kestrune";
  }

  TempDir tmp;
  std::string root;
  std::string config_file;
  runtime::ProcessInputs inputs;
};

TEST_F(LocationTest, FilesBeneathTheirBase) {
  struct Case {
    std::string value;
    std::string result;  // empty: error
    std::string error;
  };
  const std::string base = root + "/conf";
  // Relative values are taken from the base, so "./libs/../libaudiocpp.so" becomes
  // conf/libaudiocpp.so. An absolute path outside the base is accepted as given. A relative path
  // that leaves the base is refused, whether it uses ".." or the symlink. A directory and a
  // missing file each give their own error.
  const Case cases[] = {
      {"libaudiocpp.so", root + "/conf/libaudiocpp.so", ""},
      {"./libs/../libaudiocpp.so", root + "/conf/libaudiocpp.so", ""},
      {root + "/outside/libaudiocpp.so", root + "/outside/libaudiocpp.so", ""},
      {"../outside/libaudiocpp.so", "",
       "backend.library escapes its base directory " + root + "/conf"},
      {"link/libaudiocpp.so", "", "backend.library escapes its base directory " + root + "/conf"},
      {"libs", "", "backend.library is not a regular file: " + root + "/conf/libs"},
      {"missing.so", "",
       "resolve backend.library " + root +
           "/conf/missing.so: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = resolve_file_beneath(c.value, base, "backend.library");
    if (c.result.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(*r, c.result);
    }
  }
}

TEST_F(LocationTest, ConfigurationDirectory) {
  // The last two results show that "/" and "" have no usable parent, so they fall back to "." like
  // a bare file name does.
  EXPECT_EQ(config_directory("/a/b/config.toml"), "/a/b");
  EXPECT_EQ(config_directory("config.toml"), ".");
  EXPECT_EQ(config_directory("/"), ".");
  EXPECT_EQ(config_directory(""), ".");
}

TEST_F(LocationTest, ConfiguredLibraryIsResolvedBesideTheConfiguration) {
  config::Config config;
  config.backend.library = "libaudiocpp.so";
  // With only backend.library set, the relative name is resolved against conf/, the directory of
  // the config file.
  auto found = discover_provider_library(config, config_file, inputs);
  ASSERT_TRUE(found) << found.error().render();
  EXPECT_EQ(*found, root + "/conf/libaudiocpp.so");
}

TEST_F(LocationTest, ConfiguredDirectoryWinsOverANewerPackagedLibrary) {
  fs::create_directories(root + "/pkg/lib/kestrune");
  write_file(root + "/pkg/lib/kestrune/libaudiocpp.so.9", "");
  config::Config config;
  // The result is a Result holding an optional: it succeeds with a value when the packaged library
  // is found, and the ".so.9" suffix still counts as a match.
  auto packaged = discover_provider_library(config, config_file, inputs);
  ASSERT_TRUE(packaged);
  ASSERT_TRUE(*packaged);
  EXPECT_EQ(**packaged, root + "/pkg/lib/kestrune/libaudiocpp.so.9");

  // Once library_dirs is configured, the library is taken from the first listed directory, even
  // though the packaged file still exists.
  config.backend.library_dirs = {"libs"};
  auto configured = discover_provider_library(config, config_file, inputs);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->value_or(""), root + "/conf/libs/libaudiocpp.so");
}

TEST_F(LocationTest, NothingFound) {
  config::Config config;
  // Discovery reports "nothing found" as success with no value, while resolve_provider_library
  // turns that absence into the error below.
  auto found = discover_provider_library(config, config_file, inputs);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(resolve_provider_library(config, config_file, inputs).error().render(),
            "audio.cpp provider was not found; install the packaged default or set "
            "backend.library");
}

TEST_F(LocationTest, LibraryDirectories) {
  fs::create_directories(root + "/env1");
  struct Case {
    std::vector<std::string> configured;
    std::string environment;
    std::string library;
    std::vector<std::string> dirs;
    std::string error;
  };
  // Trace of the first case: "libs" and "conf/./libs/" both normalize to conf/libs. The
  // environment adds env1 and conf/libs again, and the library's own directory outside/ is
  // appended, giving [conf/libs, env1, outside]. In the second case the configured directory is
  // already the library's directory, so it is listed once. A library named without any directory
  // part has no parent to add, so it fails.
  const Case cases[] = {
      // Duplicates written differently appear once, at their first place; the library's own
      // directory comes last unless it was already listed.
      {{"libs", root + "/conf/./libs/"},
       root + "/env1:" + root + "/conf/libs",
       root + "/outside/libaudiocpp.so",
       {root + "/conf/libs", root + "/env1", root + "/outside"},
       ""},
      {{root + "/outside"}, "", root + "/outside/libaudiocpp.so", {root + "/outside"}, ""},
      {{"../outside"},
       "",
       root + "/outside/libaudiocpp.so",
       {},
       "backend.library_dirs entry escapes the config directory " + root + "/conf"},
      {{"libaudiocpp.so"},
       "",
       root + "/outside/libaudiocpp.so",
       {},
       "backend.library_dirs entry is not a directory: " + root + "/conf/libaudiocpp.so"},
      {{"nope"},
       "",
       root + "/outside/libaudiocpp.so",
       {},
       "resolve backend.library_dirs entry " + root +
           "/conf/nope: No such file or directory (os error 2)"},
      {{}, "", "libaudiocpp.so", {}, "backend.library has no parent directory"},
  };
  for (const Case& c : cases) {
    // Successful cases share an empty trace label; only failing cases are told apart by it.
    SCOPED_TRACE(c.error);
    config::Config config;
    config.backend.library_dirs = c.configured;
    // Each case works on its own copy, so an environment value set for one case does not carry
    // into the next.
    runtime::ProcessInputs in = inputs;
    if (!c.environment.empty()) in.environment["KESTRUNE_LIBRARY_PATH"] = c.environment;
    auto dirs = resolve_library_dirs(config, config_file, c.library, in);
    if (!c.error.empty()) {
      ASSERT_FALSE(dirs);
      EXPECT_EQ(dirs.error().render(), c.error);
    } else {
      ASSERT_TRUE(dirs) << dirs.error().render();
      EXPECT_EQ(*dirs, c.dirs);
    }
  }
}

}  // namespace
}  // namespace kestrune::audio_cpp
