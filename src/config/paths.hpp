#pragma once
// The five per-user locations every role of the program works with, computed once at start-up
// from the environment. Computing them creates, checks and opens nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kestrune::paths {

// Looks up one environment variable: nothing when it is unset. A variable that is set, even to
// the empty string, is used byte for byte.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Environment process_environment();

// Ordinary path joining: a separator goes between the two sides unless the left one is empty or
// already ends in '/'; an absolute right side replaces the left one.
std::string join(std::string_view left, std::string_view right);

// Paths are byte strings: they need not be valid UTF-8.
struct AppPaths {
  std::string config_file;  // the TOML configuration file
  std::string data_dir;     // installed models and other persistent data
  std::string cache_dir;    // rebuildable caches
  std::string state_dir;    // state that outlives a run (last.wav)
  std::string runtime_dir;  // the daemon's socket and lock

  // From HOME, USER, TMPDIR and the XDG variables; each variable is read at most once.
  static AppPaths discover();
  static AppPaths discover(const Environment& env);

  // The daemon's control socket.
  std::string socket() const;

  // The JSON object with the five paths in field order. Fails with "path contains invalid UTF-8
  // characters" when a path is not UTF-8.
  Result<json::Value> to_json_value() const;
  Result<std::string> to_json() const;  // compact text
  // Reads the object form: any key order, all five required, other keys skipped.
  static Result<AppPaths> from_json(const json::Value& value);
  static Result<AppPaths> from_json_text(std::string_view text);

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

}  // namespace kestrune::paths
