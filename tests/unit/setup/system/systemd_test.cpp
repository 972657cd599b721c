/*
 * Checks that generate() produces the exact expected unit, and that its ExecStart= line yields the
 * original executable and configuration argv. That line is read back with systemd's quoting rules
 * by exec_start_argv and is also passed through systemd-analyze verify. Paths that cannot be
 * quoted are refused with fixed messages. Other cases pin where the unit file lives relative to
 * the configuration file and how an existing unit is matched against a configuration. They also
 * cover how install and the restart helpers drive systemctl, observed through the fixture's call
 * log, and that write_atomic replaces whatever sits at its temporary name instead of writing
 * through it.
 */
#include "setup/system/systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/harness.hpp"
#include "support/unit_program.hpp"
#include "unit/setup/system/systemd_fixture.hpp"

namespace kestrune::setup::systemd {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The generate() tests compare their whole output against this template, so the ExecStart= value
// is the only part that varies between cases.
std::string unit_text(const std::string& exec_start) {
  return "[Unit]\n"
         "Description=Kestrune local text-to-speech daemon\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target pipewire.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         exec_start +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=1\n"
         "Environment=XDG_RUNTIME_DIR=%t\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

// Reads an ExecStart= value back the way systemd does for what we write: "%%" is a percent sign,
// double-quoted words with backslash escapes, then "$$" is a dollar sign in the arguments.
std::vector<std::string> exec_start_argv(const std::string& unit) {
  // Searching with the leading newline skips any key that merely ends in ExecStart=. The offset 11
  // then skips that newline plus the ten characters of "ExecStart=".
  const size_t at = unit.find("\nExecStart=");
  if (at == std::string::npos) return {};
  // If no newline follows, end is npos and substr simply takes the rest of the text.
  const size_t end = unit.find('\n', at + 1);
  std::string line = unit.substr(at + 11, end - at - 11), expanded;
  for (size_t i = 0; i < line.size(); ++i) {
    expanded += line[i];
    // Skipping the second character collapses "%%" into one "%". For example, /100%%/x becomes
    // /100%/x, while a lone "%" is copied unchanged.
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  // Inside quotes, a backslash takes the next character literally and a quote closes the quoted
  // part. Outside quotes, spaces separate words and a quote opens one. Because an opening quote
  // sets in_word, a pair of empty quotes still yields an empty word.
  for (size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    if (quoted) {
      if (c == '\\' && i + 1 < expanded.size()) {
        word += expanded[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '"') {
      quoted = in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  // "$$" is undone only from the second word on. The executable, word 0, keeps its dollar signs as
  // written: /$${HOME} in an argument becomes /${HOME}.
  for (size_t w = 1; w < words.size(); ++w) {
    std::string out;
    for (size_t i = 0; i < words[w].size(); ++i) {
      out += words[w][i];
      if (words[w][i] == '$' && i + 1 < words[w].size() && words[w][i + 1] == '$') ++i;
    }
    words[w] = out;
  }
  return words;
}

TEST(Generate, PlainPathsGiveTheUnitBytes) {
  auto text = generate("/usr/bin/kestrune", "/home/u/.config/kestrune/config.toml");
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_EQ(*text, unit_text("\"/usr/bin/kestrune\" --config "
                             "\"/home/u/.config/kestrune/config.toml\" daemon"));
}

struct Quoting {
  std::string name;
  std::string config;
  std::string written;  // the quoted configuration on the ExecStart= line
};

class GenerateConfigPath : public ::testing::TestWithParam<Quoting> {};

// Each case is checked three ways: the exact bytes, the argv read back, and systemd's own
// validator.
TEST_P(GenerateConfigPath, SystemdAcceptsTheUnitAndReadsBackTheExactArgv) {
  const Quoting& c = GetParam();
  auto text = generate("/bin/true", c.config);
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_EQ(*text, unit_text("\"/bin/true\" --config " + c.written + " daemon"));
  EXPECT_EQ(exec_start_argv(*text),
            (std::vector<std::string>{"/bin/true", "--config", c.config, "daemon"}));

  // The validator needs a runtime directory of the user manager; it starts nothing.
  testing::TempHome home;
  write_file(home.root() + "/unit/kestrune.service", *text);
  ::mkdir(home.xdg_runtime_dir().c_str(), 0700);
  testing::RunResult r = testing::run_program(
      {"/usr/bin/systemd-analyze", "verify", "--user", home.root() + "/unit/kestrune.service"},
      home.envp());
  // verify must both exit 0 and print nothing on stderr, so a warning fails the case too.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Each written form is the path inside double quotes with "%" doubled, "$" doubled, and double
// quotes and backslashes escaped with a backslash. For example, /100%/config.toml is written as
// "/100%%/config.toml".
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateConfigPath,
    ::testing::Values(Quoting{"Plain", "/c/config.toml", "\"/c/config.toml\""},
                      Quoting{"Space", "/my dir/config.toml", "\"/my dir/config.toml\""},
                      Quoting{"Percent", "/100%/config.toml", "\"/100%%/config.toml\""},
                      Quoting{"DollarBraces", "/${HOME}/config.toml", "\"/$${HOME}/config.toml\""},
                      Quoting{"DoubleQuote", "/a\"b/config.toml", "\"/a\\\"b/config.toml\""},
                      Quoting{"Backslash", "/a\\b/config.toml", "\"/a\\\\b/config.toml\""}),
    [](const auto& info) { return info.param.name; });

struct Refusal {
  std::string name;
  std::string exe;
  std::string config;
  std::string error;
};

class GenerateRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(GenerateRefuses, WithTheMessage) {
  auto text = generate(GetParam().exe, GetParam().config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().render(), GetParam().error);
}

// Control characters are refused even when validly encoded, as in the C1 case, and invalid UTF-8
// has its own message. Quotes and backslashes that the configuration cases accept escaped are
// refused outright in the executable.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateRefuses,
    ::testing::Values(
        Refusal{"ConfigLineFeed", "/bin/true", "/a\nb/config.toml",
                "Kestrune configuration contains a control character unsupported by systemd units"},
        Refusal{"ConfigC1Control", "/bin/true",
                "/a\xC2\x85"
                "b",
                "Kestrune configuration contains a control character unsupported by systemd units"},
        Refusal{"ConfigDelete", "/bin/true", "/a\x7f",
                "Kestrune configuration contains a control character unsupported by systemd units"},
        Refusal{"ConfigNotUtf8", "/bin/true", "/a\xff",
                "Kestrune configuration is not valid UTF-8"},
        Refusal{"ConfigEmpty", "/bin/true", "", "Kestrune configuration path is empty"},
        Refusal{"ExeTab", "/bin/t\tx", "/c",
                "Kestrune executable contains a control character unsupported by systemd units"},
        Refusal{"ExeEmpty", "", "/c", "Kestrune executable path is empty"},
        Refusal{"ExeDoubleQuote", "/a\"/kestrune", "/c",
                "Kestrune executable contains a character unsupported by systemd units"},
        Refusal{"ExeBackslash", "/a\\/kestrune", "/c",
                "Kestrune executable contains a character unsupported by systemd units"},
        Refusal{"ExeSingleQuote", "/a'/kestrune", "/c",
                "Kestrune executable contains a character unsupported by systemd units"}),
    [](const auto& info) { return info.param.name; });

// The executable is not escaped the way the configuration is: "$" stays single while "%" is still
// doubled.
TEST(Generate, ExecutableKeepsDollarAndDoublesPercent) {
  auto text = generate("/opt/$x%y/kestrune", "/c");
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_NE(text->find("ExecStart=\"/opt/$x%%y/kestrune\" --config \"/c\" daemon\n"),
            std::string::npos);
}

struct UnitPath {
  std::string config;
  std::string unit;
};

class ServicePath : public ::testing::TestWithParam<UnitPath> {};

TEST_P(ServicePath, IsTwoLevelsAboveTheConfigurationFile) {
  paths::AppPaths paths;
  paths.config_file = GetParam().config;
  EXPECT_EQ(service_path(paths), GetParam().unit);
}

// The unit goes two directories above config_file, under systemd/user. From /d/x/config.toml that
// gives /d/systemd/user. When fewer than two levels remain, as for /config.toml or a bare
// config.toml, the prefix becomes "." instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServicePath,
    ::testing::Values(UnitPath{"/home/u/.config/kestrune/config.toml",
                               "/home/u/.config/systemd/user/kestrune.service"},
                      UnitPath{"/d/x/config.toml", "/d/systemd/user/kestrune.service"},
                      UnitPath{"/x/config.toml", "/systemd/user/kestrune.service"},
                      UnitPath{"/config.toml", "./systemd/user/kestrune.service"},
                      UnitPath{"config.toml", "./systemd/user/kestrune.service"}));

struct Uses {
  std::string name;
  std::optional<std::string> unit;  // nothing: no unit file
  std::string config;
  bool uses;
};

class UnitUsesConfig : public ::testing::TestWithParam<Uses> {};

// A missing unit file is simply not written, and must then count as not using the configuration.
TEST_P(UnitUsesConfig, ComparesTheConfigurationArgument) {
  TempDir dir;
  const std::string unit = dir / "kestrune.service";
  if (GetParam().unit) write_file(unit, *GetParam().unit);
  EXPECT_EQ(unit_uses_config(unit, GetParam().config), GetParam().uses);
}

// A match needs the configuration as the --config argument of the ExecStart= line, compared after
// undoing "%%" and "$$", with CRLF line ends tolerated. The same text on another key, a missing
// unit, or a configuration that generate would refuse all give false.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnitUsesConfig,
    ::testing::Values(
        Uses{"Same", unit_text("\"/other/exe\" --config \"/c/config.toml\" daemon"),
             "/c/config.toml", true},
        Uses{"CarriageReturn",
             "[Service]\r\nExecStart=\"/e\" --config \"/c/config.toml\" daemon\r\n",
             "/c/config.toml", true},
        Uses{"QuotedForms", "ExecStart=\"/e\" --config \"/1%%/$${A}/config.toml\" daemon\n",
             "/1%/${A}/config.toml", true},
        Uses{"OtherFile", unit_text("\"/e\" --config \"/d/config.toml\" daemon"), "/c/config.toml",
             false},
        Uses{"NotOnExecStart", "Description= --config \"/c/config.toml\" daemon\n",
             "/c/config.toml", false},
        Uses{"NoUnit", std::nullopt, "/c/config.toml", false},
        Uses{"UnquotableConfig", "ExecStart=\"/e\" --config \"/c\n\" daemon\n", "/c\n", false}),
    [](const auto& info) { return info.param.name; });

TEST(UnitUsesConfig, RelativeConfigurationIsComparedAbsolute) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string unit = dir / "kestrune.service";
  // The unit names the absolute path built from the current directory, and the relative argument
  // conf/c.toml must still match it.
  write_file(unit, "ExecStart=\"/e\" --config \"" + std::string(cwd) + "/conf/c.toml\" daemon\n");
  EXPECT_TRUE(unit_uses_config(unit, "conf/c.toml"));
}

using Service = testing::FakeSystemctl;

TEST_F(Service, InstallRefusesALineFeedAndWritesNothing) {
  // In the run that ran_again_through_a_unit_program reports, this test returns at once and counts
  // as passed, which the two-passed check further down relies on.
  if (testing::ran_again_through_a_unit_program()) return;
  paths::AppPaths paths;
  paths.config_file = dir_ / "home/.config/kestrune/config.toml";
  // The line feed is only in the configuration argument. The refusal must come before the systemd
  // directory is created and before any systemctl call is logged.
  auto unit = install(paths, dir_ / "home/a\nb.toml", true);
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().render(),
            "Kestrune configuration contains a control character unsupported by systemd units");
  EXPECT_FALSE(exists(dir_ / "home/.config/systemd"));
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(Service, InstallWritesARelativeConfigurationAbsolute) {
  if (testing::ran_again_through_a_unit_program()) return;
  // The fixture's TearDown restores the previous working directory.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  paths::AppPaths paths;
  paths.config_file = "home/.config/kestrune/config.toml";
  // The returned unit path stays relative, as derived from config_file, but ExecStart= carries the
  // configuration made absolute against the new working directory.
  auto unit = install(paths, "home/.config/kestrune/config.toml", false);
  ASSERT_TRUE(unit) << unit.error().render();
  EXPECT_EQ(*unit, "home/.config/systemd/user/kestrune.service");
  const std::string text = read_file(dir_ / "home/.config/systemd/user/kestrune.service");
  EXPECT_NE(
      text.find(" --config \"" + dir_.path() + "/home/.config/kestrune/config.toml\" daemon\n"),
      std::string::npos)
      << text;
  EXPECT_FALSE(exists(dir_ / "home/.config/systemd/user/kestrune.tmp"));
  // The reload comes before the enable, and nothing else is run.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable kestrune.service"}));
}

// The tests above write a unit naming this very test program. Where its path is one a unit
// cannot hold (a checkout under a folder holding `'`), they still pass.
TEST(ServiceInstallTests, PassWhereAUnitCannotNameTheTestProgram) {
  TempDir dir;
  // The test program is placed under a directory whose name holds a single quote, which generate
  // refuses in an executable path. Only the two Service.Install tests are then run from there.
  const std::string program = testing::place_program(std::filesystem::canonical("/proc/self/exe"),
                                                     dir / "it's a dir/tests");
  const testing::RunResult r = testing::run_program({program, "--gtest_filter=Service.Install*"},
                                                    testing::this_process_environment());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both tests must be reported as passed, even though no unit naming this program's path could be
  // generated.
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out;
}

TEST_F(Service, ReloadOfAnInactiveServiceRunsNothing) {
  // Passing false runs no systemctl command at all and yields a successful "not restarted".
  auto restarted = reload_if_was_active(false);
  ASSERT_TRUE(restarted) << restarted.error().render();
  EXPECT_FALSE(*restarted);
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(Service, ReloadOfAnActiveServiceTriesARestartAndChecksIt) {
  set_active(true);
  auto restarted = reload_if_was_active(true);
  ASSERT_TRUE(restarted) << restarted.error().render();
  EXPECT_TRUE(*restarted);
  // try-restart is followed by an is-active check. In the try-restart-stops mode the service ends
  // up inactive, and that turns into an error rather than a false result.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user try-restart kestrune.service",
                                               "--user is-active --quiet kestrune.service"}));
  mode("try-restart-stops");
  restarted = reload_if_was_active(true);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().render(), "kestrune.service stopped while applying setup changes");
}

TEST_F(Service, RestartThatDoesNotHoldFails) {
  // The two modes separate a restart that runs but leaves the service inactive from a failing
  // systemctl, and each gets its own message.
  mode("restart-stops");
  auto restarted = restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().render(), "kestrune.service did not remain active after restart");
  mode("fail");
  restarted = restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().render(), "systemctl --user command failed");
}

TEST_F(Service, MissingSystemctlIsReportedAndCountsAsInactive) {
  ::setenv("PATH", dir_.path().c_str(), 1);
  auto r = systemctl({"daemon-reload"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().render().starts_with("run systemctl --user: ")) << r.error().render();
  EXPECT_FALSE(is_active());
}

TEST_F(Service, WriteAtomicCreatesTheDirectoryAndLeavesNoTemporaryFile) {
  const std::string target = dir_ / "a/b/kestrune.service";
  // The first write creates the missing a/b directories and the second replaces the content. The
  // temporary name is the unit name with .tmp in place of .service.
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  EXPECT_FALSE(exists(dir_ / "a/b/kestrune.tmp"));
}

// What is left at the unit's temporary name is replaced, never written through.
TEST_F(Service, WriteAtomicDoesNotWriteThroughTheTemporaryName) {
  const std::string target = dir_ / "kestrune.service";
  const std::string temp = dir_ / "kestrune.tmp";
  const std::string victim = dir_ / "victim";
  write_file(victim, "precious");
  // A symlink and then a hard link to victim are left at the temporary name. In both rounds victim
  // keeps its content, so the temporary file is replaced rather than opened through the link.
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(write_atomic(target, "unit"));
  ASSERT_EQ(::link(victim.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(write_atomic(target, "unit again"));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(target), "unit again");
  // symlink_status looks at the target itself, so this fails if the target ended up as a link.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
}

// Anything but our unit file at the unit's path (a FIFO nobody writes, a device) is simply not a
// unit that uses the configuration: asking never hangs.
TEST(UnitUsesConfig, WhatIsNotARegularFileIsNotAUnit) {
  TempDir dir;
  const std::string fifo = dir / "kestrune.service";
  // Opening a FIFO with no writer for reading would block, and /dev/zero never ends, so both must
  // return false without reading them through.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(unit_uses_config(fifo, "/c/config.toml"));
  EXPECT_FALSE(unit_uses_config("/dev/zero", "/c/config.toml"));
}

}  // namespace
}  // namespace kestrune::setup::systemd
