/*
 * Parses, matches, resolves and writes out a voice selection. Each reader chooses Id or Name from
 * the input's own type or form, and resolve turns a selection into a voice number by scanning a
 * list with matches.
 */
#include "config/voice.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kestrune::voices {

namespace {
constexpr std::string_view kUntagged = "data did not match any variant of untagged enum VoiceSelection";
}

Result<VoiceSelection> VoiceSelection::from_str(std::string_view input) {
  std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return fail("voice must not be empty");
  // " 7 " becomes Id 7, "M1" becomes Name "M1", and a decimal beyond the 32-bit range stays a
  // Name.
  if (auto n = text::parse_i32(trimmed)) return id(*n);
  return name(std::string(trimmed));
}

std::string VoiceSelection::display() const {
  return is_id() ? std::to_string(id_value()) : name_value();
}

bool VoiceSelection::matches(const Voice& voice) const {
  if (is_id()) return id_value() == voice.id;
  return text::equals_ignore_ascii_case(name_value(), voice.name);
}

// The first match wins: with voices M1 (0) and F1 (1), Name "f1" resolves to 1, while Id 9 fails
// with "voice 9 is unavailable; choose M1 (0), F1 (1)".
Result<std::int32_t> VoiceSelection::resolve(std::span<const Voice> voices) const {
  for (const Voice& v : voices)
    if (matches(v)) return v.id;
  std::string choices;
  for (const Voice& v : voices) {
    if (!choices.empty()) choices += ", ";
    choices += fmt::format("{} ({})", v.name, v.id);
  }
  return fail(fmt::format("voice {} is unavailable; choose {}", display(), choices));
}

json::Value VoiceSelection::to_json() const {
  return is_id() ? json::Value(id_value()) : json::Value(name_value());
}

std::string VoiceSelection::to_toml() const {
  return is_id() ? std::to_string(id_value()) : toml::string_literal(name_value());
}

Result<VoiceSelection> VoiceSelection::from_json(const json::Value& value) {
  if (value.is_integer()) {
    // A signed integer is checked against both bounds, an unsigned one only against INT32_MAX; an
    // integer out of range falls through to the mismatch error.
    bool fits = value.kind() == json::Kind::Int
                    ? value.as_i64() >= INT32_MIN && value.as_i64() <= INT32_MAX
                    : value.as_u64() <= static_cast<std::uint64_t>(INT32_MAX);
    if (fits) return id(static_cast<std::int32_t>(value.as_i64()));
  } else if (value.is_string()) {
    return name(value.as_string());
  }
  return fail(json::untagged_enum_mismatch(value, "VoiceSelection"));
}

toml::Mapped<VoiceSelection> VoiceSelection::from_toml(const toml::Value& value) {
  if (value.kind == toml::Kind::Integer) {
    auto n = toml::read_signed(value, INT32_MIN, INT32_MAX, "i32");
    if (n) return id(static_cast<std::int32_t>(*n));
  } else if (value.kind == toml::Kind::String) {
    return name(value.text);
  }
  return toml::reject(value.span, std::string(kUntagged));
}

}  // namespace kestrune::voices
