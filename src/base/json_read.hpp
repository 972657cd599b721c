#pragma once
// Typed reading of JSON values into records, with the reader's fixed error wording:
//   "invalid type: <found>, expected <what>"          wrong JSON type
//   "invalid value: integer `n`, expected u32"         integer outside the target's range
//   "missing field `x`", "duplicate field `x`"
//   "unknown field `k`, expected one of `a`, `b`"      (when unknown keys are rejected)
//   "unknown variant `v`, expected one of `a`, `b`"
// each followed by " at line L column C": the position after the offending key (duplicate and
// unknown fields), after the offending value (type and value errors), or after the object's
// closing brace (missing fields). Values built in memory have no position and get no suffix.
//
// A record reader binds its fields and lets `finish` walk the members in document order, so the
// first error reported is the first one in the input:
//
//   Result<Request> read_request(const json::Value& v) {
//     Request r;
//     json::ObjectReader in(v, "struct Request");
//     in.required("protocol", r.protocol)
//         .required("id", r.id)
//         .optional("output", r.output)              // std::optional<std::string>: null or absent
//         .optional("voice", r.voice, read_voice)    // custom conversion
//         .reject_unknown();                         // or leave out to skip unknown keys
//     TRY(in.finish());
//     return r;
//   }
//
// Types convert through json::Convert<T>; specialise it (static Result<T> from(const Value&))
// to make a type usable in `required`/`optional` without passing a function.
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kestrune::json {

// ---- Error texts ----------------------------------------------------------------------------

// What was found, as error messages describe it: string "text" (quoted form), integer `5`,
// floating point `1.5` (integral ones with ".0"), boolean `true`, unit value (null), map, sequence.
std::string found(const Value& v);

// `message` followed by " at line L column C" for the value's end position (or for the position
// that an enclosing ObjectReader in errors_at_end mode imposes); no suffix for unknown positions.
Error error_at(const Value& v, std::string message);
Error error_at(Position p, std::string message);
// " at line L column C", or "" for an unknown position.
std::string position_suffix(Position p);

// "invalid type: <found>, expected <expected>" at the value.
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the value.
Error invalid_value(const Value& v, std::string_view expected);
// "data did not match any variant of untagged enum <name>" at the value.
Error untagged_enum_mismatch(const Value& v, std::string_view name);

// The list of names in the reader's wording: "one of `a`, `b`, `c`", "`a` or `b`", "`a`";
// "" when the list is empty (the callers below then say "there are no variants/fields").
std::string expected_names(std::span<const std::string_view> names);
// "unknown variant `v`, expected one of ..." ("unknown variant `v`, there are no variants").
std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> names);
// "unknown field `k`, expected one of ..." ("unknown field `k`, there are no fields").
std::string unknown_field_message(std::string_view field, std::span<const std::string_view> names);

// ---- Conversions ----------------------------------------------------------------------------

// Convert<T>::from(value) -> Result<T>. Provided for bool, std::string, the integer types, float,
// double, Value (any JSON, unchanged), std::optional<T> (null is empty), std::vector<T> and
// std::map<std::string, T> (a repeated key keeps its last value).
template <typename T>
struct Convert;

template <typename T>
Result<T> from_value(const Value& v) {
  return Convert<T>::from(v);
}

// Parses `text` and converts the value; parse errors and conversion errors alike carry positions.
template <typename T>
Result<T> read(std::string_view text) {
  Value v = TRY(parse(text));
  return Convert<T>::from(v);
}

template <>
struct Convert<Value> {
  static Result<Value> from(const Value& v) { return v; }
};

template <>
struct Convert<bool> {
  static Result<bool> from(const Value& v);
};

template <>
struct Convert<std::string> {
  static Result<std::string> from(const Value& v);
};

namespace detail {
template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1)
      return "i8";
    else if constexpr (sizeof(I) == 2)
      return "i16";
    else if constexpr (sizeof(I) == 4)
      return "i32";
    else
      return "i64";
  } else {
    if constexpr (sizeof(I) == 1)
      return "u8";
    else if constexpr (sizeof(I) == 2)
      return "u16";
    else if constexpr (sizeof(I) == 4)
      return "u32";
    else
      return "u64";
  }
}
// Checks that `v` is an integer within [min, max] and returns it widened; the errors name `what`.
Result<std::int64_t> signed_integer(const Value& v, std::int64_t min, std::int64_t max,
                                    std::string_view what);
Result<std::uint64_t> unsigned_integer(const Value& v, std::uint64_t max, std::string_view what);
}  // namespace detail

template <std::integral I>
requires(!std::same_as<I, bool>) struct Convert<I> {
  static Result<I> from(const Value& v) {
    constexpr std::string_view what = detail::integer_name<I>();
    if constexpr (std::is_signed_v<I>) {
      auto n = TRY(detail::signed_integer(v, std::numeric_limits<I>::min(),
                                          std::numeric_limits<I>::max(), what));
      return static_cast<I>(n);
    } else {
      auto n = TRY(detail::unsigned_integer(v, std::numeric_limits<I>::max(), what));
      return static_cast<I>(n);
    }
  }
};

// Any JSON number is accepted (integers too), as the float nearest to it: a number read from text
// is rounded once from that text, and one beyond the float range becomes infinite.
template <>
struct Convert<float> {
  static Result<float> from(const Value& v);
};
template <>
struct Convert<double> {
  static Result<double> from(const Value& v);
};

template <typename T>
struct Convert<std::optional<T>> {
  static Result<std::optional<T>> from(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    T inner = TRY(Convert<T>::from(v));
    return std::optional<T>(std::move(inner));
  }
};

template <typename T>
struct Convert<std::vector<T>> {
  static Result<std::vector<T>> from(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) out.push_back(TRY(Convert<T>::from(item)));
    return out;
  }
};

template <typename T>
struct Convert<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> from(const Value& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const Member& m : v.members()) out.insert_or_assign(m.key, TRY(Convert<T>::from(m.value)));
    return out;
  }
};

// ---- Enumerations ---------------------------------------------------------------------------

// One row of an enumeration's name table: enumerations are written and read as these names.
template <typename E>
struct EnumName {
  E value;
  std::string_view name;
};

// Reads a string naming one of the rows (exactly, case-sensitive). Not a string:
// "invalid type: <found>, expected <expected>" (for example expected "enum Runtime"); an unknown
// name: "unknown variant `v`, expected one of ..." listing the names in table order.
template <typename E, std::size_t N>
Result<E> read_enum(const Value& v, const std::array<EnumName<E>, N>& table,
                    std::string_view expected) {
  if (!v.is_string()) return fail(invalid_type(v, expected));
  for (const auto& row : table)
    if (row.name == v.as_string()) return row.value;
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return fail(error_at(v, unknown_variant_message(v.as_string(), names)));
}

// The name of `value` in the table (empty when the table lacks it).
template <typename E, std::size_t N>
std::string_view enum_name(E value, const std::array<EnumName<E>, N>& table) {
  for (const auto& row : table)
    if (row.value == value) return row.name;
  return {};
}

// ---- Records --------------------------------------------------------------------------------

class ObjectReader {
 public:
  // `object`, the bound variables and the keys (normally string literals) must outlive the
  // reader. `expected` names the record in the type error raised when `object` is not an
  // object, e.g. "struct Request".
  ObjectReader(const Value& object, std::string expected);

  // A field that must be present; `out` is assigned when `finish` meets it.
  template <typename T>
  ObjectReader& required(std::string_view key, T& out) {
    return bind(key, true, out, [](const Value& v) { return Convert<T>::from(v); });
  }
  template <typename T, typename F>
  ObjectReader& required(std::string_view key, T& out, F convert) {
    return bind(key, true, out, std::move(convert));
  }
  // A field that may be absent, in which case `out` keeps the value it had (the default).
  // Null is converted like any other value (so it empties a std::optional and is a type error
  // for a plain string).
  template <typename T>
  ObjectReader& optional(std::string_view key, T& out) {
    return bind(key, false, out, [](const Value& v) { return Convert<T>::from(v); });
  }
  template <typename T, typename F>
  ObjectReader& optional(std::string_view key, T& out, F convert) {
    return bind(key, false, out, std::move(convert));
  }

  // Rejects keys that no field is bound to: "unknown field `k`, expected one of ..." listing the
  // bound keys in binding order, or the given names. Without this call unknown keys are skipped
  // with their values.
  ObjectReader& reject_unknown();
  ObjectReader& reject_unknown(std::vector<std::string_view> expected_keys);

  // Reports every error of this reader, its conversions and nested readers at the position after
  // the object's closing brace (for records read as a whole before their fields are looked at,
  // such as a request whose command members stand beside its own).
  ObjectReader& errors_at_end();

  // Walks the members in document order: unknown keys are skipped or rejected, a bound key seen
  // a second time is "duplicate field `k`", each value is converted and assigned; then the first
  // absent required field in binding order is "missing field `k`". Not an object:
  // "invalid type: <found>, expected <expected>" at the value.
  Result<void> finish();

  // After `finish`: whether the key was present.
  bool has(std::string_view key) const;

 private:
  struct Binding {
    std::string_view key;
    bool required = false;
    bool seen = false;
    std::function<Result<void>(const Value&)> assign;
  };

  template <typename T, typename F>
  ObjectReader& bind(std::string_view key, bool required, T& out, F convert) {
    bindings_.push_back(Binding{
        key, required, false, [&out, convert = std::move(convert)](const Value& v) -> Result<void> {
          out = TRY(convert(v));
          return {};
        }});
    return *this;
  }

  const Value& object_;
  std::string expected_;
  std::vector<Binding> bindings_;
  bool reject_unknown_ = false;
  std::vector<std::string_view> expected_keys_;
  bool explicit_expected_keys_ = false;
  bool errors_at_end_ = false;
};

}  // namespace kestrune::json
