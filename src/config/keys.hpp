#pragma once
// The settable keys of config.toml, written once as data: what the configuration command's
// schema lists, what `set` parses and stores, and what `unset` puts back. Every consumer walks
// this table, so a key added here is described, settable and resettable at once.
//
// This file knows only the configuration record. How a value is parsed (runtime names, voices,
// audio selectors) and how the schema's live parts are filled (voices, devices, runtime
// availability) is done by the command, which switches on the table's tags.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace kestrune::config::keys {

// The schema's "type" of a key.
enum class Type { Enum, String, Integer, Path, PathList };
std::string_view name(Type type);

// How `set` reads the text it is given.
enum class Reader {
  Text,          // stored exactly as written
  Path,          // stored exactly as written, as a present path
  PathList,      // split at every ":", empty pieces kept
  Runtime,       // a runtime name
  Fallback,      // a fallback policy name
  Decimal,       // a decimal integer of the field's width
  Voice,         // a voice selection
  OutputDevice,  // an output device selector
};

// Which part of the schema entry is computed from the live system rather than copied.
enum class Fill {
  AsLoaded,        // value as loaded; fixed choices (if any) from the table
  RuntimeChoices,  // runtime name; choices with their availability
  ModelDirectory,  // the directory in use; the configured text as file_value
  FamilySteps,     // description and minimum depend on model.family
  VoiceChoices,    // the voice value and the voices of the model
  DeviceChoices,   // the device inventory's choices and its discovery error
};

// The field a key stands for: a function giving a reference to it inside a configuration.
using Field = std::variant<std::string& (*)(Config&), std::optional<std::string>& (*)(Config&),
                           std::vector<std::string>& (*)(Config&), std::uint16_t& (*)(Config&),
                           std::uint32_t& (*)(Config&), std::uint64_t& (*)(Config&),
                           std::int32_t& (*)(Config&), backend::Runtime& (*)(Config&),
                           backend::Fallback& (*)(Config&), voices::VoiceSelection& (*)(Config&)>;

struct Key {
  std::string_view key;  // "backend.threads"
  Type type;
  std::string_view section;  // "Backend"
  std::string_view label;
  std::string_view description;
  Reader reader;
  Field field;
  Fill fill = Fill::AsLoaded;
  std::span<const std::string_view> choices = {};  // plain enums only
  std::optional<std::int64_t> min = std::nullopt;
  std::optional<std::int64_t> max = std::nullopt;
};

// A free-form string map whose entries are addressed as prefix + name.
struct Collection {
  std::string_view prefix;  // "backend.options."
  std::string_view section;
  std::string_view label;
  std::string_view description;
  std::map<std::string, std::string>& (*field)(Config&);
};

// The 26 keys in schema order, and the two collections.
std::span<const Key> all();
std::span<const Collection> collections();

// The key named exactly `name`, or none.
const Key* find(std::string_view name);
// The collection whose prefix `name` starts with, when `name` is at least as long as the prefix.
const Collection* find_collection(std::string_view name);

// The field's value in the generic JSON form of the configuration: paths as strings or null,
// runtime and fallback by name, the voice as a number or a string.
json::Value value_of(const Config& config, const Key& key);

// Writes the field's default (that of a default configuration) into `config`.
void reset(Config& config, const Key& key);

// The description of model.steps when the family does not use it.
inline constexpr std::string_view kKokoroStepsDescription =
    "Supertonic denoising steps; unused by Kokoro (0)";

}  // namespace kestrune::config::keys
