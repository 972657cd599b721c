/*
 * Checks how a voice selection is parsed, shown, matched, resolved and stored. from_str turns user
 * text into either a numeric id or a name. matches and resolve compare a selection against voices
 * given as a name and an id. The TOML and JSON readers take the value's type as given, so a quoted
 * number stays a name.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/toml.hpp"
#include "config/voice.hpp"

namespace kestrune::voices {
namespace {

// Build expected selections directly, with no trimming or number detection.
VoiceSelection Id(std::int32_t n) { return VoiceSelection::id(n); }
VoiceSelection Name(std::string s) { return VoiceSelection::name(std::move(s)); }

// Surrounding whitespace is trimmed, non-ASCII spaces included. What is left becomes an id only if
// it is one optional sign followed by decimal digits within int32, with leading zeros allowed, so
// a value one past either end becomes a name. Anything else is kept as the trimmed name.
TEST(VoiceSelection, FromStr) {
  struct Case {
    std::string text;
    VoiceSelection expected;
  };
  for (const Case& c : std::vector<Case>{
           {" 7 ", Id(7)},
           {"+7", Id(7)},
           {"-0", Id(0)},
           {"007", Id(7)},
           {"-2147483648", Id(INT32_MIN)},
           {"2147483647", Id(INT32_MAX)},
           {"2147483648", Name("2147483648")},
           {"-2147483649", Name("-2147483649")},
           {"+", Name("+")},
           {"-", Name("-")},
           {"1.5", Name("1.5")},
           {"1_000", Name("1_000")},
           {"M 1", Name("M 1")},
           {"  F2 ", Name("F2")},
           {"\u3000af_heart\t\n", Name("af_heart")},
           {"+-1", Name("+-1")},
       }) {
    auto v = VoiceSelection::from_str(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.expected) << "[" << c.text << "]";
  }
  // Text that is empty after trimming is refused instead of becoming an empty name.
  for (std::string empty : {"", "   ", "\t\n\u00a0"}) {
    auto v = VoiceSelection::from_str(empty);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().render(), "voice must not be empty");
  }
}

TEST(VoiceSelection, Display) {
  EXPECT_EQ(Id(-5).display(), "-5");
  EXPECT_EQ(Id(12).display(), "12");
  // A name is shown exactly as stored, blank included.
  EXPECT_EQ(Name(" F2").display(), " F2");
}

// A name matches voice names with ASCII case folded and nothing trimmed, and never matches ids; an
// id matches only ids. Bytes above the ASCII range are compared as they are.
TEST(VoiceSelection, Matching) {
  EXPECT_TRUE(Name("f2").matches({"F2", 1}));
  EXPECT_FALSE(Name("\xc3\xa9").matches({"\xc3\x89", 1}));
  EXPECT_TRUE(Name("\xc3\xa9").matches({"\xc3\xa9", 1}));
  EXPECT_FALSE(Name("3").matches({"M1", 3}));
  EXPECT_TRUE(Name("3").matches({"3", 0}));
  EXPECT_FALSE(Id(3).matches({"3", 0}));
  EXPECT_TRUE(Id(3).matches({"x", 3}));
  EXPECT_FALSE(Name("F2 ").matches({"F2", 1}));
}

// resolve gives the id of the first matching voice in list order. On failure it lists every voice
// as name (id), joined by a comma and a blank, so an empty list leaves nothing after "choose".
TEST(VoiceSelection, Resolve) {
  std::vector<Voice> list = {{"M1", 0}, {"M2", 1}};
  EXPECT_EQ(*Name("m1").resolve(list), 0);
  EXPECT_EQ(*Id(1).resolve(list), 1);
  auto missing = Id(7).resolve(list);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "voice 7 is unavailable; choose M1 (0), M2 (1)");
  EXPECT_EQ(Name("X9").resolve(list).error().render(),
            "voice X9 is unavailable; choose M1 (0), M2 (1)");
  EXPECT_EQ(Name("a").resolve({}).error().render(), "voice a is unavailable; choose ");
  // Both F1 and f1 match the name F1, and the earlier entry's id 4 wins over 5.
  std::vector<Voice> repeated = {{"F1", 4}, {"f1", 5}, {"x", 4}};
  EXPECT_EQ(*Name("F1").resolve(repeated), 4);
  EXPECT_EQ(*Id(4).resolve(repeated), 4);
}

TEST(VoiceSelection, WrittenAsABareValue) {
  EXPECT_EQ(Id(3).to_toml(), "3");
  EXPECT_EQ(Id(-1).to_toml(), "-1");
  EXPECT_EQ(Name("F2").to_toml(), "\"F2\"");
  EXPECT_EQ(Id(3).to_json(), json::Value(3));
  EXPECT_EQ(Name("3").to_json(), json::Value("3"));
}

// TOML integers within int32 become ids, and strings become names verbatim, even an empty one.
// 4294967296 is 2^32, past int32. Every other value type is refused with one message.
TEST(VoiceSelection, ReadFromToml) {
  struct Case {
    std::string value;
    std::optional<VoiceSelection> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"3", Id(3)},
           {"-1", Id(-1)},
           {"\"3\"", Name("3")},
           {"\" F2\"", Name(" F2")},
           {"\"\"", Name("")},
           {"3.0", std::nullopt},
           {"4294967296", std::nullopt},
           {"18446744073709551616", std::nullopt},
           {"true", std::nullopt},
           {"[3]", std::nullopt},
           {"{ id = 3 }", std::nullopt},
           {"1979-05-27T07:32:00Z", std::nullopt},
       }) {
    auto doc = toml::parse("voice = " + c.value + "\n");
    ASSERT_TRUE(doc) << c.value;
    auto v = VoiceSelection::from_toml(doc->members[0].value);
    if (c.expected) {
      ASSERT_TRUE(v) << c.value;
      EXPECT_EQ(*v, *c.expected);
    } else {
      ASSERT_FALSE(v) << c.value;
      EXPECT_EQ(v.error().description,
                "data did not match any variant of untagged enum VoiceSelection");
      EXPECT_EQ(v.error().span.begin, (toml::Position{1, 9}));
    }
  }
}

// The split is the same as for TOML, and null is refused too. Only the start of the message is
// pinned, through rfind at position 0.
TEST(VoiceSelection, ReadFromJson) {
  struct Case {
    std::string text;
    std::optional<VoiceSelection> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"3", Id(3)},
           {"-1", Id(-1)},
           {"2147483647", Id(INT32_MAX)},
           {"\"3\"", Name("3")},
           {"\" F2\"", Name(" F2")},
           {"3.0", std::nullopt},
           {"4294967296", std::nullopt},
           {"true", std::nullopt},
           {"null", std::nullopt},
           {"[3]", std::nullopt},
           {"{\"id\":3}", std::nullopt},
       }) {
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().render();
    auto v = VoiceSelection::from_json(*parsed);
    if (c.expected) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.expected);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().render().rfind(
                    "data did not match any variant of untagged enum VoiceSelection at line 1 "
                    "column ",
                    0),
                0u)
          << v.error().render();
    }
  }
}

}  // namespace
}  // namespace kestrune::voices
