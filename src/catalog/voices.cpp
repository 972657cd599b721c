/*
 * Gives the voice list of the configured model from the cheapest source that suffices. available
 * answers from the catalog row for Kokoro, from the fixed presets for Supertonic under audio.cpp,
 * and from the catalog when the model directory is absent; otherwise it defers to installed.
 * installed dispatches on model family and checks with stat that the expected style or embedding
 * files exist before returning the same lists. validate_selected then checks the configured voice
 * against such a list and names the alternatives on failure.
 */
#include "catalog/voices.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string_view>

#include "base/text.hpp"

namespace kestrune::voices {
namespace {

namespace fs = std::filesystem;

// The order gives the ids 0..9 in supertonic_presets and matches kSupertonicVoices in the catalog.
constexpr std::array<std::string_view, 10> kPresets = {"M1", "M2", "M3", "M4", "M5",
                                                       "F1", "F2", "F3", "F4", "F5"};

// These helpers use stat, which follows symbolic links; any stat failure, including denied access,
// counts as absent.
bool exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Paths that are not valid UTF-8 are shown lossily in error messages instead of failing.
std::string shown(const fs::path& p) { return text::lossy_utf8(p.native()); }

Error no_kokoro_metadata(std::string_view name) {
  return Error("Kokoro model " + text::quoted(name) + " has no catalog voice metadata");
}

// Under audio.cpp the voices live inside the GGUF file, so no style files are checked. Otherwise
// voice_style must be non-blank and name a directory holding all ten <preset>.json files, and the
// first missing one is reported.
Result<std::vector<Voice>> installed_supertonic(const config::Config& config,
                                                const fs::path& model_dir) {
  if (backend::parse_kind(config.backend.kind) == backend::Kind::AudioCpp)
    return supertonic_presets();
  if (!text::has_non_white_space(config.model.supertonic.voice_style)) {
    return fail("Supertonic voice style file is not configured");
  }
  fs::path style_dir = model_dir / config.model.supertonic.voice_style;
  if (!is_dir(style_dir))
    return fail("Supertonic voice style directory is missing: " + shown(style_dir));
  for (std::string_view preset : kPresets) {
    fs::path style = style_dir / (std::string(preset) + ".json");
    if (!is_file(style)) return fail("Supertonic voice style is missing: " + shown(style));
  }
  return supertonic_presets();
}

// The model file is checked for every Kokoro backend, but embeddings only for GenAI. The voice
// list itself always comes from the catalog row named in the config.
Result<std::vector<Voice>> installed_kokoro(const config::Config& config,
                                            const fs::path& model_dir) {
  fs::path model_file = model_dir / config.model.file;
  if (!is_file(model_file)) return fail("Kokoro model file is not installed: " + shown(model_file));
  const catalog::ModelSpec* row = catalog::model(config.model.name);
  if (row == nullptr) return fail(no_kokoro_metadata(config.model.name));
  // The GenAI worker loads one embedding per voice from this fixed folder, whatever
  // model.voice_style says.
  if (backend::parse_kind(config.backend.kind) == backend::Kind::KokoroGenai) {
    for (const catalog::VoiceSpec& voice : row->voices) {
      fs::path embedding = model_dir / "voices" / (voice.name + ".bin");
      if (!is_file(embedding)) {
        return fail("Kokoro voice embedding is not installed: " + shown(embedding));
      }
    }
  }
  return from_catalog(*row);
}

}  // namespace

std::vector<Voice> from_catalog(const catalog::ModelSpec& row) {
  std::vector<Voice> out;
  out.reserve(row.voices.size());
  for (const catalog::VoiceSpec& v : row.voices) out.push_back(Voice{v.name, v.id});
  return out;
}

std::vector<Voice> supertonic_presets() {
  std::vector<Voice> out;
  for (std::size_t i = 0; i < kPresets.size(); ++i) {
    out.push_back(Voice{std::string(kPresets[i]), static_cast<std::int32_t>(i)});
  }
  return out;
}

// A Kokoro model never touches the disk here, even when it is not installed. For other families a
// missing model directory falls back to the catalog, and only an existing directory leads to the
// file checks in installed.
Result<std::vector<Voice>> available(const config::Config& config, const paths::AppPaths& paths) {
  const config::ModelConfig& m = config.model;
  if (m.family == "kokoro") {
    const catalog::ModelSpec* row = catalog::model(m.name);
    if (row == nullptr) return fail(no_kokoro_metadata(m.name));
    return from_catalog(*row);
  }
  if (m.family == "supertonic" &&
      backend::parse_kind(config.backend.kind) == backend::Kind::AudioCpp)
    return supertonic_presets();
  if (!exists(config.model_directory(paths))) {
    const catalog::ModelSpec* row = catalog::model(m.name);
    if (row == nullptr) {
      return fail("model directory is missing and model " + text::quoted(m.name) +
                  " has no catalog voice metadata");
    }
    return from_catalog(*row);
  }
  return installed(config, paths);
}

Result<std::vector<Voice>> installed(const config::Config& config, const paths::AppPaths& paths) {
  const fs::path model_dir = config.model_directory(paths);
  if (config.model.family == "supertonic") return installed_supertonic(config, model_dir);
  if (config.model.family == "kokoro") return installed_kokoro(config, model_dir);
  return fail("cannot enumerate voices for model family " + text::quoted(config.model.family));
}

// An empty list always fails, and the message then ends with an empty choice list.
Result<void> validate_selected(const config::Config& config, std::span<const Voice> voices) {
  for (const Voice& v : voices) {
    if (config.model.voice.matches(v)) return {};
  }
  std::string names;
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (i != 0) names += ", ";
    names += voices[i].name;
  }
  return fail("voice " + config.model.voice.display() + " is unavailable for model " +
              config.model.name + "; choose one of: " + names);
}

}  // namespace kestrune::voices
