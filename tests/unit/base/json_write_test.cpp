/*
 * Checks how Value trees are written back to JSON text and edited in memory. write_compact and
 * write_pretty return a Result that fails on invalid UTF-8, and append_compact adds to an existing
 * buffer. Order::SortedKeys orders keys at every depth without changing the Value. Table tests pin
 * the shortest number forms, the string escapes, and the editing calls add, set, find, sort_keys
 * and equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace kestrune::json {
namespace {

// Mixes every kind of value, including empty containers and a nested object with keys out of
// order, so stored and sorted output differ.
Value sample() {
  return Value::object(
      {{"kind", "audiocpp"},
       {"threads", 2},
       {"library_dirs", Value::array()},
       {"library", nullptr},
       {"options", Value::object()},
       {"nested", Value::object({{"z", true}, {"a", Value::array({1, -2, 1.5})}})}});
}

TEST(JsonWrite, CompactKeepsStoredOrder) {
  EXPECT_EQ(*write_compact(sample()),
            R"({"kind":"audiocpp","threads":2,"library_dirs":[],"library":null,"options":{},)"
            R"("nested":{"z":true,"a":[1,-2,1.5]}})");
}

TEST(JsonWrite, SortedOrdersEveryObjectByKeyBytes) {
  EXPECT_EQ(
      *write_compact(sample(), Order::SortedKeys),
      R"({"kind":"audiocpp","library":null,"library_dirs":[],"nested":{"a":[1,-2,1.5],"z":true},)"
      R"("options":{},"threads":2})");
  // Byte order: upper case before lower case, "_" between them, shorter prefix first.
  Value v = Value::object({{"b", 1}, {"a_b", 2}, {"B", 3}, {"a", 4}, {"\xC3\xA9", 5}});
  // With "B" at 0x42, "_" at 0x5F, "a" at 0x61 and é starting with 0xC3, the order is B, a, a_b,
  // b, é.
  EXPECT_EQ(*write_compact(v, Order::SortedKeys),
            "{\"B\":3,\"a\":4,\"a_b\":2,\"b\":1,\"\xC3\xA9\":5}");
}

// Each level indents two spaces and keys are followed by ": ". Empty containers stay on one line,
// and a scalar at the top level is written as itself.
TEST(JsonWrite, Pretty) {
  EXPECT_EQ(*write_pretty(sample()),
            "{\n"
            "  \"kind\": \"audiocpp\",\n"
            "  \"threads\": 2,\n"
            "  \"library_dirs\": [],\n"
            "  \"library\": null,\n"
            "  \"options\": {},\n"
            "  \"nested\": {\n"
            "    \"z\": true,\n"
            "    \"a\": [\n"
            "      1,\n"
            "      -2,\n"
            "      1.5\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(*write_pretty(Value::array()), "[]");
  EXPECT_EQ(*write_pretty(Value(7)), "7");
}

struct NumberCase {
  Value value;
  std::string text;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  // Names a case by its kind and text. The null cases all share one text, so they fall back to the
  // number.
  if (c.value.is_float()) *os << (c.value.is_f32() ? "f32_" : "f64_");
  *os << (c.text == "null" ? std::to_string(c.value.as_double()) : c.text);
}

class JsonNumbers : public testing::TestWithParam<NumberCase> {};

// Integral floats keep ".0", and an f32 is written in the shortest text that reads back as that
// float. Exponents appear from 1e16 up and from 1e-6 down, while 0.00001 stays decimal. NaN and
// infinities are written as null.
TEST_P(JsonNumbers, ShortestRoundTripForm) {
  EXPECT_EQ(*write_compact(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonNumbers,
    testing::Values(NumberCase{1.1f, "1.1"}, NumberCase{0.1f, "0.1"}, NumberCase{1e-7f, "1e-7"},
                    NumberCase{1.0f, "1.0"}, NumberCase{-2.5f, "-2.5"},
                    NumberCase{16777216.0f, "16777216.0"},
                    NumberCase{3.4028235e38f, "3.4028235e38"},
                    NumberCase{static_cast<double>(1.1f),
                               "1.100000023841858"},  // an f32 widened first
                    NumberCase{1.1, "1.1"}, NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"},
                    NumberCase{100.0, "100.0"}, NumberCase{0.00001, "0.00001"},
                    NumberCase{1e-6, "1e-6"}, NumberCase{1e15, "1000000000000000.0"},
                    NumberCase{1e16, "1e16"}, NumberCase{1.5e20, "1.5e20"},
                    NumberCase{5e-324, "5e-324"}, NumberCase{std::nan(""), "null"},
                    NumberCase{std::numeric_limits<float>::infinity(), "null"},
                    NumberCase{-std::numeric_limits<double>::infinity(), "null"},
                    NumberCase{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
                    NumberCase{std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
                    NumberCase{std::uint32_t{0}, "0"}));

struct StringCase {
  std::string in;
  std::string out;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.out; }

class JsonStrings : public testing::TestWithParam<StringCase> {};

TEST_P(JsonStrings, StandardEscapes) {
  EXPECT_EQ(*write_compact(Value(GetParam().in)), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStrings,
    testing::Values(StringCase{"", R"("")"}, StringCase{"a\"b\\c/d", R"("a\"b\\c/d")"},
                    StringCase{"\n\t\r\b\f", R"("\n\t\r\b\f")"},
                    StringCase{std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                    StringCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
                    StringCase{"\xE2\x80\xA8", "\"\xE2\x80\xA8\""}));

TEST(JsonWrite, RefusesInvalidUtf8) {
  // Invalid UTF-8 is refused anywhere in the tree: in a top-level string, in a key of a
  // pretty-printed object, and inside an array element.
  EXPECT_EQ(write_compact(Value("a\xFF")).error().render(), "string is not valid UTF-8");
  EXPECT_FALSE(write_pretty(Value::object({{"k\xC0", 1}})).has_value());
  EXPECT_FALSE(write_compact(Value::array({Value("\xED\xA0\x80")})).has_value());
}

TEST(JsonWrite, AppendCompactAddsToBuffer) {
  std::string out = "x=";
  // The sorted object is appended after the text already in the buffer.
  ASSERT_TRUE(append_compact(out, Value::object({{"b", 1}, {"a", 2}}), Order::SortedKeys));
  EXPECT_EQ(out, R"(x={"a":2,"b":1})");
}

TEST(JsonValue, BuildingAndEditing) {
  Value v = Value::object();
  v.add("a", 1);
  v.set("b", "x");
  // set on an existing key replaces its value in place, so "a" keeps its first position; an empty
  // optional is pushed as null.
  v.set("a", 2);  // replaces
  v.add("list", Value::array());
  v.find("list")->push_back(std::optional<std::string>());
  v.find("list")->push_back(std::optional<std::string>("y"));
  EXPECT_EQ(*write_compact(v), R"({"a":2,"b":"x","list":[null,"y"]})");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(*write_compact(Value::array_of(std::vector<std::string>{"p", "q"})), R"(["p","q"])");
  EXPECT_EQ(*write_compact(Value::object_of(std::map<std::string, int>{{"z", 1}, {"a", 2}})),
            R"({"a":2,"z":1})");
}

TEST(JsonValue, SortKeysKeepsLastOfDuplicates) {
  Value v = Value::object({{"b", 1}, {"a", Value::object({{"y", 1}, {"x", 2}})}, {"b", 3}});
  // Sorting reaches nested objects and keeps only the last of duplicate keys, so b ends as 3.
  v.sort_keys();
  EXPECT_EQ(*write_compact(v), R"({"a":{"x":2,"y":1},"b":3})");
}

TEST(JsonValue, EqualityIgnoresIntegerSignedness) {
  // Integers compare by value whatever their signedness. Even so, -1 never equals the largest u64,
  // and an integer never equals a float of the same value.
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value::object({{"a", 1}}), Value::object({{"a", 1u}}));
  EXPECT_NE(Value::object({{"a", 1}}), Value::object({{"b", 1}}));
}

}  // namespace
}  // namespace kestrune::json
