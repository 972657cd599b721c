// `setup menu`: the desktop entry of the guided setup, for the executable that installs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/setup_system/setup_home.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Builds the whole expected desktop entry for one Exec path, so the tests compare the installed
// file byte for byte; the path sits inside double quotes and is followed by the `setup` argument.
std::string entry(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrune Setup\n"
         "Comment=Configure Kestrune runtimes, models, and voices\n"
         "Exec=\"" +
         exec +
         "\" setup\n"
         "Terminal=true\n"
         "Categories=Settings;\n"
         "Keywords=voice;speech;tts;\n";
}

// The built binary placed at `dir`/kestrune.
std::string place_binary(const std::string& dir) {
  return place_program(kestrune_binary(), dir + "/kestrune");
}

// Runs the given copy of the binary rather than `home.program()`, so the Exec line reflects where
// that copy was placed, while the environment still comes from the home.
RunResult run_binary(const SetupHome& home, const std::string& binary,
                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, home.envp());
}

// `dir` is the raw directory name created on disk; `exec` is how the test expects it escaped in
// the file.
struct Placement {
  std::string name;
  std::string dir;   // directory name under the home root
  std::string exec;  // how that directory appears between the quotes of Exec=
};

class SetupMenu : public ::testing::TestWithParam<Placement> {};

TEST_P(SetupMenu, WritesTheEscapedEntryThatValidates) {
  SetupHome home;
  const std::string binary = place_binary(home.root() + "/" + GetParam().dir);
  RunResult r = run_binary(home, binary, {"setup", "menu"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.launcher_path() + "\n");
  // The expected Exec path is built from the escaped `exec` form, not from `dir`, so any escaping
  // difference shows up as a content mismatch.
  EXPECT_EQ(read_file(home.launcher_path()),
            entry(home.root() + "/" + GetParam().exec + "/kestrune"));
  // The validator must exit 0 and print nothing, so even a warning about the entry fails the test.
  RunResult valid =
      run_program({"/usr/bin/desktop-file-validate", home.launcher_path()}, home.envp());
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "");
  // The entry's temporary file beside the launcher must not be left behind after a successful
  // install.
  EXPECT_FALSE(exists(home.home() + "/.local/share/applications/kestrune-settings.tmp"));
}

// Worked escapes as the file holds them: `a$b` becomes a\\$b, `100%` becomes 100%%, and a single
// backslash becomes four backslashes.
INSTANTIATE_TEST_SUITE_P(Cases, SetupMenu,
                         ::testing::Values(Placement{"Plain", "bin", "bin"},
                                           Placement{"Space", "my apps", "my apps"},
                                           Placement{"Dollar", "a$b", "a\\\\$b"},
                                           Placement{"Percent", "100%", "100%%"},
                                           Placement{"Backslash", "a\\b", "a\\\\\\\\b"},
                                           Placement{"Backtick", "a`b", "a\\\\`b"},
                                           Placement{"DoubleQuote", "a\"b", "a\\\\\"b"}),
                         [](const auto& info) { return info.param.name; });

// A path containing '=' fails with status 1 before anything is written: not even the applications
// directory is created.
TEST(SetupMenuPath, EqualsSignIsRefusedAndNothingWritten) {
  SetupHome home;
  const std::string binary = place_binary(home.root() + "/a=b");
  RunResult r = run_binary(home, binary, {"setup", "menu"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "kestrune: Kestrune executable path contains '=' which desktop Exec entries prohibit\n");
  EXPECT_FALSE(exists(home.home() + "/.local/share/applications"));
}

// The Exec line names the link's target (`home.program()`), not the link path the command was
// started through.
TEST(SetupMenuPath, SymlinkToTheBinaryIsResolved) {
  SetupHome home;
  fs::create_directories(home.root() + "/links");
  const std::string link = home.root() + "/links/kestrune";
  fs::create_symlink(home.program(), link);
  RunResult r = run_binary(home, link, {"setup", "menu"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(home.launcher_path()), entry(home.program()));
}

// A second install rewrites the same bytes, so reinstalling is idempotent.
TEST(SetupMenuPath, InstallingTwiceGivesTheSameFile) {
  SetupHome home;
  ASSERT_EQ(home.run({"setup", "menu"}).status, 0);
  const std::string first = read_file(home.launcher_path());
  ASSERT_EQ(home.run({"setup", "menu"}).status, 0);
  EXPECT_EQ(read_file(home.launcher_path()), first);
}

// Before installation, `--status` fails with status 1, writes nothing to stdout and only the
// message to stderr.
TEST(SetupMenuPath, StatusAndUninstall) {
  SetupHome home;
  RunResult r = home.run({"setup", "menu", "--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: Kestrune setup launcher is not installed\n");

  ASSERT_EQ(home.run({"setup", "menu"}).status, 0);
  r = home.run({"setup", "menu", "--status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: " + home.launcher_path() + "\n");

  // The second uninstall finds no launcher and must still succeed silently, so removal is
  // idempotent.
  for (int i = 0; i < 2; ++i) {
    r = home.run({"setup", "menu", "--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(exists(home.launcher_path()));
  }
}

}  // namespace
}  // namespace kestrune::testing
