/*
 * Checks how JSON text is parsed and then turned into typed C++ values. Most tests go through
 * Record, which ObjectReader reads field by field, and through Voice, a variant read without a
 * tag. read_text parses the text and hands the Value to read_record. That function registers each
 * field with its target and reader, and finish() then yields one error or success. The tests pin
 * both the exact message and the line and column it points at. Other tables cover float rounding,
 * nested readers with errors_at_end, objects built in memory, the read<T> shortcut, found()
 * descriptions and name lists.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <variant>

namespace kestrune::json {
namespace {

// kCommands pairs each Command with its JSON name. read_enum maps a string to the value and
// enum_name maps it back. An unknown string gets a message listing the names in this array's
// order.
enum class Command { Say, Cancel, Status };
constexpr std::array<EnumName<Command>, 3> kCommands{
    {{Command::Say, "say"}, {Command::Cancel, "cancel"}, {Command::Status, "status"}}};

// A voice given by number or by name, read without a tag.
using Voice = std::variant<std::int32_t, std::string>;

// Tries the integer branch first and the string branch second, so 3 becomes a number and "F1" a
// name. An integer outside int32, such as 2147483648, fails Convert and is not a string, so it
// ends in the untagged mismatch error. Floats and booleans end there too.
Result<Voice> read_voice(const Value& v) {
  if (v.is_integer()) {
    if (auto id = Convert<std::int32_t>::from(v)) return Voice(*id);
  }
  if (v.is_string()) return Voice(v.as_string());
  return fail(untagged_enum_mismatch(v, "VoiceSelection"));
}

// Optional fields keep these initial values when their key is absent; the defaults test checks
// steps 8, speed 1 and max_bytes 65536.
struct Record {
  std::uint32_t protocol = 0;
  std::string id;
  std::optional<std::string> output;
  std::int32_t steps = 8;
  float speed = 1.0f;
  bool no_play = false;
  Command type = Command::Status;
  Voice voice = 0;
  std::uint64_t max_bytes = 65536;
  std::vector<std::string> dirs;
  std::map<std::string, std::string> options;
};

// Fields are registered in declaration order. That order is the one listed in unknown-field
// messages (kFields), and missing required fields are reported in it. The chained calls only
// record problems; TRY(in.finish()) returns the error, so r comes back only when every key was
// read.
Result<Record> read_record(const Value& v) {
  Record r;
  ObjectReader in(v, "struct Record");
  in.required("protocol", r.protocol)
      .required("id", r.id)
      .optional("output", r.output)
      .optional("steps", r.steps)
      .optional("speed", r.speed)
      .optional("no_play", r.no_play)
      .optional("type", r.type,
                [](const Value& x) { return read_enum(x, kCommands, "enum Command"); })
      .optional("voice", r.voice, read_voice)
      .optional("max_bytes", r.max_bytes)
      .optional("dirs", r.dirs)
      .optional("options", r.options)
      .reject_unknown();
  // When several keys are bad, the earliest in the text wins, whatever the kind of fault. Missing
  // fields point at the closing brace, so they lose to any key error.
  TRY(in.finish());
  return r;
}

// A parse error, such as a trailing comma, passes through TRY unchanged before any field is read.
Result<Record> read_text(std::string_view text) {
  Value v = TRY(parse(text));
  return read_record(v);
}

// Keys may come in any order, and an integer (speed 2) is accepted for a float field.
TEST(JsonRead, ReadsEveryFieldKind) {
  auto r =
      read_text(R"({"id":"a","protocol":1,"output":"o.wav","steps":-1,"speed":2,"no_play":true,)"
                R"("type":"say","voice":"F1","max_bytes":18446744073709551615,"dirs":["x","y"],)"
                R"("options":{"k":"1","k":"2","a":"3"}})");
  // On failure, render() prints the error, so the assertion message names the cause.
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(r->protocol, 1u);
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->output, "o.wav");
  EXPECT_EQ(r->steps, -1);
  EXPECT_EQ(r->speed, 2.0f);
  EXPECT_TRUE(r->no_play);
  EXPECT_EQ(r->type, Command::Say);
  EXPECT_EQ(r->voice, Voice(std::string("F1")));
  // The full unsigned 64-bit range is read as an integer. 2^64 − 1 has no exact double, so it must
  // not go through one.
  EXPECT_EQ(r->max_bytes, 18446744073709551615ull);
  EXPECT_EQ(r->dirs, (std::vector<std::string>{"x", "y"}));
  // A repeated key inside a map keeps its last value.
  EXPECT_EQ(r->options, (std::map<std::string, std::string>{{"a", "3"}, {"k", "2"}}));
}

// An empty string is a valid required id, null clears an optional, and an integer voice picks the
// number branch of Voice.
TEST(JsonRead, AbsentOptionalFieldsKeepDefaultsAndNullEmptiesOptionals) {
  auto r = read_text(R"({"protocol":1,"id":"","output":null,"voice":3})");
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(r->output, std::nullopt);
  EXPECT_EQ(r->steps, 8);
  EXPECT_EQ(r->speed, 1.0f);
  EXPECT_EQ(r->voice, Voice(3));
  EXPECT_EQ(r->max_bytes, 65536u);
  EXPECT_TRUE(r->dirs.empty());
}

TEST(JsonRead, FloatFieldsTakeTheNearestFloat) {
  auto r = read_text(R"({"protocol":1,"id":"","speed":1.1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->speed, 1.1f);
  // Written back from its float kind, the value gives the shortest float text, 1.1. The widened
  // double would give 1.100000023841858, as the write tests show.
  EXPECT_EQ(*write_compact(Value(r->speed)), "1.1");
}

// Numbers read into float fields, each rounded once from its text (or from its integer value) to
// the nearest float; the double in between would round some of them a second time.
struct F32Case {
  const char* text;
  float expected;
};

class FloatFields : public testing::TestWithParam<F32Case> {};

TEST_P(FloatFields, RoundOnceToTheNearestFloat) {
  // Builds a minimal valid Record text with the case's number as the speed value.
  const std::string text = std::string(R"({"protocol":1,"id":"","speed":)") + GetParam().text + "}";
  auto r = read_text(text);
  ASSERT_TRUE(r.has_value()) << r.error().render();
  const float expected = GetParam().expected;
  // Comparing bit patterns keeps -0.0 apart from 0.0 and matches infinities exactly, which
  // EXPECT_EQ on the floats would not.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r->speed), std::bit_cast<std::uint32_t>(expected))
      << GetParam().text << " read as " << r->speed;
}

// Near 1, the neighbouring floats 1 + 2^-23 and 1 + 2^-22 have the exact midpoint
// 1.000000178813934326171875, which goes to the even one, 0x1.000004p+0. 16777217 is 2^24 + 1,
// midway between 2^24 and 2^24 + 2, so it goes to the even 2^24. 1152921573326323713 is 2^60 +
// 2^36 + 1, just above the midpoint for float spacing 2^37, so it rounds up. A double, with
// spacing 256 there, would first drop the +1 and leave a tie that rounds down to 2^60.
INSTANTIATE_TEST_SUITE_P(
    Texts, FloatFields,
    testing::Values(
        // Just below, above and at the midpoint between two floats near 1.
        F32Case{"1.0000001788139343261718749999", 0x1.000002p+0f},
        F32Case{"1.0000001788139343261718750001", 0x1.000004p+0f},
        F32Case{"1.000000178813934326171875", 0x1.000004p+0f},
        F32Case{"-1.0000001788139343261718749999", -0x1.000002p+0f},
        // The largest float, up to the overflow midpoint; from it on, infinity.
        F32Case{"3.40282356779733660637539395458142568448e38", 0x1.fffffep+127f},
        F32Case{"-3.40282356779733660637539395458142568448e38", -0x1.fffffep+127f},
        F32Case{"340282356779733661637539395458142568447", 0x1.fffffep+127f},
        F32Case{"3.40282356779733661637539395458142568448e38", INFINITY},
        F32Case{"340282356779733661637539395458142568448", INFINITY}, F32Case{"1e39", INFINITY},
        F32Case{"-1e39", -INFINITY}, F32Case{"1e300", INFINITY},
        // Subnormals, and zero with its sign below half the smallest of them.
        F32Case{"1e-40", 0x1.16c2p-133f}, F32Case{"1.4e-45", 0x1p-149f},
        F32Case{"7.006492321624086e-46", 0x1p-149f}, F32Case{"7.006492321624085e-46", 0.0f},
        F32Case{"-7.006492321624085e-46", -0.0f}, F32Case{"1e-400", 0.0f},
        F32Case{"-1e-400", -0.0f}, F32Case{"-0.0", -0.0f},
        // Integers, from their own value.
        F32Case{"16777217", 0x1p+24f}, F32Case{"16777219", 0x1.000004p+24f},
        F32Case{"1152921573326323713", 0x1.000002p+60f},
        F32Case{"-1152921573326323713", -0x1.000002p+60f},
        F32Case{"18446744073709551615", 0x1p+64f}, F32Case{"0.1", 0x1.99999ap-4f}));

// Each case gives the test its name, the whole input text, and the exact rendered error including
// its position suffix.
struct ErrorCase {
  std::string name;
  std::string input;
  std::string error;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonRecordErrors : public testing::TestWithParam<ErrorCase> {};

// Positions are 1-based and point at the last character of the offending value or key. In
// {"protocol":-1,...} the -1 fills columns 13 and 14, so the error says column 14.
TEST_P(JsonRecordErrors, ExactMessageAndPosition) {
  auto r = read_text(GetParam().input);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), GetParam().error);
}

// The unknown-field message lists every registered field, in the order read_record registers them.
const std::string kFields =
    "`protocol`, `id`, `output`, `steps`, `speed`, `no_play`, `type`, `voice`, `max_bytes`, "
    "`dirs`, `options`";

// An integer beyond 64 bits parses as a floating point number, so it fails as a type error, not a
// range error. A non-object top-level value points at its own last character.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordErrors,
    testing::Values(
        ErrorCase{"not_object_sequence", "[]",
                  "invalid type: sequence, expected struct Record at line 1 column 2"},
        ErrorCase{"not_object_string", R"( "x")",
                  "invalid type: string \"x\", expected struct Record at line 1 column 4"},
        ErrorCase{"not_object_null", "null",
                  "invalid type: unit value, expected struct Record at line 1 column 4"},
        ErrorCase{"not_object_integer", "7",
                  "invalid type: integer `7`, expected struct Record at line 1 column 1"},
        ErrorCase{"missing_first_in_field_order", R"({"x_unused":null})",
                  "unknown field `x_unused`, expected one of " + kFields + " at line 1 column 11"},
        ErrorCase{"missing", R"({"id":"a"} )", "missing field `protocol` at line 1 column 10"},
        ErrorCase{"missing_second", "{\n\"protocol\":1\n}",
                  "missing field `id` at line 3 column 1"},
        ErrorCase{"duplicate", R"({"protocol":1,"id":"a","id":"b"})",
                  "duplicate field `id` at line 1 column 27"},
        ErrorCase{"duplicate_optional", R"({"output":null,"output":null})",
                  "duplicate field `output` at line 1 column 23"},
        ErrorCase{"unknown", R"({"protocol":1,"id":"a","zz":0})",
                  "unknown field `zz`, expected one of " + kFields + " at line 1 column 27"},
        ErrorCase{"unknown_before_type_error", R"({"zz":0,"protocol":"x"})",
                  "unknown field `zz`, expected one of " + kFields + " at line 1 column 5"},
        ErrorCase{"type_error_before_unknown", R"({"protocol":"x","zz":0})",
                  "invalid type: string \"x\", expected u32 at line 1 column 15"},
        ErrorCase{"negative_unsigned", R"({"protocol":-1,"id":"a"})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        ErrorCase{"u32_overflow", R"({"protocol":4294967296,"id":"a"})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        ErrorCase{"float_for_integer", R"({"protocol":1.0,"id":"a"})",
                  "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
        ErrorCase{"string_for_integer", R"({"protocol":"1","id":"a"})",
                  "invalid type: string \"1\", expected u32 at line 1 column 15"},
        ErrorCase{"integer_for_string", R"({"protocol":1,"id":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 20"},
        ErrorCase{"null_for_string", R"({"protocol":1,"id":null})",
                  "invalid type: unit value, expected a string at line 1 column 23"},
        ErrorCase{"i32_overflow", R"({"protocol":1,"id":"a","steps":2147483648})",
                  "invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
        ErrorCase{"i32_underflow", R"({"protocol":1,"id":"a","steps":-2147483649})",
                  "invalid value: integer `-2147483649`, expected i32 at line 1 column 42"},
        ErrorCase{"integral_float_for_i32", R"({"protocol":1,"id":"a","steps":8.0})",
                  "invalid type: floating point `8.0`, expected i32 at line 1 column 34"},
        ErrorCase{"u64_beyond_64_bits",
                  R"({"protocol":1,"id":"a","max_bytes":18446744073709551616})",
                  "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 "
                  "column 55"},
        ErrorCase{"string_for_bool", R"({"protocol":1,"id":"a","no_play":"yes"})",
                  "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
        ErrorCase{"bool_for_float", R"({"protocol":1,"id":"a","speed":false})",
                  "invalid type: boolean `false`, expected f32 at line 1 column 36"},
        ErrorCase{
            "unknown_variant", R"({"protocol":1,"id":"a","type":"Say"})",
            "unknown variant `Say`, expected one of `say`, `cancel`, `status` at line 1 column 35"},
        ErrorCase{"variant_not_string", R"({"protocol":1,"id":"a","type":1})",
                  "invalid type: integer `1`, expected enum Command at line 1 column 31"},
        ErrorCase{
            "untagged_float", R"({"protocol":1,"id":"a","voice":1.5})",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 34"},
        ErrorCase{
            "untagged_out_of_range", R"({"protocol":1,"id":"a","voice":2147483648})",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 41"},
        ErrorCase{
            "untagged_bool", R"({"protocol":1,"id":"a","voice":true})",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 35"},
        ErrorCase{"string_for_sequence", R"({"protocol":1,"id":"a","dirs":"x"})",
                  "invalid type: string \"x\", expected a sequence at line 1 column 33"},
        ErrorCase{"bad_element", R"({"protocol":1,"id":"a","dirs":["x",1]})",
                  "invalid type: integer `1`, expected a string at line 1 column 36"},
        ErrorCase{"sequence_for_map", R"({"protocol":1,"id":"a","options":[]})",
                  "invalid type: sequence, expected a map at line 1 column 35"},
        ErrorCase{"map_for_string", R"({"protocol":1,"id":"a","options":{"k":{}}})",
                  "invalid type: map, expected a string at line 1 column 40"},
        ErrorCase{"syntax_error_passes_through", R"({"protocol":1,})",
                  "trailing comma at line 1 column 15"},
        ErrorCase{"position_on_later_line",
                  "{\n  \"protocol\": 1,\n  \"id\": \"a\",\n  \"steps\": \"8\"\n}",
                  "invalid type: string \"8\", expected i32 at line 4 column 14"}));

// A record with a nested record, read as a whole: every error, however deep, is reported where
// the outer object ends.
struct Inner {
  // Outer reads this field through read_inner, so Inner's errors surface through Outer's finish().
  std::uint64_t max = 0;
};
struct Outer {
  std::string type;
  Inner inner;
};

// Rejects any key but max, so {"x":1} fails and the message names the single expected field.
Result<Inner> read_inner(const Value& v) {
  Inner r;
  ObjectReader in(v, "struct Inner");
  in.required("max", r.max).reject_unknown();
  TRY(in.finish());
  return r;
}

// With at_end set, errors_at_end moves every error's position, inner ones included, to where this
// outer object ends. Outer never rejects unknown keys, so extra keys are skipped.
Result<Outer> read_outer(const Value& v, bool at_end) {
  Outer r;
  ObjectReader in(v, "struct Outer");
  in.required("type", r.type).optional("inner", r.inner, read_inner);
  if (at_end) in.errors_at_end();
  TRY(in.finish());
  return r;
}

// Without that mode each error keeps its own place. The -1 ends at column 18 and the bad key at
// 13. The empty inner object's missing field points at its closing brace, column 11, and the
// non-object inner at the 5 in column 10.
TEST(JsonRead, NestedRecordsReportTheirOwnPositions) {
  auto v = parse(R"({"inner":{"max":-1},"type":"t"})");
  EXPECT_EQ(read_outer(*v, false).error().render(),
            "invalid value: integer `-1`, expected u64 at line 1 column 18");
  v = parse(R"({"inner":{"x":1},"type":"t"})");
  EXPECT_EQ(read_outer(*v, false).error().render(),
            "unknown field `x`, expected `max` at line 1 column 13");
  v = parse(R"({"inner":{},"type":"t"})");
  EXPECT_EQ(read_outer(*v, false).error().render(), "missing field `max` at line 1 column 11");
  v = parse(R"({"inner":5,"type":"t"})");
  EXPECT_EQ(read_outer(*v, false).error().render(),
            "invalid type: integer `5`, expected struct Inner at line 1 column 10");
}

TEST(JsonRead, ErrorsAtEndReportTheOuterObjectsEnd) {
  // The outer closing brace is column 31; the trailing space after it is not counted. In the next
  // text the outer brace of {"inner":{}} is column 12.
  auto v = parse(R"({"inner":{"max":-1},"type":"t"} )");
  EXPECT_EQ(read_outer(*v, true).error().render(),
            "invalid value: integer `-1`, expected u64 at line 1 column 31");
  v = parse(R"({"inner":{}})");
  EXPECT_EQ(read_outer(*v, true).error().render(), "missing field `max` at line 1 column 12");
  // The mode ends with the reader: a later read reports positions as usual.
  v = parse(R"({"inner":{"max":-1},"type":"t"})");
  EXPECT_EQ(read_outer(*v, false).error().render(),
            "invalid value: integer `-1`, expected u64 at line 1 column 18");
}

// A repeated key that is only skipped is not a duplicate error. reject_unknown can take its own
// list of names, which the message then uses. has() still reports which keys the object held after
// finish() failed.
TEST(JsonRead, UnknownKeysAreSkippedUnlessRejected) {
  auto v = parse(R"({"type":"t","extra":{"deep":[1,2]},"extra":0})");
  auto r = read_outer(*v, false);
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(r->type, "t");
  ObjectReader in(*v, "struct Outer");
  std::string type;
  in.required("type", type).reject_unknown({"type", "inner"});
  EXPECT_EQ(in.finish().error().render(),
            "unknown field `extra`, expected `type` or `inner` at line 1 column 19");
  EXPECT_TRUE(in.has("extra"));
  EXPECT_FALSE(in.has("inner"));
}

// Values built in memory have no source text, so the rendered error ends without the
// line-and-column suffix.
TEST(JsonRead, ValuesBuiltInMemoryHaveNoPosition) {
  auto r = read_record(Value::object({{"protocol", "1"}}));
  EXPECT_EQ(r.error().render(), "invalid type: string \"1\", expected u32");
  r = read_record(Value::object({{"protocol", 1}}));
  EXPECT_EQ(r.error().render(), "missing field `id`");
}

// read<T> parses and converts in one step and allows surrounding whitespace. Text after the value
// is a parse error. Conversion errors keep their positions: 256 ends at column 3.
TEST(JsonRead, ReadParsesAndConverts) {
  EXPECT_EQ(*read<std::vector<std::int32_t>>(" [1, -2] "), (std::vector<std::int32_t>{1, -2}));
  EXPECT_EQ(*read<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(read<std::uint8_t>("256").error().render(),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read<bool>("1").error().render(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(read<double>("{}").error().render(),
            "invalid type: map, expected f64 at line 1 column 2");
  EXPECT_EQ(read<Value>("{} x").error().render(), "trailing characters at line 1 column 4");
}

struct FoundCase {
  Value value;
  std::string text;
};

// Prints the case as compact JSON.
void PrintTo(const FoundCase& c, std::ostream* os) { *os << *write_compact(c.value); }

class JsonFound : public testing::TestWithParam<FoundCase> {};

// found() describes a value by its kind and text. Floats always show a decimal point and no
// exponent: 1e20 is 100000000000000000000.0 and 1e-7 is 0.0000001. Values of f32 kind use their
// own shortest form (1.1), and strings are quoted with escapes.
TEST_P(JsonFound, DescribesWhatWasFound) { EXPECT_EQ(found(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, JsonFound,
    testing::Values(
        FoundCase{Value(), "unit value"}, FoundCase{true, "boolean `true`"},
        FoundCase{false, "boolean `false`"}, FoundCase{-3, "integer `-3`"},
        FoundCase{std::uint64_t(18446744073709551615ull), "integer `18446744073709551615`"},
        FoundCase{8.0, "floating point `8.0`"}, FoundCase{-0.5, "floating point `-0.5`"},
        FoundCase{1e20, "floating point `100000000000000000000.0`"},
        FoundCase{1e-7, "floating point `0.0000001`"}, FoundCase{1.1f, "floating point `1.1`"},
        FoundCase{"a\"b\n", "string \"a\\\"b\\n\""}, FoundCase{Value::array(), "sequence"},
        FoundCase{Value::object(), "map"}));

// The message depends on the count of names. With none it says there are none, and one name stands
// alone. Two are joined by "or", and three or more follow "one of", separated by commas.
TEST(JsonRead, NameListsFollowTheirCount) {
  std::vector<std::string_view> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(unknown_variant_message("v", none), "unknown variant `v`, there are no variants");
  EXPECT_EQ(unknown_variant_message("v", one), "unknown variant `v`, expected `a`");
  EXPECT_EQ(unknown_variant_message("v", two), "unknown variant `v`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_message("v", three),
            "unknown variant `v`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field_message("k", none), "unknown field `k`, there are no fields");
  EXPECT_EQ(unknown_field_message("k", two), "unknown field `k`, expected `a` or `b`");
}

TEST(JsonRead, EnumNamesWriteBack) {
  // enum_name and read_enum are inverses over kCommands.
  EXPECT_EQ(enum_name(Command::Cancel, kCommands), "cancel");
  auto v = parse(R"("status")");
  EXPECT_EQ(*read_enum(*v, kCommands, "enum Command"), Command::Status);
}

}  // namespace
}  // namespace kestrune::json
