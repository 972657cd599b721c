/*
 * Tests the desktop launcher entry written for the setup command and the place it goes. entry
 * rebuilds the whole expected text around an Exec value, so each case checks only how the
 * executable path is escaped or why it is refused.
 */
#include "setup/system/launcher.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace kestrune::setup::menu {
namespace {

// exec goes between double quotes and is followed by the setup argument.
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

struct Escape {
  std::string name;
  std::string exe;
  std::string exec;  // what stands between the double quotes of Exec=
};

class EntryText : public ::testing::TestWithParam<Escape> {};

TEST_P(EntryText, EscapesTheExecutable) {
  auto text = entry_text(GetParam().exe);
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_EQ(*text, entry(GetParam().exec));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryText,
    ::testing::Values(Escape{"Plain", "/usr/bin/kestrune", "/usr/bin/kestrune"},
                      Escape{"Space", "/my apps/kestrune", "/my apps/kestrune"},
                      Escape{"Dollar", "/a$b/kestrune", "/a\\\\$b/kestrune"},
                      Escape{"Backtick", "/a`b/kestrune", "/a\\\\`b/kestrune"},
                      Escape{"DoubleQuote", "/a\"b/kestrune", "/a\\\\\"b/kestrune"},
                      Escape{"Backslash", "/a\\b/kestrune", "/a\\\\\\\\b/kestrune"},
                      Escape{"Percent", "/a%b/kestrune", "/a%%b/kestrune"}),
    [](const auto& info) { return info.param.name; });

struct Refusal {
  std::string name;
  std::string exe;
  std::string error;
};

class EntryRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(EntryRefuses, WithTheMessage) {
  auto text = entry_text(GetParam().exe);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().render(), GetParam().error);
}

// The path is refused if it is empty, is not UTF-8, contains '=', or contains a control character,
// C1 controls such as U+009F included.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryRefuses,
    ::testing::Values(
        Refusal{"NotUtf8", "/a\xff", "Kestrune executable path is not valid UTF-8"},
        Refusal{"Empty", "", "Kestrune executable path is empty"},
        Refusal{"Equals", "/a=b/kestrune",
                "Kestrune executable path contains '=' which desktop Exec entries prohibit"},
        Refusal{"LineFeed", "/a\nb", "Kestrune executable path contains a control character"},
        Refusal{"C1Control", "/a\xC2\x9F",
                "Kestrune executable path contains a control character"}),
    [](const auto& info) { return info.param.name; });

TEST(LauncherPath, IsBesideTheDataDirectory) {
  paths::AppPaths paths;
  paths.data_dir = "/home/u/.local/share/kestrune";
  EXPECT_EQ(launcher_path(paths), "/home/u/.local/share/applications/kestrune-settings.desktop");
  // With no parent directory in data_dir, "." takes the parent's place.
  paths.data_dir = "kestrune";
  EXPECT_EQ(launcher_path(paths), "./applications/kestrune-settings.desktop");
}

}  // namespace
}  // namespace kestrune::setup::menu
