#pragma once
// The user's configuration: the four tables of config.toml. Loading gives the defaults for
// whatever is absent and rejects unknown keys; saving writes the whole file in a fixed layout
// and replaces the old one in one rename.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/backend.hpp"
#include "config/model_config.hpp"
#include "config/paths.hpp"

namespace kestrune::config {

struct DaemonConfig {
  // The largest text, in bytes of UTF-8, that one speech request may carry.
  std::uint64_t max_text_bytes = 65536;
  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

struct AudioConfig {
  // "default" or "pipewire:<node.name>" as the program writes it; any string is read.
  std::string device = "default";
  static AudioConfig defaults() { return AudioConfig{}; }
  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct Config {
  backend::BackendConfig backend;
  ModelConfig model;
  DaemonConfig daemon;
  AudioConfig audio;

  // The default configuration (a default-constructed record).
  static Config defaults() { return Config{}; }

  // Reads the file at `path`: a path whose status cannot be read gives the defaults (and creates
  // nothing); otherwise "read config <path>" or "parse config <path>" over the cause.
  static Result<Config> load(const std::string& path);
  // Writes the whole configuration through the temporary file beside `path` and renames it over
  // `path`. Validates nothing.
  Result<void> save(const std::string& path) const;

  // The text `save` writes. Fails only with "path contains invalid UTF-8 characters".
  Result<std::string> to_toml() const;
  // Reads a TOML document (the contents of config.toml); errors carry the rendered position.
  static Result<Config> from_toml(std::string_view text);

  // The compact JSON form (tables in key order) handed to worker processes.
  Result<json::Value> to_json_value() const;
  Result<std::string> to_json() const;
  // The generic value form (every object's members sorted by key) of the configuration command.
  Result<json::Value> to_value() const;
  static Result<Config> from_json(const json::Value& value);
  static Result<Config> from_json_text(std::string_view text);

  // The directory of the configured model's files: model.directory when it holds anything but
  // white space, else <data_dir>/models/<name>. Touches no file.
  std::string model_directory(const paths::AppPaths& paths) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The temporary file through which `path` is saved: its extension replaced by "toml.tmp"
// (config.toml -> config.toml.tmp, settings.conf -> settings.toml.tmp, config -> config.toml.tmp).
std::string temporary_path(const std::string& path);

}  // namespace kestrune::config
