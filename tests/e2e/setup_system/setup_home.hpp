#pragma once
// A private home for the service, launcher and check commands: the systemctl, pw-play and
// pw-dump stand-ins first on PATH (pw-dump fails, so no audio server is asked), the systemctl
// stand-in's state and log inside the home, and the program (the built one unless the test gives
// another) at a path that a unit and a desktop entry can hold, whatever the checkout's path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/unit_program.hpp"

namespace kestrune::testing {

class SetupHome : public TempHome {
 public:
  explicit SetupHome(const std::string& program = kestrune_binary()) : program_(program) {
    prepend_path(fakes_dir() + "/bin");
    env["FAKE_PW_DUMP_EXIT"] = "1";
    env["FAKE_SYSTEMCTL_LOG"] = root() + "/systemctl.log";
    env["FAKE_SYSTEMCTL_STATE"] = root() + "/systemctl-state";
    std::filesystem::create_directories(root() + "/systemctl-state");
  }
  std::string unit_path() const { return home() + "/.config/systemd/user/kestrune.service"; }
  std::string launcher_path() const {
    return home() + "/.local/share/applications/kestrune-settings.desktop";
  }
  void set_active(bool active) const {
    if (active)
      write_file(root() + "/systemctl-state/active", "");
    else
      ::unlink((root() + "/systemctl-state/active").c_str());
  }
  bool active() const { return exists(root() + "/systemctl-state/active"); }
  bool enabled() const { return exists(root() + "/systemctl-state/enabled"); }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    const std::string log = root() + "/systemctl.log";
    if (!exists(log)) return lines;
    std::string line;
    for (char c : read_file(log)) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  void clear_calls() const { ::unlink((root() + "/systemctl.log").c_str()); }
  // A PATH holding only what the test chooses.
  void path_without_systemctl() {
    const std::string dir = root() + "/bin-no-systemctl";
    std::filesystem::create_directories(dir);
    env["PATH"] = dir;
  }
  // The program the home runs, as the unit and the entry name it.
  const std::string& program() const { return program_.path(); }
  RunResult run(const std::vector<std::string>& args, const RunOptions& opts = {}) const {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, envp(), opts);
  }

 private:
  UnitProgram program_;
};

}  // namespace kestrune::testing
