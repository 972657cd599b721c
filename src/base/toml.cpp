/*
 * Parses TOML text with toml++ into a Value tree whose every key and value carries a
 * line-and-column Span, and words the faults of the typed readers. parse first refuses overlong
 * dotted keys, then parses a working copy. When toml++ fails and the characters just before its
 * error position form an integer literal beyond 64 bits, that literal is recorded by its start
 * Position, overwritten in the copy by a quoted string of equal width, and the copy is parsed
 * again. Converter then walks the toml++ tree and turns each string found at a recorded Position
 * back into an integer. Locator translates between byte offsets and Positions; replacements keep
 * every byte count and line break, so one Locator over the original text also serves the copy.
 */
#include "base/toml.hpp"

// toml++ is used in its header-only, exception-free form in this one file: the packaged shared
// library is built with exceptions, and no other file of the program includes it.
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#undef TOML_SHARED_LIB
#define TOML_SHARED_LIB 0
#undef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kestrune::toml {
namespace {

using u128 = unsigned __int128;

// Maps between byte offsets and (line, column) positions of one text. Columns count characters:
// every byte that is not a UTF-8 continuation byte starts one.
class Locator {
 public:
  // starts_ holds the byte offset where each line begins: 0, then one past every '\n', so a text
  // ending in a line feed has an empty last line.
  explicit Locator(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  std::string_view line(std::uint32_t line_no) const {
    if (line_no == 0 || line_no > starts_.size()) return {};
    std::size_t begin = starts_[line_no - 1];
    // A line other than the last ends just before the '\n' that precedes the next line's start;
    // the last line runs to the end of the text.
    std::size_t end = line_no < starts_.size() ? starts_[line_no] - 1 : text_.size();
    std::string_view out = text_.substr(begin, end - begin);
    // Drops the '\r' of a CRLF ending so rendered lines carry no carriage return.
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return out;
  }

  // Walks column-1 characters from the line start, skipping continuation bytes after each step. A
  // column past the line's end stops at its '\n', and a line out of range gives the text size. In
  // "aé=1", column 3 (the '=') maps to byte 3 because 'é' takes two bytes.
  std::size_t offset(Position pos) const {
    if (pos.line == 0 || pos.line > starts_.size()) return text_.size();
    std::size_t i = starts_[pos.line - 1];
    for (std::uint32_t col = 1; col < pos.column && i < text_.size() && text_[i] != '\n';) {
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
      ++col;
    }
    return i;
  }

  Position position(std::size_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    std::size_t line_index = static_cast<std::size_t>(it - starts_.begin()) - 1;
    std::uint32_t col = 1;
    for (std::size_t i = starts_[line_index]; i < offset && i < text_.size(); ++i)
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++col;
    return {static_cast<std::uint32_t>(line_index + 1), col};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Builds the decimal digits least significant first, then reverses them.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct IntLiteral {
  bool negative = false;
  u128 magnitude = 0;
  bool overflow = false;  // does not fit 128 bits (with its sign)
};

// Reads `s` as a TOML integer literal (decimal with optional sign, or 0x/0o/0b without one;
// single underscores between digits). Nothing else is accepted.
std::optional<IntLiteral> read_int_literal(std::string_view s) {
  IntLiteral out;
  unsigned base = 10;
  // Base prefixes are recognised only in lower case and rule out a sign: "-0x1" takes the sign
  // branch and then fails on 'x', which is not a digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects an empty digit run and an underscore at either end; the latter also keeps s[i + 1]
  // below in range.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  // Decimal literals take no leading zero ("007" fails, "0" passes); prefixed ones may, as in
  // 0x00ff.
  if (base == 10 && s.size() > 1 && s[0] == '0') return std::nullopt;
  bool wide = false;  // the magnitude no longer fits 128 bits
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Two underscores in a row are refused.
      if (s[i + 1] == '_') return std::nullopt;
      continue;
    }
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (!wide) {
      u128 max = ~u128{0};
      // magnitude * base + digit stays within 128 bits exactly when magnitude <= (max - digit) /
      // base, so the test runs before the multiplication could wrap. Once too wide, the loop keeps
      // validating the remaining digits but stops accumulating.
      if (out.magnitude > (max - digit) / base) {
        wide = true;
      } else {
        out.magnitude = out.magnitude * base + digit;
      }
    }
  }
  // A negative literal may reach 2^127, the magnitude of the smallest 128-bit value; a positive
  // one may use any 128-bit magnitude.
  u128 limit = out.negative ? (u128{1} << 127) : ~u128{0};
  out.overflow = wide || out.magnitude > limit;
  return out;
}

bool fits_i64(const IntLiteral& v) {
  // Negative magnitudes up to 2^63 fit, since -9223372036854775808 is the smallest int64; positive
  // ones must stay below 2^63.
  return v.negative ? v.magnitude <= (u128{1} << 63) : v.magnitude < (u128{1} << 63);
}

// Characters that parse scans backwards over to find where a literal begins. Letters, signs and
// '_' are included so prefixed and separated literals are taken whole; read_int_literal then
// refuses anything that is not a literal.
bool integer_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '_' || c == '+' || c == '-';
}

// toml++ follows dotted keys by recursion and overflows the stack on keys with tens of thousands
// of parts; no configuration needs more than a few, so longer dotted paths are refused up front.
constexpr int kMaxDottedParts = 32;

// Counts '.' characters outside comments and strings since the last '=', ',' or line feed, and
// faults at the dot that brings the count to kMaxDottedParts.
std::optional<Fault> check_dotted_depth(std::string_view text, const Locator& loc) {
  int dots = 0;
  std::size_t i = 0, n = text.size();
  // Moves i past the closing delimiter `close`; in basic strings a backslash also skips the
  // character after it, so an escaped quote does not close the string.
  auto skip_past = [&](std::string_view close, bool escapes) {
    while (i < n) {
      if (escapes && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (close.size() == 1 && text[i] == '\n') return;  // unterminated: the parser reports it
      if (text.substr(i, close.size()) == close) {
        i += close.size();
        while (close.size() == 3 && i < n && text[i] == close[0]) ++i;
        return;
      }
      ++i;
    }
  };
  while (i < n) {
    char c = text[i];
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      std::string_view triple = c == '"' ? "\"\"\"" : "'''";
      // An empty string "" is not taken as a triple: one quote is skipped, and skip_past finds the
      // closing one at once.
      bool multi = text.substr(i, 3) == triple;
      i += multi ? 3 : 1;
      skip_past(multi ? triple : triple.substr(0, 1), c == '"');
    } else {
      if (c == '.') {
        if (++dots >= kMaxDottedParts) {
          Position p = loc.position(i);
          return Fault{{p, p}, fmt::format("dotted key has more than {} parts", kMaxDottedParts)};
        }
      } else if (c == '=' || c == ',' || c == '\n') {
        // These characters end a key path, so the count starts over.
        dots = 0;
      }
      ++i;
    }
  }
  return std::nullopt;
}

Position position_of(const ::toml::source_position& p) {
  return {static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

Span span_of(const ::toml::source_region& r) { return {position_of(r.begin), position_of(r.end)}; }

// Converts a toml++ node tree into Values. big_ maps the start Position of each replaced literal
// to the literal read from it; text_ is the original text, from which date and time values are
// copied.
class Converter {
 public:
  Converter(std::string_view text, const Locator& loc, const std::map<Position, IntLiteral>& big)
      : text_(text), loc_(loc), big_(big) {}

  Mapped<Value> convert(const ::toml::node& node) {
    Value out;
    out.span = span_of(node.source());
    switch (node.type()) {
      case ::toml::node_type::table: {
        out.kind = Kind::Table;
        for (auto&& [key, child] : *node.as_table()) {
          Member m;
          m.key = std::string(key.str());
          m.key_span = span_of(key.source());
          auto v = convert(child);
          // The only fault conversion raises is an overflowed literal; it stops the walk and is
          // passed up unchanged.
          if (!v) return v;
          m.value = std::move(*v);
          out.members.push_back(std::move(m));
        }
        // toml++ keeps keys sorted; readers report the first fault in document order.
        std::stable_sort(out.members.begin(), out.members.end(),
                         [](const Member& a, const Member& b) {
                           // Position compares by line, then by column.
                           return a.key_span.begin < b.key_span.begin;
                         });
        break;
      }
      case ::toml::node_type::array:
        out.kind = Kind::Array;
        for (auto& child : *node.as_array()) {
          auto v = convert(child);
          if (!v) return v;
          out.items.push_back(std::move(*v));
        }
        break;
      case ::toml::node_type::string:
        // A string node beginning where a replaced literal began is that literal; the replacement
        // covers exactly the literal's bytes, so no other string can start there.
        if (auto it = big_.find(out.span.begin); it != big_.end()) {
          if (it->second.overflow) return reject(out.span, "integer number overflowed");
          out.kind = Kind::Integer;
          out.negative = it->second.negative;
          out.magnitude = it->second.magnitude;
        } else {
          out.kind = Kind::String;
          out.text = std::string(node.as_string()->get());
        }
        break;
      case ::toml::node_type::integer: {
        std::int64_t v = node.as_integer()->get();
        out.kind = Kind::Integer;
        out.negative = v < 0;
        // Negation is done in 128 bits so that the smallest int64 yields magnitude 2^63 without
        // overflow.
        out.magnitude = v < 0 ? u128(0) - static_cast<u128>(static_cast<__int128>(v))
                              : static_cast<u128>(v);
        break;
      }
      case ::toml::node_type::floating_point:
        out.kind = Kind::Float;
        out.number = node.as_floating_point()->get();
        break;
      case ::toml::node_type::boolean:
        out.kind = Kind::Boolean;
        out.boolean = node.as_boolean()->get();
        break;
      // Dates and times keep their source text, sliced from the original between the span's byte
      // offsets; an empty span leaves text empty.
      default: {
        out.kind = Kind::DateTime;
        std::size_t b = loc_.offset(out.span.begin), e = loc_.offset(out.span.end);
        if (e > b) out.text = std::string(text_.substr(b, e - b));
        break;
      }
    }
    return out;
  }

 private:
  std::string_view text_;
  const Locator& loc_;
  const std::map<Position, IntLiteral>& big_;
};

// Re-parsing after a big literal is bounded in total work, so that a huge file full of such
// literals cannot keep the parser busy for minutes.
constexpr std::size_t kReparseBudgetBytes = 64u << 20;
// Each reparse charges the working text's size against the budget: a 10 MiB file allows six
// reparses (60 MiB), well under this count.
constexpr int kMaxReparses = 64;

// A float as messages show it: the shortest digits that read back to the same value, written
// out in plain decimal (never with an exponent) and always with a fractional part.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific notation without a precision gives the shortest digits that read back to the same
  // value, such as "1.5e+00" or "1e-03".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // Places the decimal point from the exponent: 1e-03 gives digits "1", point -2 and "0.001";
  // 1e+20 gives point 21, so "1" with twenty zeros and ".0"; 1.5e+00 gives point 1 and "1.5".
  long point = exponent + 1;  // digits before the decimal point
  long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

Mapped<Value> parse(std::string_view text) {
  Locator loc(text);
  if (auto fault = check_dotted_depth(text, loc)) return std::unexpected(*fault);

  // Integer literals beyond what toml++ holds are swapped for a string of the same width (so
  // every position stays put), recorded, and restored as integers when the tree is converted.
  std::string work(text);
  std::map<Position, IntLiteral> big;
  std::size_t budget = kReparseBudgetBytes;
  for (int attempt = 0;; ++attempt) {
    auto result = ::toml::parse(std::string_view(work), std::string_view{});
    if (result) return Converter(text, loc, big).convert(result.table());

    const auto& err = result.error();
    Span span = span_of(err.source());
    // The error's start becomes a byte offset in the working copy, and the characters just before
    // it are taken as a candidate literal.
    std::size_t end = loc.offset(span.begin);
    std::size_t begin = end;
    while (begin > 0 && integer_char(work[begin - 1])) --begin;
    auto literal = read_int_literal(std::string_view(work).substr(begin, end - begin));
    // A retry needs a valid literal beyond int64, at least two bytes wide to hold the quotes, and
    // reparses left in both count and budget; otherwise toml++'s own description is returned at
    // its span.
    bool retry = literal && !fits_i64(*literal) && end - begin >= 2 &&
                 attempt < kMaxReparses && budget >= work.size();
    if (!retry) return reject(span, std::string(err.description()));
    budget -= work.size();
    // Keyed by the literal's first character, which is where the replacing string's node will
    // begin.
    big[loc.position(begin)] = *literal;
    // For example -99999999999999999999 (21 bytes) becomes a quote, nineteen 'x' and a quote,
    // still 21 bytes, so no later position moves.
    work[begin] = '"';
    std::fill(work.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
              work.begin() + static_cast<std::ptrdiff_t>(end) - 1, 'x');
    work[end - 1] = '"';
  }
}

std::string render(std::string_view text, const Fault& fault) {
  Locator loc(text);
  Position b = fault.span.begin;
  if (b.line == 0) b = {1, 1};
  std::string_view line = loc.line(b.line);
  std::size_t chars = 0;
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  std::size_t width = 1;
  // A span on one line is underlined across its columns, so columns 5 to 9 give four carets; a
  // span reaching later lines is underlined to one past this line's end; otherwise one caret.
  if (fault.span.end.line == b.line && fault.span.end.column > b.column) {
    width = fault.span.end.column - b.column;
  } else if (fault.span.end.line > b.line && chars + 1 > b.column) {
    width = chars + 1 - b.column;
  }
  std::string number = std::to_string(b.line);
  // The gutter is as wide as the line number so the bars line up.
  std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", b.line,
                     b.column, gutter, number, line, gutter, std::string(b.column - 1, ' '),
                     std::string(width, '^'), fault.description);
}

std::string integer_text(const Value& value) {
  // A negative zero prints as "0".
  return (value.negative && value.magnitude != 0 ? "-" : "") + u128_text(value.magnitude);
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Table: return "map";
    case Kind::Array: return "sequence";
    case Kind::String: return "string " + text::quoted(value.text);
    case Kind::Integer: return "integer `" + integer_text(value) + "`";
    case Kind::Float: return "floating point `" + float_text(value.number) + "`";
    case Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::DateTime: return "datetime `" + value.text + "`";
  }
  return "value";
}

// Three or more names become a list, e.g. "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Fault invalid_type(const Value& value, std::string_view expected) {
  return Fault{value.span, fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

Fault unknown_field(const Member& member, std::span<const std::string_view> fields) {
  return Fault{member.key_span,
               fmt::format("unknown field `{}`, expected {}", member.key, one_of(fields))};
}

Mapped<std::string> read_string(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

namespace {
// "invalid value: integer `n`, expected T", naming the 128-bit type for values beyond 64 bits.
Fault out_of_range(const Value& value, std::string_view type) {
  // Beyond 64 bits means below -2^63 or above 2^64-1; the message then names i128 or u128, e.g.
  // integer `18446744073709551616` as u128.
  bool beyond64 = value.negative ? value.magnitude > (u128{1} << 63)
                                 : value.magnitude > u128{~std::uint64_t{0}};
  std::string suffix = beyond64 ? (value.negative ? " as i128" : " as u128") : "";
  return Fault{value.span, fmt::format("invalid value: integer `{}`{}, expected {}",
                                       integer_text(value), suffix, type)};
}
}  // namespace

Mapped<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view type) {
  if (value.kind != Kind::Integer) return std::unexpected(invalid_type(value, type));
  // Any nonzero negative value is out of range, while -0 reads as 0.
  if ((value.negative && value.magnitude != 0) || value.magnitude > max)
    return std::unexpected(out_of_range(value, type));
  return static_cast<std::uint64_t>(value.magnitude);
}

Mapped<std::int64_t> read_signed(const Value& value, std::int64_t min, std::int64_t max,
                                 std::string_view type) {
  if (value.kind != Kind::Integer) return std::unexpected(invalid_type(value, type));
  // min is negated in 128 bits so the smallest int64 gives 2^63 without overflow.
  bool ok = value.negative ? value.magnitude <= static_cast<u128>(-static_cast<__int128>(min))
                           : value.magnitude <= static_cast<u128>(max);
  if (!ok) return std::unexpected(out_of_range(value, type));
  __int128 v = static_cast<__int128>(value.magnitude);
  // Negating in 128 bits lets magnitude 2^63 become the smallest int64.
  return static_cast<std::int64_t>(value.negative ? -v : v);
}

Mapped<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names,
                                 std::string_view enum_name) {
  if (value.kind != Kind::String)
    return std::unexpected(invalid_type(value, fmt::format("enum {}", enum_name)));
  // Matching is exact and case-sensitive; the index of the first equal name is returned.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == value.text) return i;
  return reject(value.span,
                fmt::format("unknown variant `{}`, expected {}", value.text, one_of(names)));
}

Mapped<std::vector<std::pair<std::string, std::string>>> read_string_map(const Value& value) {
  if (value.kind != Kind::Table) return std::unexpected(invalid_type(value, "a map"));
  std::vector<std::pair<std::string, std::string>> out;
  for (const Member& m : value.members) {
    auto s = read_string(m.value);
    if (!s) return std::unexpected(s.error());
    out.emplace_back(m.key, std::move(*s));
  }
  // Sorts by key, then value, in byte-wise string order.
  std::sort(out.begin(), out.end());
  return out;
}

Mapped<std::vector<std::string>> read_string_array(const Value& value, std::string_view item) {
  if (value.kind != Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Value& v : value.items) {
    // A non-string item is reported with the caller's `item` wording.
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, item));
    out.push_back(v.text);
  }
  return out;
}

}  // namespace kestrune::toml
