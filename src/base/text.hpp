#pragma once
// Small text helpers shared by every module: UTF-8 checks and lossy decoding, Unicode White_Space
// trimming, the quoted form of names in messages, ASCII case folding, strict integer parsing and
// path comparison by components. None of them touches the file system or the locale.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune::text {

// ---- UTF-8 ----------------------------------------------------------------------------------

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text; every maximal ill-formed subpart becomes one U+FFFD.
// ("\xF0\x80\x80" gives three replacement characters, "\xE2\x82" "A" gives one and "A".)
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of code point `c` (which must not be a surrogate).
void append_utf8(std::string& out, char32_t c);

// Decodes one code point at `pos` and advances `pos` past it. An ill-formed subpart gives
// U+FFFD and advances past that subpart, so repeated calls walk any byte string to its end.
char32_t next_code_point(std::string_view bytes, size_t& pos);

// ---- White space ----------------------------------------------------------------------------

// The Unicode White_Space property (U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028,
// 2029, 202F, 205F, 3000). Zero-width characters such as U+200B are not white space.
bool is_white_space(char32_t c);

// `s` without leading and/or trailing White_Space characters. Bytes that are not UTF-8 are not
// white space and stop the trimming.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when `s` holds at least one character that is not White_Space.
bool has_non_white_space(std::string_view s);

// ---- Names in messages ----------------------------------------------------------------------

// The quoted form of a name repeated in a message: enclosed in double quotes; `"` and `\` are
// preceded by a backslash; tab, line feed, carriage return and NUL become \t \n \r \0; every
// other control or invisible character (control, format, line and paragraph separators, spaces
// other than U+0020, private use, unassigned) becomes \u{hex} with lower-case digits and no
// leading zeros. Bytes that are not UTF-8 are first replaced by U+FFFD.
std::string quoted(std::string_view name);  // call it qualified: std::quoted wins by ADL

// ---- ASCII case -----------------------------------------------------------------------------

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// ---- Integers -------------------------------------------------------------------------------

// Why a text is not an integer of the wanted type; callers turn it into their own message.
enum class IntError {
  Empty,         // nothing to parse
  InvalidDigit,  // a character other than a digit, a lone sign, or "-" for an unsigned type
  PosOverflow,   // above the type's maximum
  NegOverflow,   // below the type's minimum
};

// A short English description ("cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small to fit in target type").
std::string_view describe(IntError e);

// Strict decimal parsing: an optional single "+" (or "-" for the signed types), then one or more
// ASCII digits and nothing else; leading zeros are allowed, white space is not.
std::expected<std::uint16_t, IntError> parse_u16(std::string_view s);
std::expected<std::uint32_t, IntError> parse_u32(std::string_view s);
std::expected<std::uint64_t, IntError> parse_u64(std::string_view s);
std::expected<std::int32_t, IntError> parse_i32(std::string_view s);
std::expected<std::int64_t, IntError> parse_i64(std::string_view s);

// ---- Paths ----------------------------------------------------------------------------------

// Compares two paths component by component without touching the file system: repeated and
// trailing separators do not count, nor do "." components after the first one ("a/b//c/" equals
// "a/./b/c"); a leading "/" or a leading "." component does count (".", "./a" differ from "", "a").
// ".." is compared as an ordinary component.
bool same_path(std::string_view a, std::string_view b);

}  // namespace kestrune::text
