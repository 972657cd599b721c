/*
 * Converts ModelConfig to and from TOML and JSON. One list of its twelve string keys paired with
 * member pointers drives every direction, so key names and their order match between reading and
 * writing. steps, voice and options are handled by hand after that list. Writing and reading of a
 * string-to-string options map are exposed as free functions for other tables to share.
 */
#include "config/model_config.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace kestrune::config {
namespace {

// The twelve text keys in key order, with the field each names in `m` (a ModelConfig, or a
// const one).
template <typename M>
auto text_fields(M& m) {
  using Field = decltype(&m.family);
  // Field is a pointer to std::string, or to const std::string when M is const, so one function
  // serves both filling (from_toml, from_json) and writing (toml_keys, to_json_value).
  std::vector<std::pair<std::string_view, Field>> out{
      {"family", &m.family}, {"name", &m.name}, {"directory", &m.directory}, {"file", &m.file}};
  // `member` is a pointer to a SupertonicFiles member, and .* on m.supertonic gives that file
  // name's string, in the order keys() lists them.
  for (const auto& [key, member] : SupertonicFiles::keys())
    out.emplace_back(key, &(m.supertonic.*member));
  out.emplace_back("language", &m.language);
  return out;
}

// Every key of the table, in key order, for the unknown-key message.
const std::vector<std::string_view>& all_keys() {
  // Built once, on first use, from a throwaway ModelConfig: only the key names are kept, and the
  // pointers into `m` die with it. C++ guarantees the static is initialised only once even across
  // threads.
  static const std::vector<std::string_view> keys = [] {
    ModelConfig m;
    std::vector<std::string_view> out;
    for (const auto& [key, field] : text_fields(m)) out.push_back(key);
    out.insert(out.end(), {"steps", "voice", "options"});
    return out;
  }();
  return keys;
}

}  // namespace

// A std::map yields its entries sorted by key, so the lines come out in that order. key_literal
// keeps a name containing dots or spaces as one TOML key.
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
  for (const auto& [key, field] : text_fields(*this))
    out += fmt::format("{} = {}\n", key, toml::string_literal(*field));
  out += fmt::format("steps = {}\n", steps);
  out += fmt::format("voice = {}\n", voice.to_toml());
  return out;
}

std::string ModelConfig::toml_options() const { return toml_option_lines(options); }

toml::Mapped<ModelConfig> ModelConfig::from_toml(const toml::Value& value) {
  // Anything other than a table is refused before any member is read.
  if (value.kind != toml::Kind::Table)
    return std::unexpected(toml::invalid_type(value, "struct ModelConfig"));
  ModelConfig out;
  // Members are applied in file order; should the same key appear twice in value.members, the
  // later value overwrites the earlier one here.
  for (const toml::Member& m : value.members) {
    bool text_field = false;
    for (const auto& [key, field] : text_fields(out)) {
      if (m.key == key) {
        *field = TOML_TRY(toml::read_string(m.value));
        text_field = true;
        break;
      }
    }
    if (text_field) continue;
    if (m.key == "steps") {
      // read_signed already bounds the value to the int32 range, so the cast cannot narrow.
      out.steps = static_cast<std::int32_t>(
          TOML_TRY(toml::read_signed(m.value, INT32_MIN, INT32_MAX, "i32")));
    } else if (m.key == "voice") {
      out.voice = TOML_TRY(voices::VoiceSelection::from_toml(m.value));
    } else if (m.key == "options") {
      out.options = TOML_TRY(options_from_toml(m.value));
    } else {
      // The first unknown key ends the read, and the partly filled `out` is discarded.
      return std::unexpected(toml::unknown_field(m, all_keys()));
    }
  }
  return out;
}

json::Value ModelConfig::to_json_value() const {
  json::Value out = json::Value::object();
  for (const auto& [key, field] : text_fields(*this)) out.add(std::string(key), *field);
  out.add("steps", steps);
  out.add("voice", voice.to_json());
  out.add("options", json::Value::object_of(options));
  return out;
}

Result<ModelConfig> ModelConfig::from_json(const json::Value& value) {
  ModelConfig out;
  json::ObjectReader in(value, "struct ModelConfig");
  // Every key is optional: an absent one keeps the value a default-constructed ModelConfig has.
  for (const auto& [key, field] : text_fields(out)) in.optional(key, *field);
  in.optional("steps", out.steps).optional("voice", out.voice).optional("options", out.options);
  in.reject_unknown();
  TRY(in.finish());
  return out;
}

}  // namespace kestrune::config
