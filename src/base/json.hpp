#pragma once
// The program's one JSON value type, its writers and its strict reader.
//
// A Value keeps object members as an ordered list, so a record written from a typed structure
// keeps its declared order, and a generic value is written with sorted keys by asking the writer
// (Order::SortedKeys) or by calling sort_keys(). The reader keeps every member, duplicates
// included, and remembers where each value and key ended in the input, so the typed mapper of
// json_read.hpp can reject duplicates and report "... at line L column C".
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestrune::json {

// Where a streaming reader stands after consuming a value or a key: lines count from 1, the
// column is the 1-based byte column of the last consumed byte on that line (0 right after a line
// feed). A value built in memory has line 0 ("unknown"); errors about it carry no position.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const Position&) const = default;
};

enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Signed integers are stored as Int, unsigned ones as UInt; both compare by numeric value.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I n) {
    if constexpr (std::is_signed_v<I>)
      data_ = static_cast<std::int64_t>(n);
    else
      data_ = static_cast<std::uint64_t>(n);
  }
  // A float remembers that it is 32-bit, so that it is written in its own shortest form.
  Value(float x) : data_(static_cast<double>(x)), f32_(true), nearest_f32_(x) {}
  Value(double x) : data_(x), nearest_f32_(static_cast<float>(x)) {}
  // A number read from text, with the text rounded once to each width: rounding it to double and
  // that double to float may land on another float than the text's nearest.
  static Value read_number(double x, float nearest_f32) {
    Value v(x);
    v.nearest_f32_ = nearest_f32;
    return v;
  }
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  // An empty optional is null.
  template <typename T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  static Value array(std::initializer_list<Value> items = {});
  static Value array(Array items);
  template <typename T>
  static Value array_of(const std::vector<T>& items) {
    Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return array(std::move(out));
  }
  static Value object(std::initializer_list<Member> members = {});
  static Value object(Object members);
  // A string-keyed map as an object, in the map's (ascending byte) order.
  template <typename T>
  static Value object_of(const std::map<std::string, T>& entries);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  // True for a Float that was built from a float (written in 32-bit shortest form).
  bool is_f32() const { return is_float() && f32_; }

  // Accessors; each must only be called on a value of the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  // Int: the value; UInt: the value when it fits, else an unspecified wrap.
  std::int64_t as_i64() const;
  // UInt: the value; Int: the value when not negative, else an unspecified wrap.
  std::uint64_t as_u64() const;
  // Any number as a double (integers converted, f32 widened exactly).
  double as_double() const;
  // Any number as the float nearest to it: integers converted at once, a number read from text
  // rounded from that text, infinite beyond the float range.
  float as_f32() const;
  bool is_negative_integer() const {
    return kind() == Kind::Int && std::get<std::int64_t>(data_) < 0;
  }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  Array& items() { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }
  Object& members() { return std::get<Object>(data_); }

  // Arrays: appends an element.
  void push_back(Value item);
  // Objects: appends a member (even when the key is already there).
  void add(std::string key, Value value);
  // Objects: replaces the value of the first member named `key`, or appends one.
  Value& set(std::string key, Value value);
  // Objects: the first member named `key`, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Makes this a generic value, recursively: object members in ascending byte order of their
  // keys; of two members with the same key only the last one read stays.
  void sort_keys();

  // Where the reader stood after this value (unknown for values built in memory).
  Position end() const { return end_; }
  void set_end(Position p) { end_ = p; }

  // Structural equality, ignoring positions and the f32 mark; integers compare by value
  // whatever their signedness; object members compare in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
  bool f32_ = false;
  float nearest_f32_ = 0;  // of a Float
  Position end_;
};

struct Member {
  Member() = default;
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
  Position key_end;  // where the reader stood after the key's closing quote
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

template <typename T>
Value Value::object_of(const std::map<std::string, T>& entries) {
  Object out;
  out.reserve(entries.size());
  for (const auto& [k, v] : entries) out.emplace_back(k, Value(v));
  return object(std::move(out));
}

// ---- Writing --------------------------------------------------------------------------------

enum class Order {
  AsStored,    // members in the order they are held (a typed record's declared order)
  SortedKeys,  // members of every object in ascending byte order of their keys (stable)
};

// No whitespace at all: {"a":1,"b":[true,null]}.
// Fails with "string is not valid UTF-8" when a key or string is not UTF-8.
Result<std::string> write_compact(const Value& v, Order order = Order::AsStored);
Result<void> append_compact(std::string& out, const Value& v, Order order = Order::AsStored);

// Two-space indentation, "key": value, one member or element per line; "[]" and "{}" when empty.
Result<std::string> write_pretty(const Value& v, Order order = Order::AsStored);

// The number forms the writers use: the shortest text that reads back to the same value (for an
// f32 the same float), in plain decimal for magnitudes from 1e-5 up to 1e16 with ".0" added to
// integral values ("1.0", "0.1", "100.0"), otherwise in exponent form ("1e-7", "1.5e20").
// NaN and infinities are written as null.
std::string format_f64(double x);
std::string format_f32(float x);

// Appends `s` as a JSON string literal: " \ and control characters escaped (\n \t \r \b \f, other
// controls as \u00xx), everything else as is. `s` must be valid UTF-8 (not checked here).
void append_quoted(std::string& out, std::string_view s);

// ---- Reading --------------------------------------------------------------------------------

// Deepest nesting of arrays and objects the reader accepts; deeper input fails with
// "recursion limit exceeded".
inline constexpr int max_depth = 128;

// Reads exactly one JSON value; only spaces, tabs, carriage returns and line feeds may surround
// it. Strings must be valid UTF-8. Every value and key carries its end position. Errors read
// "<description> at line L column C", for example "trailing characters at line 1 column 4" or
// "EOF while parsing a value at line 1 column 0".
Result<Value> parse(std::string_view text);

}  // namespace kestrune::json
