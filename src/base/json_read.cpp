/*
 * Implements the typed reader's error texts, its conversions and the record reader's walk over an
 * object's members. ObjectReader collects bindings first, then `finish` matches each member to a
 * binding and assigns converted values as it goes. A thread-local position override, installed and
 * restored by OverrideScope, lets an errors_at_end reader move every error raised beneath it to
 * that object's end. `error_at` reads the override, so every error built here goes through it.
 */
#include "base/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "base/text.hpp"

namespace kestrune::json {

namespace {

// Set while an ObjectReader in errors_at_end mode converts its members: every error raised
// beneath it, however deep, is reported at that object's end. The outermost such reader wins.
thread_local std::optional<Position> position_override;

// Installs `p` only when no override is active, so the outermost errors_at_end reader keeps its
// position. The destructor restores the saved value, so the override is cleared on every return
// from `finish`, including early failures. Copying is deleted so the restore happens exactly once.
class OverrideScope {
 public:
  explicit OverrideScope(std::optional<Position> p) : saved_(position_override) {
    if (p && !position_override) position_override = p;
  }
  ~OverrideScope() { position_override = saved_; }
  OverrideScope(const OverrideScope&) = delete;
  OverrideScope& operator=(const OverrideScope&) = delete;

 private:
  std::optional<Position> saved_;
};

// A float as messages show it: plain decimal, shortest round trip, ".0" on integral values.
template <typename F>
std::string display_float(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  // Fixed format with no precision gives the shortest round-trip digits in plain decimal, never
  // exponent form.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // A value such as 100 formats as "100" and becomes "100.0"; 1.5 already has a point and is left
  // as is.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string backquoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string found(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "unit value";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return fmt::format("integer `{}`", v.as_i64());
    case Kind::UInt:
      return fmt::format("integer `{}`", v.as_u64());
    case Kind::Float:
      // An f32 value is narrowed back to float so it shows the float's own shortest digits, for
      // example "0.1" rather than the widened double's longer expansion.
      return fmt::format("floating point `{}`",
                         v.is_f32() ? display_float(static_cast<float>(v.as_double()))
                                    : display_float(v.as_double()));
    case Kind::String:
      return "string " + text::quoted(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string position_suffix(Position p) {
  if (!p.known()) return {};
  return fmt::format(" at line {} column {}", p.line, p.column);
}

Error error_at(Position p, std::string message) {
  return Error(message + position_suffix(position_override.value_or(p)));
}

Error error_at(const Value& v, std::string message) {
  return error_at(v.end(), std::move(message));
}

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", found(v), expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid value: {}, expected {}", found(v), expected));
}

Error untagged_enum_mismatch(const Value& v, std::string_view name) {
  return error_at(v, fmt::format("data did not match any variant of untagged enum {}", name));
}

// For example, three names give "one of `a`, `b`, `c`". The empty case returns "", and both
// message builders check for an empty list first.
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      return "one of " + backquoted_list(names);
  }
}

std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, expected_names(names));
}

std::string unknown_field_message(std::string_view field, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, expected_names(names));
}

// ---- Conversions ----------------------------------------------------------------------------

Result<bool> Convert<bool>::from(const Value& v) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> Convert<std::string>::from(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<float> Convert<float>::from(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f32"));
  return v.as_f32();
}

Result<double> Convert<double>::from(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.as_double();
}

namespace detail {

Result<std::int64_t> signed_integer(const Value& v, std::int64_t min, std::int64_t max,
                                    std::string_view what) {
  if (!v.is_integer()) return fail(invalid_type(v, what));
  // A UInt is never negative, so only `max` is checked. The comparison is unsigned, so values
  // above the int64 range fail instead of wrapping.
  if (v.kind() == Kind::UInt) {
    if (v.as_u64() > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, what));
    return static_cast<std::int64_t>(v.as_u64());
  }
  std::int64_t n = v.as_i64();
  if (n < min || n > max) return fail(invalid_value(v, what));
  return n;
}

Result<std::uint64_t> unsigned_integer(const Value& v, std::uint64_t max, std::string_view what) {
  if (!v.is_integer()) return fail(invalid_type(v, what));
  // The negative check comes first because as_u64 on a negative Int wraps. For example, -1 read as
  // u8 is an invalid value, not a huge number.
  if (v.is_negative_integer() || v.as_u64() > max) return fail(invalid_value(v, what));
  return v.as_u64();
}

}  // namespace detail

// ---- Records --------------------------------------------------------------------------------

ObjectReader::ObjectReader(const Value& object, std::string expected)
    : object_(object), expected_(std::move(expected)) {}

ObjectReader& ObjectReader::reject_unknown() {
  reject_unknown_ = true;
  return *this;
}

ObjectReader& ObjectReader::reject_unknown(std::vector<std::string_view> expected_keys) {
  reject_unknown_ = true;
  expected_keys_ = std::move(expected_keys);
  explicit_expected_keys_ = true;
  return *this;
}

ObjectReader& ObjectReader::errors_at_end() {
  errors_at_end_ = true;
  return *this;
}

Result<void> ObjectReader::finish() {
  // The scope lasts until `finish` returns, so the type check, member conversions, nested readers
  // and missing-field errors all see the override.
  OverrideScope scope(errors_at_end_ ? std::optional(object_.end()) : std::nullopt);
  if (!object_.is_object()) return fail(invalid_type(object_, expected_));
  // By default the expected keys are the bound keys in binding order, rebuilt on every call.
  if (reject_unknown_ && !explicit_expected_keys_) {
    expected_keys_.clear();
    for (const Binding& b : bindings_) expected_keys_.push_back(b.key);
  }
  // Clearing the flags lets a second `finish` detect duplicates and missing fields afresh.
  for (Binding& b : bindings_) b.seen = false;
  for (const Member& m : object_.members()) {
    Binding* binding = nullptr;
    // A linear search: if a key is bound twice, only the first binding ever matches it.
    for (Binding& b : bindings_)
      if (b.key == m.key) {
        binding = &b;
        break;
      }
    if (!binding) {
      if (reject_unknown_)
        return fail(error_at(m.key_end, unknown_field_message(m.key, expected_keys_)));
      continue;
    }
    // Only bound keys are checked for duplicates. A repeated unknown key is skipped each time, or
    // rejected at its first occurrence.
    if (binding->seen) return fail(error_at(m.key_end, fmt::format("duplicate field `{}`", m.key)));
    binding->seen = true;
    // Fields are assigned as they are met, so on a later failure the earlier outputs are already
    // overwritten.
    TRY(binding->assign(m.value));
  }
  // Missing fields are checked only after every member converts, so an error inside a member is
  // reported before a missing field.
  for (const Binding& b : bindings_)
    if (b.required && !b.seen)
      return fail(error_at(object_, fmt::format("missing field `{}`", b.key)));
  return {};
}

// Looks at the object directly, independent of the bindings. Returns false when the value is not
// an object.
bool ObjectReader::has(std::string_view key) const {
  if (!object_.is_object()) return false;
  return object_.find(key) != nullptr;
}

}  // namespace kestrune::json
