#pragma once
// A Supertonic model directory, read and checked: tts.json with the model's dimensions, the
// Unicode indexer, the ten voice styles and the paths of the four graphs. Loading only reads
// files; the graphs themselves are opened by the runner that receives their paths.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/supertonic/pipeline.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace kestrune::supertonic {

// Language codes the model speaks; the order is the one error messages list them in.
inline constexpr std::array<std::string_view, 31> kLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

// Voice style files in voice index order: M1 is voice 0, F5 voice 9.
inline constexpr std::array<std::string_view, 10> kVoiceNames = {"M1", "M2", "M3", "M4", "M5",
                                                                 "F1", "F2", "F3", "F4", "F5"};

struct AeConfig {
  std::int32_t sample_rate = 0;      // Hz of the vocoder's output
  std::int64_t base_chunk_size = 0;  // audio samples per frame
};

struct TtlConfig {
  std::int64_t chunk_compress_factor = 0;  // frames per latent frame
  std::int64_t latent_dim = 0;             // channels per frame
};

// The part of tts.json that synthesis reads; every other key is ignored.
struct TtsFileConfig {
  AeConfig ae;
  TtlConfig ttl;

  // The JSON text; all four values required.
  static Result<TtsFileConfig> parse(std::string_view json_text);
  // All four values positive, and the derived sizes the generation loop computes fit in 64 bits.
  Result<void> check() const;

  // Channels of the latent (chunk_compress_factor × latent_dim) and audio samples per latent
  // frame (base_chunk_size × chunk_compress_factor); defined once check() has passed.
  std::int64_t latent_channels() const { return ttl.chunk_compress_factor * ttl.latent_dim; }
  std::int64_t samples_per_latent_frame() const {
    return ae.base_chunk_size * ttl.chunk_compress_factor;
  }
};

// One style component as the voice file holds it.
struct StyleComponentFile {
  std::string type;
  std::vector<std::uint64_t> dims;
  std::vector<std::vector<std::vector<float>>> data;
};

// A voice style file: the text encoder's and the duration predictor's conditioning.
struct VoiceStyleFile {
  StyleComponentFile style_ttl;
  StyleComponentFile style_dp;

  static Result<VoiceStyleFile> parse(std::string_view json_text);
};

// The style tensors of all voices, voice after voice, each voice's block row after row, so one
// voice's tensor is a slice at voice × block size.
struct VoiceStyle {
  std::vector<float> style_ttl_data;
  std::vector<float> style_dp_data;
  std::size_t voice_count = 0;
  std::array<std::int64_t, 3> ttl_shape{};  // [voices, a, b]
  std::array<std::int64_t, 3> dp_shape{};   // [voices, p, q]
};

using GraphPaths = std::map<Graph, std::string>;

struct LoadedFrontend;

// The loaded model files; immutable once loaded.
struct SupertonicFrontend {
  std::optional<std::uint64_t> seed;  // model option "seed"
  std::vector<std::int32_t> indexer;  // token id by code point
  VoiceStyle styles;
  std::string language;
  TtsFileConfig tts;
  std::int32_t steps = 0;         // denoising steps, at least 1
  float silence_duration = 0.3f;  // seconds between chunks, 0 to 10

  // Checks the model section, then reads tts.json, the indexer, the voices and the options and
  // resolves the graph paths, in that order; the first failure is the error.
  static Result<LoadedFrontend> load(const config::Config& config, const paths::AppPaths& paths);

  // Synthesises `text` with `voice` into mono samples at tts.ae.sample_rate. With static shapes
  // every tensor is padded to the shapes the NPU cache was compiled for.
  Result<std::vector<float>> generate_with_shapes(ModelPipeline& pipeline, std::string_view text,
                                                  std::int32_t voice, float speed,
                                                  bool static_shapes) const;
  // The same into `out`, which holds exactly this call's samples on success. With `reuse` the
  // audio is copied into `out`'s kept capacity and each chunk's buffer goes back to the
  // pipeline, so that a long-lived caller does not fault in megabytes of fresh pages per chunk.
  Result<void> generate_with_shapes_into(ModelPipeline& pipeline, std::string_view text,
                                         std::int32_t voice, float speed, bool static_shapes,
                                         std::vector<float>& out, bool reuse = true) const;
};

struct LoadedFrontend {
  SupertonicFrontend frontend;
  GraphPaths graph_paths;
};

// The existing regular file that `configured` names, relative to `model_directory` unless
// absolute. Configured paths may lie anywhere: the user names them.
Result<std::string> asset_path(std::string_view model_directory, std::string_view configured);

// Reads the indexer file: a non-empty JSON array of integers that fit 32 bits.
Result<std::vector<std::int32_t>> read_indexer(const std::string& path);
// The same for text already read; `path` is only for messages.
Result<std::vector<std::int32_t>> parse_indexer(std::string_view path, std::string_view json_text);

// Checks one component of a voice file against its declared [1, a, b] dimensions and flattens its
// data row after row. `path` and `name` ("style_ttl" or "style_dp") are for messages.
Result<std::pair<std::array<std::int64_t, 3>, std::vector<float>>> flatten_style_component(
    std::string_view path, std::string_view name, const StyleComponentFile& component);

// Model option values: "seed" is an unsigned 64-bit decimal, "silence_duration" a decimal float.
Result<std::uint64_t> parse_seed_option(std::string_view value);
Result<float> parse_silence_option(std::string_view value);

}  // namespace kestrune::supertonic
