#pragma once
// Reading TOML documents into a small tree that remembers where each key and value stood, so that
// the typed readers built on it can point at the offending text; and the pieces that the readers
// share: how a found value is described, how a rejection is worded and rendered.
//
// The parser underneath (toml++) cannot hold integers of 2^63 and above; this front end keeps
// every integer literal up to 128 bits with its sign, so that a reader of an unsigned 64-bit key
// sees the whole range and a larger value can be named in its message.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrune::toml {

// One-based line and column (columns count characters, not bytes).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
  friend auto operator<=>(const Position&, const Position&) = default;
};

// A stretch of the source text: `end` is just past the last character.
struct Span {
  Position begin;
  Position end;
};

enum class Kind { Table, Array, String, Integer, Float, Boolean, DateTime };

struct Member;

struct Value {
  Kind kind = Kind::Table;
  Span span;
  std::string text;  // String: its contents; DateTime: its TOML text
  // Integer: magnitude and sign. Every literal that reaches a reader fits 128 bits (positive up
  // to 2^128-1, negative down to -2^127).
  bool negative = false;
  unsigned __int128 magnitude = 0;
  double number = 0;            // Float
  bool boolean = false;         // Boolean
  std::vector<Member> members;  // Table, in document order
  std::vector<Value> items;     // Array
};

struct Member {
  std::string key;
  Span key_span;
  Value value;
};

// A rejection at a place in the document: the place and the description that ends the message.
struct Fault {
  Span span;
  std::string description;
};

template <typename T>
using Mapped = std::expected<T, Fault>;

inline std::unexpected<Fault> reject(Span span, std::string description) {
  return std::unexpected(Fault{span, std::move(description)});
}

// Parses a whole document (UTF-8 text). The root is a Table whose members, like those of every
// table below it, are in the order in which their keys appear in the text.
Mapped<Value> parse(std::string_view text);

// "TOML parse error at line L, column C", the source line with a marker under the faulty text,
// then the description.
std::string render(std::string_view text, const Fault& fault);

// Parses `text` and maps it with `map`; a fault of either step becomes an Error with the rendered
// message.
template <typename T, typename F>
Result<T> parse_and_map(std::string_view text, F&& map) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(Error(render(text, doc.error())));
  Mapped<T> out = map(*doc);
  if (!out) return std::unexpected(Error(render(text, out.error())));
  return std::move(*out);
}

// ---- wording shared by the typed readers (the same as the JSON readers') ----

// What a reader found, as its messages name it: string "x", integer `5`, floating point `1.5`,
// boolean `true`, map, sequence.
std::string describe(const Value& value);
// The decimal text of an integer value.
std::string integer_text(const Value& value);

// "invalid type: <found>, expected <expected>" at the value.
Fault invalid_type(const Value& value, std::string_view expected);
// "unknown field `k`, expected ..." at the key.
Fault unknown_field(const Member& member, std::span<const std::string_view> fields);

// Readers of plain values. Integer readers name the type they are given ("usize", "u32", "u16",
// "i32") in their messages; a value beyond 64 bits is named with the 128-bit type it was read as.
Mapped<std::string> read_string(const Value& value);
Mapped<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view type);
Mapped<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                 std::string_view type);
// A string naming one of `names` (an enumeration written by its lower-case name).
Mapped<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names,
                                 std::string_view enum_name);
// A table whose values are all strings, in key order (byte-wise ascending).
Mapped<std::vector<std::pair<std::string, std::string>>> read_string_map(const Value& value);
// An array of strings.
Mapped<std::vector<std::string>> read_string_array(const Value& value, std::string_view item);

// ---- writing ----

// A string value in the first form of this cascade that can hold it: "basic" when nothing needs
// an escape; 'literal' when there is no single quote, line break or control character; a
// multi-line form when there is no control character other than line feeds; "escaped" otherwise.
std::string string_literal(std::string_view text);
// A key: bare when made only of ASCII letters, digits, '-' and '_' (and not empty); otherwise
// "quoted", 'literal', or "escaped", in that order of preference.
std::string key_literal(std::string_view key);

}  // namespace kestrune::toml

// TOML_TRY(expr): evaluates a toml::Mapped; on a fault returns it from the enclosing function,
// otherwise yields the value.
#define TOML_TRY(expr)                                                                 \
  ({                                                                                   \
    auto&& KESTRUNE_CONCAT(_toml_r, __LINE__) = (expr);                                \
    if (!KESTRUNE_CONCAT(_toml_r, __LINE__))                                           \
      return ::std::unexpected(std::move(KESTRUNE_CONCAT(_toml_r, __LINE__)).error()); \
    std::move(*KESTRUNE_CONCAT(_toml_r, __LINE__));                                    \
  })
