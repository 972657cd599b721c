/*
 * Builds, compares, writes and reads JSON values held in Value. Writer walks a Value recursively
 * and appends to a caller's string, either compact or indented by two spaces, optionally with
 * object keys ordered, and fails on any string or key that is not valid UTF-8. Parser reads a
 * whole document in one pass, counting line and column for its error messages and stamping each
 * value with the position where it ended. Integers that fit 64 bits are read as integers; any
 * other number becomes a double, with a float rounded separately from the same text. Objects keep
 * their members in document order, duplicates included, until sort_keys merges them.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace kestrune::json {

// ---- Value ----------------------------------------------------------------------------------

Value Value::array(std::initializer_list<Value> items) { return array(Array(items)); }

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(std::initializer_list<Member> members) { return object(Object(members)); }

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

std::int64_t Value::as_i64() const {
  if (kind() == Kind::UInt) return static_cast<std::int64_t>(std::get<std::uint64_t>(data_));
  return std::get<std::int64_t>(data_);
}

std::uint64_t Value::as_u64() const {
  if (kind() == Kind::Int) return static_cast<std::uint64_t>(std::get<std::int64_t>(data_));
  return std::get<std::uint64_t>(data_);
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::UInt:
      return static_cast<double>(std::get<std::uint64_t>(data_));
    default:
      return std::get<double>(data_);
  }
}

// Integers are rounded to float here; a Float returns the separately kept nearest_f32_ rather than
// narrowing its double.
float Value::as_f32() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<float>(std::get<std::int64_t>(data_));
    case Kind::UInt:
      return static_cast<float>(std::get<std::uint64_t>(data_));
    default:
      return nearest_f32_;
  }
}

void Value::push_back(Value item) { items().push_back(std::move(item)); }

void Value::add(std::string key, Value value) {
  members().emplace_back(std::move(key), std::move(value));
}

// Replaces the first member with this key in place, keeping its position; a new member is appended
// only when none exists, and later duplicates are left untouched.
Value& Value::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  add(std::move(key), std::move(value));
  return members().back().value;
}

// Linear scan in member order, so with duplicate keys the first one is found, whereas sort_keys
// keeps the last.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  for (Member& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

// Recurses through arrays and objects and leaves scalars alone; the sort is stable so that
// duplicates stay in document order for the merge below.
void Value::sort_keys() {
  if (is_array()) {
    for (Value& item : items()) item.sort_keys();
    return;
  }
  if (!is_object()) return;
  Object& ms = members();
  std::stable_sort(ms.begin(), ms.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys the last one read wins, as in a map filled in document order.
  Object unique;
  unique.reserve(ms.size());
  // Example: members b:1, a:2, b:3 sort to a:2, b:1, b:3; the second b then overwrites the first,
  // leaving a:2, b:3.
  for (Member& m : ms) {
    if (!unique.empty() && unique.back().key == m.key)
      unique.back() = std::move(m);
    else
      unique.push_back(std::move(m));
  }
  ms = std::move(unique);
  for (Member& m : ms) m.value.sort_keys();
}

// Integers compare by value across Int and UInt; the is_negative_integer check comes first because
// as_u64 would otherwise wrap a negative Int onto a large unsigned value. Other pairs compare
// data_ as stored.
bool operator==(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) {
    if (a.is_negative_integer() != b.is_negative_integer()) return false;
    return a.as_u64() == b.as_u64();
  }
  return a.data_ == b.data_;
}

// ---- Writing --------------------------------------------------------------------------------

namespace {

// Lays out the shortest digits of `x` (as found by to_chars) in the writers' number form.
template <typename F>
std::string format_float(F x) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(x)) return "null";
  char buf[64];
  // Scientific form gives the shortest digits with one digit before the point, for example
  // 1.2345e+03 for 1234.5; the digits and the exponent are then split apart.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  // For 1.2345e+03 the exponent is 3, so point is 4 and the digits 12345 give 1234.5.
  const int point = exponent + 1;  // digits before the decimal point
  // Up to 16 integer digits are written plainly; too few digits are padded with zeros and a ".0"
  // is added, so digits 1 with point 3 give 100.0.
  if (point >= 1 && point <= 16) {
    if (n <= point) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string format_f64(double x) { return format_float(x); }
std::string format_f32(float x) { return format_float(x); }

// Bytes that need no escape are copied in runs, not one at a time; bytes from 0x80 up pass through
// unchanged, so the caller must check UTF-8 validity.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace {

// Appends to the caller's string as it goes, so a failure part way leaves a partial document
// there; write_compact and write_pretty drop theirs, but append_compact's caller keeps it.
class Writer {
 public:
  Writer(std::string& out, bool pretty, Order order) : out_(out), pretty_(pretty), order_(order) {}

  Result<void> write(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Null:
        out_ += "null";
        return {};
      case Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return {};
      case Kind::Int:
        out_ += std::to_string(v.as_i64());
        return {};
      case Kind::UInt:
        out_ += std::to_string(v.as_u64());
        return {};
      case Kind::Float:
        // A value flagged f32 is printed with float's shortest digits, so 0.1f prints as 0.1
        // rather than the long digits of its double.
        out_ +=
            v.is_f32() ? format_f32(static_cast<float>(v.as_double())) : format_f64(v.as_double());
        return {};
      case Kind::String:
        return string(v.as_string());
      case Kind::Array:
        return array(v.items(), depth);
      case Kind::Object:
        return object(v.members(), depth);
    }
    return {};
  }

 private:
  // Invalid UTF-8 fails the whole write instead of being escaped or replaced, since append_quoted
  // passes high bytes through unchanged.
  Result<void> string(std::string_view s) {
    if (!text::is_valid_utf8(s)) return fail("string is not valid UTF-8");
    append_quoted(out_, s);
    return {};
  }

  // Adds nothing in compact mode; in pretty mode a newline plus two spaces per level, so depth 2
  // is indented by four spaces.
  void line_break(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  // An empty array stays [] even in pretty mode; otherwise each item goes on its own line one
  // level deeper, and the closing bracket returns to the parent's indentation.
  Result<void> array(const Value::Array& items, int depth) {
    if (items.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      line_break(depth + 1);
      TRY(write(items[i], depth + 1));
    }
    line_break(depth);
    out_ += ']';
    return {};
  }

  // Sorting reorders only a vector of pointers and leaves the Value untouched; every duplicate key
  // is written, in stable order.
  Result<void> object(const Value::Object& members, int depth) {
    if (members.empty()) {
      out_ += "{}";
      return {};
    }
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& m : members) order.push_back(&m);
    if (order_ == Order::SortedKeys)
      std::stable_sort(order.begin(), order.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
    out_ += '{';
    for (size_t i = 0; i < order.size(); ++i) {
      if (i) out_ += ',';
      line_break(depth + 1);
      // Keys get the same UTF-8 check as string values.
      TRY(string(order[i]->key));
      out_ += pretty_ ? ": " : ":";
      TRY(write(order[i]->value, depth + 1));
    }
    line_break(depth);
    out_ += '}';
    return {};
  }

  std::string& out_;
  bool pretty_;
  Order order_;
};

}  // namespace

Result<void> append_compact(std::string& out, const Value& v, Order order) {
  return Writer(out, false, order).write(v, 0);
}

Result<std::string> write_compact(const Value& v, Order order) {
  std::string out;
  TRY(Writer(out, false, order).write(v, 0));
  return out;
}

Result<std::string> write_pretty(const Value& v, Order order) {
  std::string out;
  TRY(Writer(out, true, order).write(v, 0));
  return out;
}

// ---- Reading --------------------------------------------------------------------------------

namespace {

// Holds only a view of the text, so the text must outlive parsing; i_ is the byte offset, line_
// starts at 1 and column_ counts the bytes consumed on the current line.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Expects exactly one value with optional whitespace around it: empty or blank input fails as
  // EOF, and anything after the value fails as trailing characters.
  Result<Value> document() {
    skip_space();
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    Value v = TRY(value(0));
    skip_space();
    if (!at_end()) return fail(error_next("trailing characters"));
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  Position here() const { return {line_, column_}; }

  // Every byte counts, so a multibyte UTF-8 character advances the column by its length.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++i_;
  }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  static Error error_at(Position p, std::string_view what) {
    return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
  }
  // An error about what has been read so far (used at the end of the input).
  Error error_here(std::string_view what) const { return error_at(here(), what); }
  // An error about the next byte, which counts as read.
  Error error_next(std::string_view what) const {
    Position p = here();
    if (!at_end() && peek() == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
    return error_at(p, what);
  }

  // depth counts the enclosing brackets; array and object receive depth+1, and enter checks it
  // before reading their contents.
  Result<Value> value(int depth) {
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    Value v;
    switch (peek()) {
      case 'n':
        TRY(literal("null"));
        break;
      case 't':
        TRY(literal("true"));
        v = Value(true);
        break;
      case 'f':
        TRY(literal("false"));
        v = Value(false);
        break;
      case '"':
        v = Value(TRY(string("EOF while parsing a string")));
        break;
      case '[':
        v = TRY(array(depth + 1));
        break;
      case '{':
        v = TRY(object(depth + 1));
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          v = TRY(number());
          break;
        }
        return fail(error_next("expected value"));
    }
    // Each value records the position just past its last byte.
    v.set_end(here());
    return v;
  }

  // The first letter only chose the word; the match is byte by byte, so "nul" at the end fails as
  // EOF and "nulx" as expected ident.
  Result<void> literal(std::string_view word) {
    for (char want : word) {
      if (at_end()) return fail(error_here("EOF while parsing a value"));
      if (peek() != want) return fail(error_next("expected ident"));
      advance();
    }
    return {};
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Result<void> digits() {
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    if (!digit()) return fail(error_next("invalid number"));
    while (digit()) advance();
    return {};
  }

  // Follows the JSON grammar: an optional minus, then a lone 0 or digits without a leading zero,
  // then an optional fraction and exponent that each need a digit; "01" and "1.e5" fail as invalid
  // number.
  Result<Value> number() {
    size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    if (peek() == '0') {
      advance();
      if (digit()) return fail(error_next("invalid number"));
    } else {
      TRY(digits());
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      advance();
      TRY(digits());
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      TRY(digits());
    }
    std::string_view text = s_.substr(start, i_ - start);
    // The magnitude is read unsigned so that the full uint64 range stays an integer, up to
    // 18446744073709551615.
    if (integral) {
      std::string_view magnitude_text = negative ? text.substr(1) : text;
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(magnitude_text.data(), magnitude_text.data() + magnitude_text.size(),
                               magnitude);
      if (r.ec == std::errc()) {
        if (!negative) return Value(magnitude);
        // Negative magnitudes up to 2^63 fit int64, and the negation is done in unsigned
        // arithmetic so that -9223372036854775808 does not overflow; "-0" becomes integer 0.
        if (magnitude <= (std::uint64_t(1) << 63))
          return Value(static_cast<std::int64_t>(std::uint64_t(0) - magnitude));
      }
      // Integers beyond 64 bits are read as floating point.
    }
    return floating(text);
  }

  // A finite double is kept along with its own float rounding. A result too small for a double
  // becomes a signed zero (1e-400 reads as 0.0, -1e-400 as -0.0), while one too large, such as
  // 1e400, fails.
  Result<Value> floating(std::string_view text) {
    double x = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    if (r.ec == std::errc() && std::isfinite(x)) return Value::read_number(x, nearest_f32(text));
    if (r.ec == std::errc::result_out_of_range && !overflows(text)) {
      const bool negative = text.front() == '-';
      return Value::read_number(negative ? -0.0 : 0.0, negative ? -0.0f : 0.0f);
    }
    return fail(error_here("number out of range"));
  }

  // The text rounded once, to the nearest float: infinite when it rounds beyond the float range,
  // zero when it rounds below the smallest one. from_chars reports both as out of range and
  // leaves the float unset.
  static float nearest_f32(std::string_view text) {
    float x = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    if (r.ec == std::errc()) return x;
    // Example: 3.5e38 fits a double but not a float, so it gives infinity; 1e-50 gives 0.
    const float magnitude = overflows(text) ? std::numeric_limits<float>::infinity() : 0.0f;
    return text.front() == '-' ? -magnitude : magnitude;
  }

  // Whether a number that does not fit a double is too large (rather than too small).
  static bool overflows(std::string_view text) {
    // Estimates the decimal order: the integer digits after any leading zeros, or minus the
    // fraction's leading zeros, plus the exponent; 123e400 gives 403 (too large) and 0.001e-400
    // gives -402 (too small).
    if (text.front() == '-') text.remove_prefix(1);
    size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view exp_text = text.substr(e + 1);
      bool neg = !exp_text.empty() && exp_text.front() == '-';
      if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+'))
        exp_text.remove_prefix(1);
      auto r = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
      if (r.ec != std::errc()) return !neg;  // an exponent beyond long long decides alone
      if (neg) exponent = -exponent;
    }
    size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
    size_t lead = whole.find_first_not_of('0');
    long long order;
    if (lead != std::string_view::npos) {
      order = static_cast<long long>(whole.size() - lead);
    } else {
      size_t first = fraction.find_first_not_of('0');
      if (first == std::string_view::npos) return false;  // zero
      order = -static_cast<long long>(first);
    }
    // Both parts come from the input and either may sit at the edge of long long: when the sum
    // leaves the range, the exponent's sign alone decides.
    long long magnitude = 0;
    if (__builtin_add_overflow(order, exponent, &magnitude)) return exponent > 0;
    return magnitude > 0;
  }

  // Reads a string literal; the opening quote is the next byte.
  Result<std::string> string(std::string_view eof_message) {
    advance();  // opening quote
    std::string out;
    for (;;) {
      // Fast path: plain ASCII bytes are skipped without advance, and the column is bumped by the
      // run's length afterwards; a run cannot contain a newline because control bytes end it.
      size_t run = i_;
      while (!at_end()) {
        auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      column_ += i_ - run;
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return fail(error_here(eof_message));
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20)
        return fail(error_next("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c >= 0x80) {
        size_t pos = i_;
        // A decoded U+FFFD counts as invalid input unless the source bytes are that character's
        // own encoding; valid sequences are copied as they are.
        char32_t cp = text::next_code_point(s_, pos);
        if (cp == 0xFFFD && s_.substr(i_, pos - i_) != "\xEF\xBF\xBD")
          return fail(error_next("invalid unicode code point"));
        out.append(s_.substr(i_, pos - i_));
        column_ += pos - i_;
        i_ = pos;
        continue;
      }
      TRY(escape(out, eof_message));
    }
  }

  Result<void> escape(std::string& out, std::string_view eof_message) {
    advance();  // backslash
    if (at_end()) return fail(error_here(eof_message));
    char c = peek();
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        advance();
        char32_t cp = TRY(hex4(eof_message));
        // A trailing surrogate on its own is refused; the error points just past its four digits.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return fail(error_here("lone trailing surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return fail(error_here(eof_message));
          if (peek() != '\\') return fail(error_next("lone leading surrogate in hex escape"));
          advance();
          if (at_end()) return fail(error_here(eof_message));
          if (peek() != 'u') return fail(error_next("lone leading surrogate in hex escape"));
          advance();
          char32_t low = TRY(hex4(eof_message));
          if (low < 0xDC00 || low > 0xDFFF)
            return fail(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        return {};
      }
      default:
        return fail(error_next("invalid escape"));
    }
    advance();
    return {};
  }

  // Exactly four hex digits in either case, stepping past each; 00e9 gives 0xE9.
  Result<char32_t> hex4(std::string_view eof_message) {
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail(error_here(eof_message));
      char c = peek();
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail(error_next("invalid escape"));
      cp = cp * 16 + static_cast<char32_t>(d);
      advance();
    }
    return cp;
  }

  // The bracket is consumed before the check, so the limit error is reported just past the bracket
  // that went too deep; the outermost array or object has depth 1.
  Result<void> enter(int depth) {
    advance();  // opening bracket
    if (depth > max_depth) return fail(error_here("recursion limit exceeded"));
    return {};
  }

  Result<Value> array(int depth) {
    TRY(enter(depth));
    Value v = Value::array();
    skip_space();
    if (at_end()) return fail(error_here("EOF while parsing a list"));
    if (peek() == ']') {
      advance();
      return v;
    }
    // A value is required after every comma, so "[1,]" fails as a trailing comma and "[1 2]" fails
    // as expected `,` or `]`.
    for (;;) {
      v.push_back(TRY(value(depth)));
      skip_space();
      if (at_end()) return fail(error_here("EOF while parsing a list"));
      if (peek() == ']') {
        advance();
        return v;
      }
      if (peek() != ',') return fail(error_next("expected `,` or `]`"));
      advance();
      skip_space();
      if (at_end()) return fail(error_here("EOF while parsing a list"));
      if (peek() == ']') return fail(error_next("trailing comma"));
    }
  }

  Result<Value> object(int depth) {
    TRY(enter(depth));
    Value v = Value::object();
    skip_space();
    if (at_end()) return fail(error_here("EOF while parsing an object"));
    if (peek() == '}') {
      advance();
      return v;
    }
    for (;;) {
      // At least one byte is known to remain here, whether after the opening brace or after a
      // comma.
      if (peek() != '"') return fail(error_next("key must be a string"));
      Member m;
      m.key = TRY(string("EOF while parsing a string"));
      // key_end marks the position just past the key's closing quote; duplicate keys are appended
      // without a check.
      m.key_end = here();
      skip_space();
      if (at_end()) return fail(error_here("EOF while parsing an object"));
      if (peek() != ':') return fail(error_next("expected `:`"));
      advance();
      skip_space();
      m.value = TRY(value(depth));
      v.members().push_back(std::move(m));
      skip_space();
      if (at_end()) return fail(error_here("EOF while parsing an object"));
      if (peek() == '}') {
        advance();
        return v;
      }
      if (peek() != ',') return fail(error_next("expected `,` or `}`"));
      advance();
      skip_space();
      if (at_end()) return fail(error_here("EOF while parsing an object"));
      if (peek() == '}') return fail(error_next("trailing comma"));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace kestrune::json
