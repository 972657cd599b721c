// `setup runtime` without options on a terminal: the guided flow, with the provider stand-in
// configured so that the packaged CPU provider is the recommendation on any machine without
// OpenVINO.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/harness.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

class GuidedRuntimeTest : public ::testing::Test {
 protected:
  GuidedRuntimeTest() {
    home.prepend_path(fakes_dir() + "/bin");
    home.env["FAKE_PW_DUMP_EXIT"] = "1";
    home.env["FAKE_SYSTEMCTL_LOG"] = home.root() + "/systemctl.log";
    home.env["FAKE_SYSTEMCTL_STATE"] = home.root() + "/systemctl-state";
    fs::create_directories(home.root() + "/systemctl-state");
    fs::create_directories(home.config_dir());
    // The canonical, absolute path is kept so the expected `library = "…"` line in the saved file
    // can be compared as an exact string.
    library = fs::canonical(fakes_build_dir() + "/audiocpp/libaudiocpp.so").string();
    // The text is kept so that a cancelled run can be checked as leaving the file byte for byte
    // unchanged.
    config = "[backend]\nruntime = \"default\"\ndevice = \"auto\"\nlibrary = \"" + library + "\"\n";
    write_file(home.config_file(), config);
  }
  // With no selection options and a terminal of 80 by 24, the program takes the guided menu path
  // instead of printing the report.
  PtyProcess start() {
    return PtyProcess({kestrune_binary(), "setup", "runtime"}, home.envp(), 80, 24);
  }

  TempHome home;
  std::string library;
  std::string config;
};

TEST_F(GuidedRuntimeTest, EscapeInTheRuntimeMenuCancels) {
  PtyProcess p = start();
  ASSERT_TRUE(p.read_until("Kestrune runtime")) << p.output();
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  // A lone escape byte with nothing after it is read as the Esc key.
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_NE(p.output().find("Runtime setup cancelled.\r\n"), std::string::npos) << p.output();
  EXPECT_EQ(read_file(home.config_file()), config);
  // The terminal attributes are read after the program exits and must pass `cooked`, so the menu's
  // input mode must not outlive the run.
  const std::optional<termios> t = p.attributes();
  ASSERT_TRUE(t);
  EXPECT_TRUE(cooked(*t));
}

TEST_F(GuidedRuntimeTest, TheRecommendedChoicesApplyAfterTheProbe) {
  PtyProcess p = start();
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  EXPECT_NE(p.output().find("audio.cpp · CPU · Recommended"), std::string::npos) << p.output();
  // Later waits pass `seen` so that the "Esc cancel" already printed by this menu cannot satisfy
  // the wait for the next menu.
  size_t seen = p.output().size();
  p.write("\r");
  ASSERT_TRUE(p.read_until("Kestrune device", std::chrono::seconds(20), seen)) << p.output();
  ASSERT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20), seen)) << p.output();
  seen = p.output().size();
  p.write("\r");
  ASSERT_TRUE(p.read_until("Apply Kestrune runtime", std::chrono::seconds(20), seen)) << p.output();
  ASSERT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20), seen)) << p.output();
  // Enter on the Apply menu confirms; nothing further is awaited, so `seen` is not advanced here.
  p.write("\r");
  EXPECT_EQ(p.wait(), 0) << p.output();
  // No model is installed, so only the provider ABI is proved and the message sends the user on to
  // model setup.
  EXPECT_NE(p.output().find("Runtime provider configured: default on cpu; provider ABI passed. "
                            "Model setup must still run the file-only synthesis proof.\r\n"),
            std::string::npos)
      << p.output();
  const std::string saved = read_file(home.config_file());
  // The saved device changes from the configured auto to the recommended cpu.
  EXPECT_NE(saved.find("device = \"cpu\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("library = \"" + library + "\""), std::string::npos) << saved;
}

}  // namespace
}  // namespace kestrune::testing
