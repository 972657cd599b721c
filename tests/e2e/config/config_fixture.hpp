#pragma once
// A private home for the configuration command: the configuration file passed with --config, and
// a pw-dump stand-in that fails, so that no real audio server is ever asked.
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {

class ConfigHome : public TempHome {
 public:
  ConfigHome() {
    prepend_path(fakes_dir() + "/bin");
    env["FAKE_PW_DUMP_EXIT"] = "1";
  }
  std::string path() const { return root() + "/conf/config.toml"; }
  RunResult config(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--config", path(), "config"});
    return run_kestrune(*this, args);
  }
  void write(const std::string& toml) const { write_file(path(), toml); }
};

// A configuration written by hand: comments, odd spacing and a key order of its own.
inline const std::string kHandWritten =
    "# my settings\n"
    "[model]   # the model\n"
    "voice = \"F2\"\n"
    "\n"
    "[backend]\n"
    "threads=4 # four\n";

}  // namespace kestrune::testing
