#pragma once
// A private home for the configuration command: the configuration file passed with --config, and
// a pw-dump stand-in that fails, so that no real audio server is ever asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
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

// Every object of a printed document lists its members in ascending byte order of their names.
inline void expect_sorted_everywhere(const nlohmann::ordered_json& v, const std::string& where) {
  if (v.is_object()) {
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << where;
    for (auto it = v.begin(); it != v.end(); ++it)
      expect_sorted_everywhere(it.value(), where + "." + it.key());
  } else if (v.is_array()) {
    for (const auto& item : v) expect_sorted_everywhere(item, where + "[]");
  }
}

// A configuration written by hand: comments, odd spacing and a key order of its own.
inline const std::string kHandWritten =
    "# my settings\n"
    "[model]   # the model\n"
    "voice = \"F2\"\n"
    "\n"
    "[backend]\n"
    "threads=4 # four\n";

}  // namespace kestrune::testing
