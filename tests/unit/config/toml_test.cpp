/*
 * Tests the TOML layer directly and through Config::from_toml. On the writer side, string_literal
 * picks the first string form that can hold a value and key_literal quotes keys only when needed.
 * On the parser side, parse keeps document order and keeps integers up to 128 bits as text via
 * integer_text, and render marks errors by character. Robustness tests feed random bytes, extreme
 * nesting and ten megabytes of input, and check Config::load's file size limit.
 */
#include "base/toml.hpp"

#include <gtest/gtest.h>

#include <random>

#include "config/config.hpp"
#include "support/harness.hpp"

namespace kestrune::toml {
namespace {

TEST(TomlWrite, StringsTakeTheFirstFormThatHoldsThem) {
  struct Case {
    std::string value, written;
  };
  for (const Case& c : std::vector<Case>{
           {"", "\"\""},
           {"plain", "\"plain\""},
           {"it's", "\"it's\""},
           {"tab\there", "\"tab\there\""},
           {"\xc2\x85", "\"\xc2\x85\""},
           {"say \"hi\"", "'say \"hi\"'"},
           {"back\\slash", "'back\\slash'"},
           {"it's \"x\"", "'''\nit's \"x\"'''"},
           {"a\nb", "'''\na\nb'''"},
           {"\nlead", "'''\n\nlead'''"},
           {"a'''b\n", "\"\"\"\na'''b\n\"\"\""},
           {"end'\n'", "\"\"\"\nend'\n'\"\"\""},
           {"q\"\\\n", "'''\nq\"\\\n'''"},
           {"ab'''\"", "\"\"\"\nab'''\\\"\"\"\""},
           {"cr\r", "\"cr\\r\""},
           {"del\x7f", "\"del\\u007F\""},
           {"nul", "\"nul\""},
           {std::string("z\0", 2), "\"z\\u0000\""},
       }) {
    EXPECT_EQ(string_literal(c.value), c.written) << c.value;
  }
}

// Only non-empty keys made of letters, digits, - and _ stay bare. Others get basic quotes, or
// literal quotes when they contain a double quote but no single quote, and a newline is escaped.
TEST(TomlWrite, KeysAreBareOnlyWhenTheyCanBe) {
  struct Case {
    std::string key, written;
  };
  for (const Case& c : std::vector<Case>{
           {"seed", "seed"},
           {"A-b_9", "A-b_9"},
           {"", "\"\""},
           {"a.b", "\"a.b\""},
           {"with space", "\"with space\""},
           {"\xc3\xa9", "\"\xc3\xa9\""},
           {"q\"", "'q\"'"},
           {"both'\"", "\"both'\\\"\""},
           {"line\nkey", "\"line\\nkey\""},
       }) {
    EXPECT_EQ(key_literal(c.key), c.written) << c.key;
  }
}

// Members keep document order, not sorted order, and a table is a member whose value holds its own
// members.
TEST(TomlParse, MembersComeInDocumentOrder) {
  auto doc = parse("zeta = 1\nalpha = 2\n[mid]\nb = 1\na = 2\n");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].key, "zeta");
  EXPECT_EQ(doc->members[1].key, "alpha");
  EXPECT_EQ(doc->members[2].key, "mid");
  EXPECT_EQ(doc->members[2].value.members[0].key, "b");
}

// Values past 64 bits, up to the 128-bit signed minimum, are kept as decimal text. The hex literal
// is 2^64. A string with the same digits stays a String.
TEST(TomlParse, IntegersBeyond64BitsKeepTheirValue) {
  auto doc = parse(
      "a = 18446744073709551615\nb = [1, -170141183460469231731687303715884105728]\n"
      "c = { d = 0x1_0000_0000_0000_0000 }\ne = \"18446744073709551616\"\n");
  ASSERT_TRUE(doc) << doc.error().description;
  EXPECT_EQ(integer_text(doc->members[0].value), "18446744073709551615");
  EXPECT_EQ(integer_text(doc->members[1].value.items[1]),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(integer_text(doc->members[2].value.members[0].value), "18446744073709551616");
  EXPECT_EQ(doc->members[3].value.kind, Kind::String);
  EXPECT_EQ(doc->members[3].value.text, "18446744073709551616");
  // Positions after a replaced literal are those of the original text.
  EXPECT_EQ(doc->members[3].key_span.begin, (Position{4, 1}));
  EXPECT_EQ(doc->members[3].value.span.begin, (Position{4, 5}));
}

// A large literal at the very end of input, before CRLF, inside an array, or directly before a
// comment must still be recognised.
TEST(TomlParse, BigIntegerAtTheEndOrWithCrLf) {
  for (std::string text : {"a = 18446744073709551615", "a = 18446744073709551615\r\n",
                           "a = [18446744073709551615]", "a=18446744073709551615#c"}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().description;
    const Value& v = doc->members[0].value;
    EXPECT_EQ(integer_text(v.kind == Kind::Array ? v.items[0] : v), "18446744073709551615");
  }
}

// The negative literal is one below the 128-bit minimum. The marker spans all 40 characters of it
// (a minus sign and 39 digits), starting at column 5.
TEST(TomlParse, IntegerBeyond128BitsOverflows) {
  std::string text = "x = [1, 2]\nn = -170141183460469231731687303715884105729\n";
  auto doc = parse(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(render(text, doc.error()),
            "TOML parse error at line 2, column 5\n"
            "  |\n"
            "2 | n = -170141183460469231731687303715884105729\n"
            "  |     " +
                std::string(40, '^') +
                "\n"
                "integer number overflowed");
}

// The quoted key is 7 bytes but 5 characters, because two of its characters take 2 bytes each, so
// the marker has 5 carets. [audio] accepts only device.
TEST(TomlParse, MarkerCountsCharactersNotBytes) {
  std::string text = "[audio]\n\"\xc3\xa9t\xc3\xa9\" = 1\n";
  auto c = config::Config::from_toml(text);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().render(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | \"\xc3\xa9t\xc3\xa9\" = 1\n"
            "  | ^^^^^\n"
            "unknown field `\xc3\xa9t\xc3\xa9`, expected `device`");
}

// A line-ending backslash skips the whitespace that follows it up to the next multi-byte
// character, which is kept. A literal string holds a multi-byte character raw.
TEST(TomlParse, NonAsciiAroundWhiteSpace) {
  auto doc = parse("a = \"\"\"x \\\n   \xc3\xa9\"\"\"\nb = '\xc2\xa0'\n");
  ASSERT_TRUE(doc) << doc.error().description;
  EXPECT_EQ(doc->members[0].value.text, "x \xc3\xa9");
  EXPECT_EQ(doc->members[1].value.text, "\xc2\xa0");
  // These multi-byte characters are not accepted as whitespace between tokens, so each text fails.
  for (std::string text : {"a = 1 \xc3\xa9\n",
                           "\xc2\xa0"
                           "a = 1\n",
                           "a = \"x\" \xe3\x80\x80\n"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

// Whatever the input, the loader returns a value: a configuration or an error.
TEST(TomlRobustness, RandomBytesEndInAValue) {
  // The fixed seed makes every run repeat the same inputs. Even rounds use raw bytes and odd
  // rounds use TOML punctuation and letters.
  std::mt19937 rng(12345);
  const std::string alphabet = "[]{}=.,\"'#\n\\ abc019_-+xo:TtZ\t\r";
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 199, so empty input is covered.
    std::string text(rng() % 200, '\0');
    bool raw = round % 2 == 0;
    for (char& ch : text)
      ch = raw ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    auto c = config::Config::from_toml(text);
    if (!c) {
      // Any failure must carry a non-empty message.
      EXPECT_FALSE(c.error().render().empty());
    }
  }
}

TEST(TomlRobustness, DeepNestingEndsInAnError) {
  for (std::string text : {
           "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
           [] {
             std::string s = "a = ";
             for (int i = 0; i < 100000; ++i) s += "{b=";
             s += "1";
             s += std::string(100000, '}');
             return s + "\n";
           }(),
           [] {
             std::string s = "a";
             for (int i = 0; i < 100000; ++i) s += ".b";
             return s + " = 1\n";
           }(),
           [] {
             std::string s = "[a";
             for (int i = 0; i < 100000; ++i) s += ".b";
             return s + "]\n";
           }(),
           [] {
             // Dotted keys inside nested inline tables: each key short, the whole deep.
             std::string s = "a = ";
             // 300 inline tables with 25 dotted segments each give about 7500 levels, although no
             // single key is long.
             for (int i = 0; i < 300; ++i)
               s += "{b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z=";
             s += "1" + std::string(300, '}');
             return s + "\n";
           }(),
           [] {
             // Nesting made of long dotted keys inside inline tables.
             std::string key = "k";
             // The key has 32 segments, so 250 tables give about 8000 levels.
             for (int i = 0; i < 31; ++i) key += ".k";
             std::string s = "a = ";
             for (int i = 0; i < 250; ++i) s += "{" + key + "=";
             s += "1" + std::string(250, '}');
             return s + "\n";
           }(),
       }) {
    auto c = config::Config::from_toml(text);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().render().rfind("TOML parse error at line 1, column ", 0), 0u);
  }
}

// 60 nested arrays and a 51-segment key under [b.c.d.e.f] stay within the limit, giving the
// top-level members a and b.
TEST(TomlRobustness, ModerateNestingStillParses) {
  std::string text = "a = " + std::string(60, '[') + std::string(60, ']') + "\n[b.c.d.e.f]\n";
  std::string key = "k";
  for (int i = 0; i < 50; ++i) key += ".k";
  text += key + " = { x.y = [1, { z = 2 }] }\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << render(text, doc.error());
  EXPECT_EQ(doc->members.size(), 2u);
}

// Ten megabytes of text parse; as a file, that is past what the configuration reader takes.
TEST(TomlRobustness, TenMegabyteTextParses) {
  std::string text = "[model.options]\n";
  // 10u << 20 is 10485760 bytes. With each line about 112 bytes, that makes over 90000 keys.
  for (int i = 0; text.size() < 10u << 20; ++i)
    text += "key" + std::to_string(i) + " = \"" + std::string(100, 'v') + "\"\n";
  auto c = config::Config::from_toml(text);
  ASSERT_TRUE(c) << c.error().render().substr(0, 200);
  EXPECT_GT(c->model.options.size(), 90000u);

  // One too-large steps value at the end of the long text still gives the typed error naming u128
  // and i32.
  c = config::Config::from_toml(text + "[model]\nsteps = 18446744073709551616\n");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().render().find("as u128, expected i32"), std::string::npos);

  // Ten megabytes of x, with no '=', must fail cleanly.
  EXPECT_FALSE(config::Config::from_toml(std::string(10u << 20, 'x')));

  testing::TempDir dir;
  std::string path = dir / "config.toml";
  testing::write_file(path, text);
  c = config::Config::load(path);
  ASSERT_FALSE(c);
  // The same text as a file is rejected by its size, against a limit of 4194304 bytes, before any
  // parsing.
  EXPECT_EQ(c.error().render(), "read config " + path + ": larger than 4194304 bytes");
}

}  // namespace
}  // namespace kestrune::toml
