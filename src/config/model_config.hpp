#pragma once
// The [model] table: which model the engines load and how. Plain data; reading checks types
// only, each engine validates what it uses.
#include <cstdint>
#include <map>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/toml.hpp"
#include "config/supertonic_files.hpp"
#include "config/voice.hpp"

namespace kestrune::config {

struct ModelConfig {
  std::string family = "supertonic";
  std::string name = "supertonic-3-gguf";
  std::string directory;  // blank: <data_dir>/models/<name>
  std::string file = "supertonic-3-orig.gguf";
  SupertonicFiles supertonic;
  std::string language = "en";
  std::int32_t steps = 8;
  voices::VoiceSelection voice;  // Id 0
  std::map<std::string, std::string> options;

  // The default table (a default-constructed record).
  static ModelConfig defaults() { return ModelConfig{}; }

  // The key lines of [model] (without its header) and the entries of [model.options].
  std::string toml_keys() const;
  std::string toml_options() const;
  static toml::Mapped<ModelConfig> from_toml(const toml::Value& value);

  // The object with the fifteen members in key order; sort its keys for the value form.
  json::Value to_json_value() const;
  static Result<ModelConfig> from_json(const json::Value& value);

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// Key lines "key = value" of a string map, in key order, for an options table.
std::string toml_option_lines(const std::map<std::string, std::string>& options);
// Reads an options table: every value must be a string.
toml::Mapped<std::map<std::string, std::string>> options_from_toml(const toml::Value& value);

}  // namespace kestrune::config
