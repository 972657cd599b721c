/*
 * Table-driven checks of the text helpers: lossy UTF-8 repair and validation, Unicode white-space
 * trimming, quoting with escapes, ASCII case folding, strict integer parsing and path comparison.
 * Each table is a Case struct fed to a parameterized test. The shared visible helper turns a row's
 * input into a printable name, so a failure points at its row. Several tests check functions
 * against each other, such as is_valid_utf8 agreeing with whether lossy_utf8 changed its input.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kestrune::text {
namespace {

// Expected outputs are built by concatenating R, once per replaced subpart.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Test names for the tables: visible ASCII as is, every other byte as \xNN (names cannot hold
// spaces).
std::string visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Only bytes strictly between space and DEL print as themselves; the space itself is escaped,
    // so "a b" names as a\x20b.
    if (b > 0x20 && b < 0x7F) {
      out += c;
    } else {
      char buf[8];
      // buf fits the four characters of \xNN plus the terminator, and %02X always gives two
      // upper-case digits, so a line feed prints as \x0A.
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  // An empty input still needs a printable name, so it gets the word empty.
  return out.empty() ? "empty" : out;
}

struct LossyCase {
  std::string in;
  std::string out;
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << visible(c.in); }

class LossyUtf8 : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(lossy_utf8(GetParam().in), GetParam().out);
  // Valid input must come back unchanged and invalid input must change, so every row doubles as an
  // is_valid_utf8 check.
  EXPECT_EQ(is_valid_utf8(GetParam().in), GetParam().in == GetParam().out);
  // Whatever the input, the repaired output must itself be valid UTF-8.
  EXPECT_TRUE(is_valid_utf8(lossy_utf8(GetParam().in)));
}

// Replacement counts follow maximal subparts. The row \xF0\x80\x80 gives three R because the lead
// byte stands alone and each stray continuation gets its own R. A cut-short but valid prefix like
// \xF0\x9F\x98 collapses to one R. The last row is built with an explicit length so the embedded
// NUL is part of the input instead of ending the literal.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyUtf8,
    testing::Values(LossyCase{"", ""}, LossyCase{"plain", "plain"},
                    LossyCase{"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                              "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                    LossyCase{R, R},  // the replacement character itself
                    LossyCase{"\xE2\x82"
                              "A",
                              R + "A"},                            // truncated sequence, then ASCII
                    LossyCase{"\xF0\x80\x80", R + R + R},          // 80 cannot follow F0
                    LossyCase{"\xF0\x9F\x98", R},                  // truncated four-byte sequence
                    LossyCase{"\xC0\xAF", R + R},                  // overlong lead bytes
                    LossyCase{"\xED\xA0\x80", R + R + R},          // a surrogate
                    LossyCase{"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
                    LossyCase{"\xF5", R},
                    LossyCase{"\xFF"
                              "a\x80",
                              R + "a" + R},
                    LossyCase{"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
                    LossyCase{std::string("a\0b", 3), std::string("a\0b", 3)}));

// Each row gives the expected results of trim, trim_start and trim_end, in that order.
struct TrimCase {
  std::string in;
  std::string both, start, end;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << visible(c.in); }

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(GetParam().in), GetParam().both);
  EXPECT_EQ(trim_start(GetParam().in), GetParam().start);
  EXPECT_EQ(trim_end(GetParam().in), GetParam().end);
}

// Trimming stops at the first character that is not white space, so the inner space of " a b "
// survives. A byte is removed only as part of a whole encoded white-space character: a lone \xA0
// stays, while the two-byte sequence \xC2\xA0 in an earlier row is removed.
INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    testing::Values(TrimCase{"", "", "", ""}, TrimCase{" \t\r\n\v\f", "", "", ""},
                    TrimCase{" a b ", "a b", "a b ", " a b"},
                    TrimCase{"\xC2\x85"
                             "x\xE3\x80\x80",
                             "x", "x\xE3\x80\x80",
                             "\xC2\x85"
                             "x"},  // U+0085, U+3000
                    TrimCase{"\xC2\xA0\xE2\x80\xAF"
                             "x\xE2\x80\xA8\xE2\x81\x9F",
                             "x", "x\xE2\x80\xA8\xE2\x81\x9F",
                             "\xC2\xA0\xE2\x80\xAF"
                             "x"},
                    // U+200B ZERO WIDTH SPACE is not White_Space.
                    TrimCase{"\xE2\x80\x8B"
                             "x\xE2\x80\x8B",
                             "\xE2\x80\x8B"
                             "x\xE2\x80\x8B",
                             "\xE2\x80\x8B"
                             "x\xE2\x80\x8B",
                             "\xE2\x80\x8B"
                             "x\xE2\x80\x8B"},
                    // Invalid bytes are not white space.
                    TrimCase{" \xA0 ", "\xA0", "\xA0 ", " \xA0"},
                    TrimCase{"\xE1\x9A\x80x\xE2\x80\x8A", "x", "x\xE2\x80\x8A", "\xE1\x9A\x80x"}));

// Text made only of white space, including multi-byte white space, counts as having none, the same
// as empty text.
TEST(Text, HasNonWhiteSpace) {
  EXPECT_FALSE(has_non_white_space(""));
  EXPECT_FALSE(has_non_white_space(" \xE3\x80\x80\n"));
  EXPECT_TRUE(has_non_white_space(" a "));
}

struct QuoteCase {
  std::string in;
  std::string out;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << visible(c.in); }

class Quoted : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(text::quoted(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoted,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"kokoro-x", R"("kokoro-x")"},
                    QuoteCase{"a\"b\\c", R"("a\"b\\c")"}, QuoteCase{"t\tn\nr\r", R"("t\tn\nr\r")"},
                    QuoteCase{std::string("nul\0", 4), R"("nul\0")"},
                    QuoteCase{"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
                    QuoteCase{"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
                    QuoteCase{"\xC2\x85\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8",
                              R"("\u{85}\u{a0}\u{200b}\u{2028}")"},
                    QuoteCase{"it's", R"("it's")"}, QuoteCase{"bad\xFF", "\"bad\xEF\xBF\xBD\""}));

// Only ASCII letters change case; the multi-byte character keeps its bytes. Strings of different
// length never compare equal, so M1 and m10 differ.
TEST(Text, AsciiCase) {
  EXPECT_EQ(to_ascii_lower("Supertonic-\xC3\x89X"), "supertonic-\xC3\x89x");
  EXPECT_EQ(to_ascii_upper("af_heart"), "AF_HEART");
  EXPECT_TRUE(equals_ignore_ascii_case("M1", "m1"));
  EXPECT_FALSE(equals_ignore_ascii_case("M1", "m10"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
}

// Expected results of parse_u32 and parse_i32 for the same text, each either a value or an
// IntError.
struct IntCase {
  std::string in;
  std::expected<std::uint32_t, IntError> u32;
  std::expected<std::int32_t, IntError> i32;
};

// Lets rows mix plain values and errors in the same std::expected fields.
std::unexpected<IntError> err(IntError e) { return std::unexpected(e); }

void PrintTo(const IntCase& c, std::ostream* os) { *os << visible(c.in); }

class ParseInt : public testing::TestWithParam<IntCase> {};

TEST_P(ParseInt, IsStrict) {
  EXPECT_EQ(parse_u32(GetParam().in), GetParam().u32);
  EXPECT_EQ(parse_i32(GetParam().in), GetParam().i32);
}

// Rows show the rules. One optional leading + or - is allowed, followed only by ASCII digits;
// leading zeros are fine. A sign alone is InvalidDigit, not Empty. The unsigned parsers reject any
// minus, even in -0. Overflow follows the sign: 2147483648 is one past the int32 maximum, so
// parse_i32 gives PosOverflow while parse_u32 accepts it, and 4294967296 overflows both.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInt,
    testing::Values(IntCase{"0", 0u, 0}, IntCase{"+5", 5u, 5}, IntCase{"007", 7u, 7},
                    IntCase{"-0", err(IntError::InvalidDigit), 0},
                    IntCase{"-5", err(IntError::InvalidDigit), -5},
                    IntCase{"", err(IntError::Empty), err(IntError::Empty)},
                    IntCase{"+", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{"-", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{" 5", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{"5 ", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{"++5", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{"1_0", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{"1.0", err(IntError::InvalidDigit), err(IntError::InvalidDigit)},
                    IntCase{"2147483647", 2147483647u, 2147483647},
                    IntCase{"2147483648", 2147483648u, err(IntError::PosOverflow)},
                    IntCase{"-2147483648", err(IntError::InvalidDigit),
                            std::numeric_limits<std::int32_t>::min()},
                    IntCase{"-2147483649", err(IntError::InvalidDigit), err(IntError::NegOverflow)},
                    IntCase{"4294967295", 4294967295u, err(IntError::PosOverflow)},
                    IntCase{"4294967296", err(IntError::PosOverflow), err(IntError::PosOverflow)}));

TEST(Text, ParseSixteenBit) {
  EXPECT_EQ(parse_u16("65535"), std::uint16_t{65535});
  // Leading zeros after the sign do not count against the range, so +0065535 still parses to
  // 65535.
  EXPECT_EQ(parse_u16("+0065535"), std::uint16_t{65535});
  EXPECT_EQ(parse_u16("65536"), err(IntError::PosOverflow));
  EXPECT_EQ(parse_u16("-1"), err(IntError::InvalidDigit));
  EXPECT_EQ(parse_u16(""), err(IntError::Empty));
}

// The 64-bit parsers keep the same rules at the exact edges of their types; describe turns an
// IntError into its message text.
TEST(Text, ParseSixtyFourBit) {
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64("18446744073709551616"), err(IntError::PosOverflow));
  EXPECT_EQ(parse_u64("-1"), err(IntError::InvalidDigit));
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("9223372036854775808"), err(IntError::PosOverflow));
  EXPECT_EQ(parse_i64("-9223372036854775809"), err(IntError::NegOverflow));
  EXPECT_EQ(describe(IntError::Empty), "cannot parse integer from empty string");
}

struct PathCase {
  std::string a, b;
  bool same;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << visible(c.a) << "~" << visible(c.b); }

class SamePath : public testing::TestWithParam<PathCase> {};

// Each row is checked in both argument orders, so same_path must give the same answer either way.
TEST_P(SamePath, ComparesComponents) {
  EXPECT_EQ(same_path(GetParam().a, GetParam().b), GetParam().same)
      << GetParam().a << " vs " << GetParam().b;
  EXPECT_EQ(same_path(GetParam().b, GetParam().a), GetParam().same);
}

// Repeated slashes, trailing slashes and inner . components are ignored. But .. is not resolved, a
// leading / keeps a path absolute, and a leading . stays significant. So ./a differs from a yet
// matches .//a/., and . differs from the empty path.
INSTANTIATE_TEST_SUITE_P(
    Table, SamePath,
    testing::Values(PathCase{"a/b//c/", "a/b/c", true}, PathCase{"a/./b", "a/b", true},
                    PathCase{"/usr/lib/", "/usr//lib", true},
                    PathCase{"/usr/lib", "usr/lib", false}, PathCase{"./a", "a", false},
                    PathCase{"./a", ".//a/.", true}, PathCase{"a/../b", "b", false},
                    PathCase{"", "", true}, PathCase{".", "", false}, PathCase{"/", "//", true},
                    PathCase{"a/b", "a/bc", false}, PathCase{"/./x", "/x", true}));

}  // namespace
}  // namespace kestrune::text
