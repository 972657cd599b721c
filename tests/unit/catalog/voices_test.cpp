/*
 * Checks the voice lists that the catalog and model files yield for each configured model family,
 * and the message `validate_selected` gives for a chosen voice. Each list test builds a fresh
 * Home, edits the model fields of its config, and compares what `available` or `installed` returns
 * with an exact list or error text. Fixture directories under the source tree supply model files.
 * Tests that delete files first copy a fixture into a temporary directory, so the fixtures
 * themselves are never changed.
 */
#include "catalog/voices.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::voices {
namespace {

namespace fs = std::filesystem;

// Builds an absolute path under the source tree's voice fixtures, so tests work from any build
// directory.
std::string fixture(const std::string& name) {
  return std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/voices/" + name;
}

// Drops the ids so a whole list can be compared by its names alone.
std::vector<std::string> names(const std::vector<Voice>& voices) {
  std::vector<std::string> out;
  for (const Voice& v : voices) out.push_back(v.name);
  return out;
}

// The ten Supertonic preset names in the order `supertonic_presets` returns them; each one's id
// equals its index here.
const std::vector<std::string> kPresetNames = {"M1", "M2", "M3", "M4", "M5",
                                               "F1", "F2", "F3", "F4", "F5"};

// A configuration and per-user paths whose data directory is empty: no model is installed.
struct Home {
  testing::TempDir dir;
  config::Config config;
  paths::AppPaths paths;
  // Points the data directory into the temporary folder, so an expected "not installed" path can
  // be built from `s.dir`.
  Home() { paths.data_dir = dir / "data"; }
};

// Turns a result into "ok" or its rendered error, so success and failure are compared as one
// string.
std::string render(const Result<std::vector<Voice>>& r) { return r ? "ok" : r.error().render(); }

TEST(VoiceLists, PresetsAndCatalog) {
  std::vector<Voice> presets = supertonic_presets();
  EXPECT_EQ(names(presets), kPresetNames);
  for (std::size_t i = 0; i < presets.size(); ++i) EXPECT_EQ(presets[i].id, int(i));
  // The Kokoro list comes from the catalog entry alone. Index 16 holding id 16 shows that ids
  // follow catalog order.
  std::vector<Voice> kokoro = from_catalog(*catalog::model("kokoro-82m-gguf"));
  ASSERT_EQ(kokoro.size(), 54u);
  EXPECT_EQ(kokoro[16], (Voice{"am_michael", 16}));
}

TEST(VoiceLists, DefaultConfigurationNeedsNoInstall) {
  Home s;
  EXPECT_EQ(names(*available(s.config, s.paths)), kPresetNames);
  EXPECT_EQ(names(*installed(s.config, s.paths)), kPresetNames);
}

TEST(VoiceLists, KokoroGgufFromTheCatalogThenTheModelFile) {
  Home s;
  s.config.model.family = "kokoro";
  s.config.model.name = "kokoro-82m-gguf";
  s.config.model.file = "kokoro-82m-q8_0.gguf";
  EXPECT_EQ(available(s.config, s.paths)->size(), 54u);
  EXPECT_EQ(render(installed(s.config, s.paths)),
            "Kokoro model file is not installed: " + s.dir / "data/models/kokoro-82m-gguf/" +
                "kokoro-82m-q8_0.gguf");
  // The fixture directory holds the named model file, so `installed` now succeeds with the full
  // catalog list.
  s.config.model.directory = fixture("kokoro-gguf");
  EXPECT_EQ(installed(s.config, s.paths)->size(), 54u);
}

TEST(VoiceLists, KokoroGenaiNeedsEveryEmbedding) {
  Home s;
  catalog::model("kokoro-82m-openvino")->activate(s.config);
  s.config.model.directory = fixture("kokoro-openvino-partial");
  EXPECT_EQ(render(installed(s.config, s.paths)),
            "Kokoro voice embedding is not installed: " +
                fixture("kokoro-openvino-partial/voices/am_michael.bin"));

  testing::TempDir full;
  fs::copy(fixture("kokoro-openvino-partial"), full.path(), fs::copy_options::recursive);
  // An empty file is enough to pass: only the file's presence is checked. The copy keeps the
  // partial fixture intact.
  testing::write_file(full / "voices/am_michael.bin", "");
  s.config.model.directory = full.path();
  Result<std::vector<Voice>> voices = installed(s.config, s.paths);
  ASSERT_TRUE(voices) << voices.error().render();
  // Once the directory is complete, both lists hold just the two voices found, with ids 0 and 1,
  // rather than the 54 catalog voices.
  EXPECT_EQ(*voices, (std::vector<Voice>{{"af_heart", 0}, {"am_michael", 1}}));
  EXPECT_EQ(*available(s.config, s.paths), *voices);
}

TEST(VoiceLists, SupertonicOpenvinoFromCatalogThenStyleFiles) {
  Home s;
  catalog::model("supertonic-3-openvino")->activate(s.config);
  EXPECT_EQ(names(*available(s.config, s.paths)), kPresetNames);

  testing::TempDir model;
  fs::copy(fixture("supertonic-openvino"), model.path(), fs::copy_options::recursive);
  s.config.model.directory = model.path();
  // The copied fixture has every style file, so the list is still the ten presets.
  EXPECT_EQ(names(*available(s.config, s.paths)), kPresetNames);
  fs::remove(model / "voice_styles/M4.json");
  fs::remove(model / "voice_styles/F1.json");
  // M4 and F1 are both gone, but only M4 is named. It comes first in preset order, so checking
  // stops at the first missing file.
  EXPECT_EQ(render(available(s.config, s.paths)),
            "Supertonic voice style is missing: " + model / "voice_styles/M4.json");
  // With the whole folder gone, the error names the directory instead of a file.
  fs::remove_all(model / "voice_styles");
  EXPECT_EQ(render(installed(s.config, s.paths)),
            "Supertonic voice style directory is missing: " + model / "voice_styles");
}

TEST(VoiceLists, BlankVoiceStyle) {
  Home s;
  catalog::model("supertonic-3-openvino")->activate(s.config);
  // A style made only of spaces and a tab counts as not configured.
  s.config.model.supertonic.voice_style = "  \t";
  EXPECT_EQ(render(installed(s.config, s.paths)), "Supertonic voice style file is not configured");
  // The audiocpp backend does not need the style file, so the same blank setting still yields the
  // presets.
  s.config.backend.kind = "audiocpp";
  EXPECT_EQ(names(*installed(s.config, s.paths)), kPresetNames);
}

TEST(VoiceLists, FamilyAndNameMismatches) {
  Home s;
  s.config.model.family = "kokoro";
  s.config.model.name = "supertonic-3-gguf";
  // A Kokoro family paired with a Supertonic catalog name still yields the presets.
  EXPECT_EQ(names(*available(s.config, s.paths)), kPresetNames);

  s.config.model.name = "kokoro-x";
  EXPECT_EQ(render(available(s.config, s.paths)),
            R"(Kokoro model "kokoro-x" has no catalog voice metadata)");

  // The family is matched case-sensitively. "Supertonic" falls back to the catalog presets while
  // no directory is set, but fails once it must enumerate a directory.
  s.config.model.family = "Supertonic";
  s.config.model.name = "supertonic-3-openvino";
  EXPECT_EQ(names(*available(s.config, s.paths)), kPresetNames);
  s.config.model.directory = fixture("supertonic-openvino");
  EXPECT_EQ(render(available(s.config, s.paths)),
            R"(cannot enumerate voices for model family "Supertonic")");

  s.config.model.directory = "";
  s.config.model.name = "my-model";
  EXPECT_EQ(render(available(s.config, s.paths)),
            R"(model directory is missing and model "my-model" has no catalog voice metadata)");
}

// Having the model file is not enough: a Kokoro name outside the catalog has no voice metadata, so
// `installed` fails.
TEST(VoiceLists, KokoroModelOutsideTheCatalog) {
  Home s;
  s.config.model.family = "kokoro";
  s.config.model.name = "kokoro-custom";
  s.config.model.file = "kokoro-82m-q8_0.gguf";
  s.config.model.directory = fixture("kokoro-gguf");
  EXPECT_EQ(render(installed(s.config, s.paths)),
            R"(Kokoro model "kokoro-custom" has no catalog voice metadata)");
}

struct SelectedCase {
  std::string name;
  VoiceSelection voice;
  std::vector<Voice> voices;
  std::string expected;  // "ok" or the message
};

// Lets gtest print a failing case by its name instead of a byte dump.
void PrintTo(const SelectedCase& c, std::ostream* os) { *os << c.name; }

class ValidateSelected : public ::testing::TestWithParam<SelectedCase> {};

TEST_P(ValidateSelected, Outcome) {
  const SelectedCase& c = GetParam();
  config::Config config;
  // Only the voice is changed; the default model name, supertonic-3-gguf, shows up in every error
  // message.
  config.model.voice = c.voice;
  Result<void> r = validate_selected(config, c.voices);
  EXPECT_EQ(r ? "ok" : r.error().render(), c.expected);
}

// For example, id 10 against ten presets with ids 0 to 9 is refused. "m1" matches M1 because names
// ignore case. The choice list joins every name with ", ", so an empty name leaves a bare
// separator and an empty list leaves nothing after "choose one of: ". The lambda names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateSelected,
    ::testing::Values(
        SelectedCase{"id_zero", VoiceSelection::id(0), supertonic_presets(), "ok"},
        SelectedCase{"name_ignoring_case", VoiceSelection::name("m1"), supertonic_presets(), "ok"},
        SelectedCase{"id_out_of_range", VoiceSelection::id(10), supertonic_presets(),
                     "voice 10 is unavailable for model supertonic-3-gguf; choose one of: M1, "
                     "M2, M3, M4, M5, F1, F2, F3, F4, F5"},
        SelectedCase{"name_missing",
                     VoiceSelection::name("af_sky"),
                     {{"af_heart", 0}, {"am_michael", 1}},
                     "voice af_sky is unavailable for model supertonic-3-gguf; choose one of: "
                     "af_heart, am_michael"},
        SelectedCase{"empty_name_keeps_its_separator",
                     VoiceSelection::id(7),
                     {{"", 0}, {"M2", 1}},
                     "voice 7 is unavailable for model supertonic-3-gguf; choose one of: , M2"},
        SelectedCase{"empty_list",
                     VoiceSelection::id(0),
                     {},
                     "voice 0 is unavailable for model supertonic-3-gguf; choose one of: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::voices
