#include "config/model_config.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json_read.hpp"

namespace kestrune::config {
namespace {

constexpr std::array<std::string_view, 15> kFields = {
    "family",       "name",      "directory",       "file",        "duration_predictor",
    "text_encoder", "vector_estimator", "vocoder",   "tts_json",    "unicode_indexer",
    "voice_style",  "language",  "steps",           "voice",       "options"};

// The twelve text keys, in key order.
constexpr std::array<std::pair<std::string_view, std::string ModelConfig::*>, 12> kTextFields = {{
    {"family", &ModelConfig::family},
    {"name", &ModelConfig::name},
    {"directory", &ModelConfig::directory},
    {"file", &ModelConfig::file},
    {"duration_predictor", &ModelConfig::duration_predictor},
    {"text_encoder", &ModelConfig::text_encoder},
    {"vector_estimator", &ModelConfig::vector_estimator},
    {"vocoder", &ModelConfig::vocoder},
    {"tts_json", &ModelConfig::tts_json},
    {"unicode_indexer", &ModelConfig::unicode_indexer},
    {"voice_style", &ModelConfig::voice_style},
    {"language", &ModelConfig::language},
}};

}  // namespace

std::string toml_option_lines(const std::map<std::string, std::string>& options) {
  std::string out;
  for (const auto& [key, value] : options)
    out += fmt::format("{} = {}\n", toml::key_literal(key), toml::string_literal(value));
  return out;
}

toml::Mapped<std::map<std::string, std::string>> options_from_toml(const toml::Value& value) {
  auto entries = TOML_TRY(toml::read_string_map(value));
  return std::map<std::string, std::string>(entries.begin(), entries.end());
}

std::string ModelConfig::toml_keys() const {
  std::string out;
  for (const auto& [key, field] : kTextFields)
    out += fmt::format("{} = {}\n", key, toml::string_literal(this->*field));
  out += fmt::format("steps = {}\n", steps);
  out += fmt::format("voice = {}\n", voice.to_toml());
  return out;
}

std::string ModelConfig::toml_options() const { return toml_option_lines(options); }

toml::Mapped<ModelConfig> ModelConfig::from_toml(const toml::Value& value) {
  if (value.kind != toml::Kind::Table)
    return std::unexpected(toml::invalid_type(value, "struct ModelConfig"));
  ModelConfig out;
  for (const toml::Member& m : value.members) {
    bool text_field = false;
    for (const auto& [key, field] : kTextFields) {
      if (m.key == key) {
        out.*field = TOML_TRY(toml::read_string(m.value));
        text_field = true;
        break;
      }
    }
    if (text_field) continue;
    if (m.key == "steps") {
      out.steps = static_cast<std::int32_t>(
          TOML_TRY(toml::read_signed(m.value, INT32_MIN, INT32_MAX, "i32")));
    } else if (m.key == "voice") {
      out.voice = TOML_TRY(voices::VoiceSelection::from_toml(m.value));
    } else if (m.key == "options") {
      out.options = TOML_TRY(options_from_toml(m.value));
    } else {
      return std::unexpected(toml::unknown_field(m, kFields));
    }
  }
  return out;
}

json::Value ModelConfig::to_json_value() const {
  json::Value out = json::Value::object();
  for (const auto& [key, field] : kTextFields) out.add(std::string(key), this->*field);
  out.add("steps", steps);
  out.add("voice", voice.to_json());
  out.add("options", json::Value::object_of(options));
  return out;
}

Result<ModelConfig> ModelConfig::from_json(const json::Value& value) {
  ModelConfig out;
  json::ObjectReader in(value, "struct ModelConfig");
  for (const auto& [key, field] : kTextFields) in.optional(key, out.*field);
  in.optional("steps", out.steps).optional("voice", out.voice).optional("options", out.options);
  in.reject_unknown();
  TRY(in.finish());
  return out;
}

}  // namespace kestrune::config
