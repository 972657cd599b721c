/*
 * Tests the JSON parser. Malformed input fails with a message naming the problem and the line and
 * column where reading stopped. Well-formed scalars keep their value and numeric kind, values and
 * keys record where they end, and duplicate keys stay in order. Text from write_compact and
 * write_pretty is fed back to parse and must read back equal. Large or random input must never
 * crash.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.hpp"

namespace kestrune::json {
namespace {

struct SyntaxCase {
  std::string name;
  std::string input;
  std::string error;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class JsonSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntax, ReportsWhereReadingStopped) {
  auto v = parse(GetParam().input);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().render(), GetParam().error);
}

// too_deep opens one list more than the limit, and the error falls on the 129th bracket; exponents
// too large for a long long give out of range rather than wrapping.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntax,
    testing::Values(
        SyntaxCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"trailing", R"({"a":1} x)", "trailing characters at line 1 column 9"},
        SyntaxCase{"trailing_value", "1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"trailing_line", "{}\r\n  x", "trailing characters at line 2 column 3"},
        SyntaxCase{"trailing_nul", std::string("{}\0", 3),
                   "trailing characters at line 1 column 3"},
        SyntaxCase{"trailing_comma_list", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"trailing_comma_object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{"missing_comma_list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"missing_comma_object", R"({"a":1 "b":2})",
                   "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"bad_literal", "trux", "expected ident at line 1 column 4"},
        SyntaxCase{"short_literal", "tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"not_a_value", ",", "expected value at line 1 column 1"},
        SyntaxCase{"single_quotes", "['a']", "expected value at line 1 column 2"},
        SyntaxCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"lone_minus", "-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"minus_letter", "-a", "invalid number at line 1 column 2"},
        SyntaxCase{"bare_fraction", "1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"plus_sign", "+1", "expected value at line 1 column 1"},
        SyntaxCase{"huge", "[1e400]", "number out of range at line 1 column 6"},
        SyntaxCase{"exponent_at_long_long_max", "1e9223372036854775807",
                   "number out of range at line 1 column 21"},
        SyntaxCase{"exponent_beyond_long_long", "1e92233720368547758070",
                   "number out of range at line 1 column 22"},
        SyntaxCase{"open_list", "[1,\n", "EOF while parsing a list at line 2 column 0"},
        SyntaxCase{"open_object", "{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"open_object_after_key", R"({"a")",
                   "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"open_string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{
            "control_in_string", "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{
            "newline_in_string", "\"a\nb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{"bad_escape", R"("\x")", "invalid escape at line 1 column 3"},
        SyntaxCase{"bad_hex", R"("\u12G4")", "invalid escape at line 1 column 6"},
        SyntaxCase{"lone_leading_surrogate", R"("\ud800")",
                   "lone leading surrogate in hex escape at line 1 column 8"},
        SyntaxCase{"lone_trailing_surrogate", R"("\udc00")",
                   "lone trailing surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"invalid_utf8", "[\"\xC3\x28\"]",
                   "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"invalid_utf8_key", "{\"\xFF\":1}",
                   "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"multi_line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        SyntaxCase{"too_deep", std::string(129, '[') + std::string(129, ']'),
                   "recursion limit exceeded at line 1 column 129"}));

TEST(JsonParse, AcceptsSurroundingWhiteSpace) {
  // Spaces, tabs and either line ending are skipped on both sides of the value.
  for (std::string text : {" {\"a\":1}", "{\"a\":1}\n", "{\"a\":1}\r\n", "\t{\"a\":1} \t\r\n  "}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, Value::object({{"a", 1}}));
  }
}

TEST(JsonParse, NestingUpToTheLimitIsAccepted) {
  // Lists and objects may each nest exactly max_depth deep.
  std::string text = std::string(max_depth, '[') + std::string(max_depth, ']');
  EXPECT_TRUE(parse(text).has_value());
  std::string objects;
  for (int i = 0; i < max_depth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(max_depth, '}');
  EXPECT_TRUE(parse(objects).has_value());
  // Prepending the first five characters adds one more {"a": opener. With the limit at 128, as the
  // too_deep case implies, the 129th opener starts at column 5·128+1 = 641.
  EXPECT_EQ(parse(objects.substr(0, 5) + objects).error().render(),
            "recursion limit exceeded at line 1 column 641");
}

struct ScalarCase {
  std::string text;
  Value value;
  Kind kind;
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.text; }

class JsonScalars : public testing::TestWithParam<ScalarCase> {};

TEST_P(JsonScalars, ReadsValueAndKind) {
  auto v = parse(GetParam().text);
  ASSERT_TRUE(v.has_value()) << v.error().render();
  EXPECT_EQ(v->kind(), GetParam().kind);
  EXPECT_EQ(*v, GetParam().value);
}

// 0 is UInt but -0 is Int, so the sign picks the kind. Integers just past the 64-bit ranges, 2^64
// and one below the int64 minimum, become Float. Underflow gives zero, with the sign kept for
// -1e-..., while overflow, as in the huge case, is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonScalars,
    testing::Values(
        ScalarCase{"null", Value(), Kind::Null}, ScalarCase{"true", true, Kind::Bool},
        ScalarCase{"false", false, Kind::Bool}, ScalarCase{"0", 0u, Kind::UInt},
        ScalarCase{"-0", 0, Kind::Int}, ScalarCase{"-12", -12, Kind::Int},
        ScalarCase{"18446744073709551615", std::uint64_t(18446744073709551615ull), Kind::UInt},
        ScalarCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), Kind::Int},
        ScalarCase{"18446744073709551616", 18446744073709551616.0, Kind::Float},
        ScalarCase{"-9223372036854775809", -9223372036854775809.0, Kind::Float},
        ScalarCase{"1.0", 1.0, Kind::Float}, ScalarCase{"-2.5E-3", -0.0025, Kind::Float},
        ScalarCase{"1e2", 100.0, Kind::Float}, ScalarCase{"1e-400", 0.0, Kind::Float},
        ScalarCase{"0.001e-9223372036854775807", 0.0, Kind::Float},
        ScalarCase{"-1e-9223372036854775808", -0.0, Kind::Float},
        ScalarCase{"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "a\"\\/\b\f\n\r\t", Kind::String},
        ScalarCase{R"("\u00e9\u20AC\ud83d\ude00\u0000")",
                   std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 10), Kind::String},
        ScalarCase{"\"caf\xC3\xA9\"", "caf\xC3\xA9", Kind::String}));

TEST(JsonParse, RecordsEndPositionsOfValuesAndKeys) {
  auto v = parse("{\"a\": [1, \"x\"],\n \"b\": null}");
  ASSERT_TRUE(v.has_value());
  // An end position is the line and column of the last character of a value or key: the key "a"
  // ends at its closing quote, column 4, and the list [1, "x"] at its bracket, column 14.
  EXPECT_EQ(v->end(), (Position{2, 11}));
  const auto& ms = v->members();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].key_end, (Position{1, 4}));
  EXPECT_EQ(ms[0].value.end(), (Position{1, 14}));
  EXPECT_EQ(ms[0].value.items()[0].end(), (Position{1, 8}));
  EXPECT_EQ(ms[0].value.items()[1].end(), (Position{1, 13}));
  EXPECT_EQ(ms[1].key_end, (Position{2, 4}));
  EXPECT_EQ(ms[1].value.end(), (Position{2, 10}));
}

TEST(JsonParse, KeepsDuplicateKeysInOrder) {
  auto v = parse(R"({"id":"a","x":1,"id":"b"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].value, Value("a"));
  EXPECT_EQ(v->members()[2].value, Value("b"));
  // find returns the first member with the key, so the later "id" is kept but not found.
  EXPECT_EQ(v->find("id")->as_string(), "a");
}

TEST(JsonParse, WrittenTextReadsBack) {
  Value v = Value::object({{"s", "\x01\xE2\x82\xAC\"\\"},
                           {"n", Value::array({-1, 2u, 0.5, 1e-7, 1.5e300, true, nullptr})},
                           {"o", Value::object({{"", Value::object()}})}});
  // The output of both writers must read back equal, including control bytes, an empty key and an
  // empty object.
  for (auto text : {*write_compact(v), *write_pretty(v)}) {
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, v);
  }
}

TEST(JsonParse, LargeInputsDoNotCrash) {
  std::string big_string = "\"" + std::string(10 * 1024 * 1024, 'a') + "\"";
  EXPECT_EQ(parse(big_string)->as_string().size(), 10u * 1024 * 1024);
  std::string many = "[";
  for (int i = 0; i < 1'000'000; ++i) many += "1,";
  many += "1]";
  EXPECT_EQ(parse(many)->items().size(), 1'000'001u);
  // Ten million openers stop at column 129, the same place as too_deep, rather than running
  // through the whole input.
  EXPECT_EQ(parse(std::string(10 * 1024 * 1024, '[')).error().render(),
            "recursion limit exceeded at line 1 column 129");
  // Only the failure is checked for deeply nested unclosed objects, not its message.
  EXPECT_FALSE(parse(std::string(10 * 1024 * 1024, '{')).has_value());
}

TEST(JsonParse, RandomBytesNeverCrash) {
  // A fixed seed, so that any failing input can be reproduced.
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]:,\"\\ \n\t-+.0123456789eEtrufalsn\x01\xC3\xA9\xFF\xED\xA0";
  const std::string seed =
      R"({"protocol":1,"id":"a","type":"say","text":"h\u00e9","speed":1.5e0,"v":[null,true]})";
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds draw up to 39 characters from the alphabet; odd rounds overwrite three random
    // bytes of a valid document, so their input stays close to valid JSON.
    if (round % 2 == 0) {
      size_t len = rng() % 40;
      for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    } else {
      text = seed;
      for (int k = 0; k < 3; ++k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    }
    auto v = parse(text);
    if (v) {
      ++accepted;
      // Whatever is accepted writes out and reads back to the same value.
      auto written = write_compact(*v);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*parse(*written), *v) << text;
    } else {
      // Every rejection must carry a position.
      EXPECT_NE(v.error().render().find(" at line "), std::string::npos);
    }
  }
  // At least one input must parse, or the round-trip check above never ran.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace kestrune::json
