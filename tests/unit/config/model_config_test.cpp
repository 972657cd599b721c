/*
 * Tests ModelConfig's TOML form: the fixed order and values of the default key lines, how
 * Config::from_toml types each value under [model], and rewriting inline options as their own
 * table.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace kestrune::config {
namespace {

TEST(ModelToml, DefaultKeyLines) {
  // By default the voice is written as the integer 0, and empty options produce no text at all.
  EXPECT_EQ(ModelConfig{}.toml_keys(),
            "family = \"supertonic\"\nname = \"supertonic-3-gguf\"\ndirectory = \"\"\n"
            "file = \"supertonic-3-orig.gguf\"\nduration_predictor = \"\"\ntext_encoder = \"\"\n"
            "vector_estimator = \"\"\nvocoder = \"\"\ntts_json = \"\"\nunicode_indexer = \"\"\n"
            "voice_style = \"\"\nlanguage = \"en\"\nsteps = 8\nvoice = 0\n");
  EXPECT_EQ(ModelConfig{}.toml_options(), "");
}

TEST(ModelToml, ValuesReadAsTyped) {
  struct Case {
    std::string line;
    ModelConfig expected;
  };
  auto with = [](auto change) {
    ModelConfig m;
    change(m);
    return m;
  };
  // An integer voice reads as an id, and any quoted voice reads as a name, even "3". steps accepts
  // the full int range, including zero and negatives.
  for (const Case& c : std::vector<Case>{
           {"", ModelConfig{}},
           {"voice = 3", with([](ModelConfig& m) { m.voice = voices::VoiceSelection::id(3); })},
           {"voice = \"F2\"",
            with([](ModelConfig& m) { m.voice = voices::VoiceSelection::name("F2"); })},
           {"voice = \"3\"",
            with([](ModelConfig& m) { m.voice = voices::VoiceSelection::name("3"); })},
           {"steps = 2147483647", with([](ModelConfig& m) { m.steps = 2147483647; })},
           {"steps = 0", with([](ModelConfig& m) { m.steps = 0; })},
           {"steps = -1", with([](ModelConfig& m) { m.steps = -1; })},
           {"family = \"\"", with([](ModelConfig& m) { m.family = ""; })},
           {"options = { seed = \"42\" }", with([](ModelConfig& m) {
              m.options = {{"seed", "42"}};
            })},
       }) {
    // Each case line is placed under a [model] header before parsing.
    auto config = Config::from_toml("[model]\n" + c.line + "\n");
    ASSERT_TRUE(config) << c.line << ": " << config.error().render();
    EXPECT_EQ(config->model, c.expected) << c.line;
  }
}

TEST(ModelToml, InlineOptionsAreWrittenAsTheirOwnTable) {
  // Options read from an inline table are written after voice as a [model.options] section. Its
  // keys are sorted, and "a b" is quoted.
  auto config = Config::from_toml("[model]\noptions = { seed = \"42\", \"a b\" = \"x\" }\n");
  ASSERT_TRUE(config) << config.error().render();
  auto text = config->to_toml();
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find("\nvoice = 0\n\n[model.options]\n\"a b\" = \"x\"\nseed = \"42\"\n\n[daemon]\n"),
      std::string::npos)
      << *text;
  // Parsing the written text must give the same configuration, so the layout change does not alter
  // values.
  auto back = Config::from_toml(*text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, *config);
}

}  // namespace
}  // namespace kestrune::config
