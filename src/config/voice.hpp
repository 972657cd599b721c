#pragma once
// A voice as chosen by the user: its number or its name, held as written until it is resolved
// against a concrete voice list.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/toml.hpp"

namespace kestrune::voices {

// One selectable voice: its name ("M1", "af_heart") and the number the engine is given.
struct Voice {
  std::string name;
  std::int32_t id = 0;
  friend bool operator==(const Voice&, const Voice&) = default;
};

// Either a voice number (`Id`) or a voice name (`Name`). The two never stand for each other: a
// name made of digits is not the number.
class VoiceSelection {
 public:
  VoiceSelection() = default;  // Id 0
  static VoiceSelection id(std::int32_t n) { return VoiceSelection(n); }
  static VoiceSelection name(std::string s) { return VoiceSelection(std::move(s)); }

  // Command-line text: trimmed; a signed 32-bit decimal number is an Id, anything else a Name.
  // Fails with "voice must not be empty".
  static Result<VoiceSelection> from_str(std::string_view text);

  bool is_id() const { return std::holds_alternative<std::int32_t>(value_); }
  bool is_name() const { return !is_id(); }
  std::int32_t id_value() const { return std::get<std::int32_t>(value_); }
  const std::string& name_value() const { return std::get<std::string>(value_); }

  // The number in decimal, or the name exactly.
  std::string display() const;

  // Id: equal ids. Name: equal names ignoring ASCII letter case only.
  bool matches(const Voice& voice) const;
  // The id of the first matching voice, or "voice <selection> is unavailable; choose <choices>".
  Result<std::int32_t> resolve(std::span<const Voice> voices) const;

  // A bare number or string.
  json::Value to_json() const;
  std::string to_toml() const;
  // An integer in the signed 32-bit range is an Id; a string is a Name exactly as stored;
  // anything else is "data did not match any variant of untagged enum VoiceSelection".
  static Result<VoiceSelection> from_json(const json::Value& value);
  static toml::Mapped<VoiceSelection> from_toml(const toml::Value& value);

  friend bool operator==(const VoiceSelection&, const VoiceSelection&) = default;

 private:
  explicit VoiceSelection(std::int32_t n) : value_(n) {}
  explicit VoiceSelection(std::string s) : value_(std::move(s)) {}
  std::variant<std::int32_t, std::string> value_{std::int32_t{0}};
};

}  // namespace kestrune::voices

namespace kestrune::json {
template <>
struct Convert<voices::VoiceSelection> {
  static Result<voices::VoiceSelection> from(const Value& v) {
    return voices::VoiceSelection::from_json(v);
  }
};
}  // namespace kestrune::json
