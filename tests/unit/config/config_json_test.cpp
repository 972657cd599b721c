/*
 * Tests the JSON form of Config in both directions. to_json and ModelConfig::to_json_value write
 * fields in declaration order, while to_value builds a value whose objects come out with keys
 * sorted. from_json_text reads text back: it must reproduce what was written, fill absent fields
 * with defaults, and reject bad input with an exact message ending in a line and column. The
 * column is that of the last character of the offending token.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config/config.hpp"

namespace kestrune::config {
namespace {

// Expected compact text of a default backend section; unset optional library paths are written as
// null rather than left out.
const std::string kDefaultBackend =
    "{\"kind\":\"audiocpp\",\"runtime\":\"default\",\"device\":\"auto\",\"threads\":2,"
    "\"fallback\":\"error\",\"device_id\":0,\"library_dirs\":[],\"library\":null,"
    "\"openvino_library\":null,\"openvino_plugins\":null,\"options\":{}}";
const std::string kDefaultModel =
    "{\"family\":\"supertonic\",\"name\":\"supertonic-3-gguf\",\"directory\":\"\","
    "\"file\":\"supertonic-3-orig.gguf\",\"duration_predictor\":\"\",\"text_encoder\":\"\","
    "\"vector_estimator\":\"\",\"vocoder\":\"\",\"tts_json\":\"\",\"unicode_indexer\":\"\","
    "\"voice_style\":\"\",\"language\":\"en\",\"steps\":8,\"voice\":0,\"options\":{}}";

TEST(ConfigJson, DefaultCompactText) {
  // The model section alone must match, so a mismatch in the full text below can be traced to one
  // section.
  EXPECT_EQ(*json::write_compact(ModelConfig{}.to_json_value()), kDefaultModel);
  // Sections follow declaration order backend, model, daemon, audio; the value form in the next
  // test orders them alphabetically instead.
  EXPECT_EQ(*Config{}.to_json(), "{\"backend\":" + kDefaultBackend + ",\"model\":" + kDefaultModel +
                                     ",\"daemon\":{\"max_text_bytes\":65536},"
                                     "\"audio\":{\"device\":\"default\"}}");
}

TEST(ConfigJson, ValueFormSortsEveryObject) {
  // to_value returns a result, so the assertion guards the dereference below.
  auto value = Config{}.to_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(
      *json::write_compact(*value),
      "{\"audio\":{\"device\":\"default\"},"
      "\"backend\":{\"device\":\"auto\",\"device_id\":0,\"fallback\":\"error\","
      "\"kind\":\"audiocpp\",\"library\":null,\"library_dirs\":[],"
      "\"openvino_library\":null,\"openvino_plugins\":null,\"options\":{},"
      "\"runtime\":\"default\",\"threads\":2},"
      "\"daemon\":{\"max_text_bytes\":65536},"
      "\"model\":{\"directory\":\"\",\"duration_predictor\":\"\",\"family\":\"supertonic\","
      "\"file\":\"supertonic-3-orig.gguf\",\"language\":\"en\",\"name\":\"supertonic-3-gguf\","
      "\"options\":{},\"steps\":8,\"text_encoder\":\"\",\"tts_json\":\"\","
      "\"unicode_indexer\":\"\",\"vector_estimator\":\"\",\"vocoder\":\"\",\"voice\":0,"
      "\"voice_style\":\"\"}}");
}

// Every section gets a non-default value, including edge values, and the text must read back to an
// equal Config.
TEST(ConfigJson, RoundTrip) {
  Config c;
  c.backend.runtime = backend::Runtime::Openvino;
  c.backend.library_dirs = {"/x"};
  c.backend.openvino_library = "/lib/libopenvino_c.so";
  c.model.voice = voices::VoiceSelection::name("F2");
  // A dotted key and a newline value check that option keys and values are escaped and not split
  // as paths.
  c.model.options = {{"seed", "42"}, {"a.b", "\n"}};
  c.model.steps = -3;
  // 2^64 - 1, the largest 64-bit unsigned value, must survive the text form as an exact integer.
  c.daemon.max_text_bytes = 18446744073709551615u;
  c.audio.device = "pipewire:x";
  auto text = c.to_json();
  ASSERT_TRUE(text);
  auto back = Config::from_json_text(*text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, c);
}

// A case with an empty error must read to exactly the defaults. For example, in {"daemon":5} the 5
// is the 11th character, so the message ends at column 11.
TEST(ConfigJson, ReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  for (const Case& c : std::vector<Case>{
           {"{}", ""},
           {"{\"model\":{},\"daemon\":{},\"audio\":{},\"backend\":{}}", ""},
           {"{\"other\":1}",
            "unknown field `other`, expected one of `backend`, `model`, `daemon`, `audio` at line "
            "1 column 8"},
           {"{\"audio\":{},\"audio\":{}}", "duplicate field `audio` at line 1 column 19"},
           {"[]", "invalid type: sequence, expected struct Config at line 1 column 2"},
           {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
           {"{\"daemon\":5}",
            "invalid type: integer `5`, expected struct DaemonConfig at line 1 column 11"},
           {"{\"audio\":null}",
            "invalid type: unit value, expected struct AudioConfig at line 1 column 13"},
           {"{\"audio\":{\"volume\":1}}",
            "unknown field `volume`, expected `device` at line 1 column 18"},
           {"{\"audio\":{\"device\":1}}",
            "invalid type: integer `1`, expected a string at line 1 column 20"},
           {"{\"daemon\":{\"max_text_bytes\":-1}}",
            "invalid value: integer `-1`, expected usize at line 1 column 30"},
           {"{\"daemon\":{\"max_text_bytes\":\"5\"}}",
            "invalid type: string \"5\", expected usize at line 1 column 31"},
           {"{\"daemon\":{\"max_text_bytes\":1.0}}",
            "invalid type: floating point `1.0`, expected usize at line 1 column 31"},
           {"{\"daemon\":{\"max\":1}}",
            "unknown field `max`, expected `max_text_bytes` at line 1 column 16"},
           {"{\"model\":{\"voices\":1}}",
            "unknown field `voices`, expected one of `family`, `name`, `directory`, `file`, "
            "`duration_predictor`, `text_encoder`, `vector_estimator`, `vocoder`, `tts_json`, "
            "`unicode_indexer`, `voice_style`, `language`, `steps`, `voice`, `options` at line 1 "
            "column 18"},
           {"{\"model\":{\"steps\":8.0}}",
            "invalid type: floating point `8.0`, expected i32 at line 1 column 21"},
           {"{\"model\":{\"steps\":2147483648}}",
            "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
           {"{\"model\":{\"voice\":true}}",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 22"},
           {"{\"model\":{\"name\":\"a\",\"name\":\"b\"}}",
            "duplicate field `name` at line 1 column 27"},
           {"{\"model\":[]}",
            "invalid type: sequence, expected struct ModelConfig at line 1 column 11"},
       }) {
    auto r = Config::from_json_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().render();
      // Empty objects, or an empty top level, leave every field at its default.
      EXPECT_EQ(*r, Config{});
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().render(), c.error) << c.text;
    }
  }
}

// 2^64 does not fit a 64-bit integer, so the reader treats it as floating point; only the message
// prefix and suffix are pinned, not how the float is printed.
TEST(ConfigJson, IntegerBeyond64BitsReadsAsAFraction) {
  auto r = Config::from_json_text("{\"daemon\":{\"max_text_bytes\":18446744073709551616}}");
  ASSERT_FALSE(r);
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(r.error().render().rfind("invalid type: floating point `", 0), 0u)
      << r.error().render();
  // The 20 digits start at column 29, so the token ends at column 48.
  EXPECT_NE(r.error().render().find("`, expected usize at line 1 column 48"), std::string::npos)
      << r.error().render();
}

TEST(ModelJson, PartialObjectsKeepOtherDefaults) {
  // The voice "3" is a quoted string, so it reads as a name and not as an index.
  auto r = Config::from_json_text(
      "{\"model\":{\"name\":\"kokoro-82m-gguf\",\"voice\":\"3\",\"options\":{\"k\":\"1\",\"k\":"
      "\"2\"}}}");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->model.name, "kokoro-82m-gguf");
  EXPECT_EQ(r->model.family, "supertonic");
  EXPECT_EQ(r->model.file, "supertonic-3-orig.gguf");
  EXPECT_EQ(r->model.voice, voices::VoiceSelection::name("3"));
  // A repeated options key keeps its last value.
  EXPECT_EQ(r->model.options, (std::map<std::string, std::string>{{"k", "2"}}));
}

}  // namespace
}  // namespace kestrune::config
