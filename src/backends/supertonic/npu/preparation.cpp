/*
 * Runs every Supertonic graph once at each static NPU shape with synthetic inputs so that OpenVINO
 * compiles each of them and writes its compiled blobs into the cache directory, then reports the
 * result. prepare_npu_cache_native loads the front end, builds an NPU pipeline pointed at the
 * cache directory and hands both to run_plan. It then checks that the compiled count matches the
 * plan and lists the blobs the cache now holds. The NpuNativePreparation record goes to and from
 * compact JSON so that the result can travel as text.
 */
#include "backends/supertonic/npu/preparation.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/npu/cache.hpp"
#include "backends/supertonic/openvino_pipeline.hpp"
#include "backends/supertonic/static_shapes.hpp"
#include "backends/supertonic/text.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"

namespace kestrune::supertonic {

namespace fs = std::filesystem;

// Paths are stored through fs::path::string(), and the count is widened to a fixed 64-bit width so
// that the JSON number does not depend on the platform's size_t.
Result<std::string> NpuNativePreparation::to_json() const {
  json::Value::Array blobs;
  blobs.reserve(cache_blobs.size());
  for (const fs::path& blob : cache_blobs) blobs.emplace_back(blob.string());
  json::Value value = json::Value::object({
      {"compiled_models", json::Value(static_cast<std::uint64_t>(compiled_models))},
      {"cache_blobs", json::Value::array(std::move(blobs))},
      {"loaded_from_cache_required", json::Value(loaded_from_cache_required)},
  });
  return json::write_compact(value);
}

// The values are read into locals first and copied into the struct only after finish() accepts the
// whole object. The count is then narrowed back to size_t and the strings become paths.
Result<NpuNativePreparation> NpuNativePreparation::parse(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  NpuNativePreparation out;
  std::uint64_t compiled = 0;
  std::vector<std::string> blobs;
  json::ObjectReader in(value, "struct NpuNativePreparation");
  in.required("compiled_models", compiled)
      .required("cache_blobs", blobs)
      .required("loaded_from_cache_required", out.loaded_from_cache_required);
  TRY(in.finish());
  out.compiled_models = static_cast<std::size_t>(compiled);
  out.cache_blobs.assign(blobs.begin(), blobs.end());
  return out;
}

namespace {

// One duration predictor and one text encoder compile at the single token length, plus one vector
// estimator and one vocoder for each latent bucket.
constexpr std::size_t kPlannedModels = 2 + 2 * kStaticLatentBuckets.size();

// The first block of a [voices, a, b] style: voice 0.
std::vector<float> first_voice(const std::vector<float>& data,
                               const std::array<std::int64_t, 3>& shape) {
  // The block is one voice's a·b floats, taken from the front of the flat data. For example, shape
  // {3, 1, 8} keeps the first 8 of 24 floats.
  const auto block = static_cast<std::size_t>(shape[1] * shape[2]);
  return std::vector<float>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(block));
}

Result<NamedTensor> f32(std::string name, std::vector<std::int64_t> shape,
                        std::vector<float> data) {
  return NamedTensor::create(std::move(name), std::move(shape), TensorData(std::move(data)));
}

// Runs the ten planned graph shapes once; returns how many graphs the pipeline compiled.
Result<std::size_t> run_plan(const SupertonicFrontend& frontend, OpenvinoPipeline& pipeline) {
  const VoiceStyle& styles = frontend.styles;
  // Voice 0's block is the one sliced below, so a style file with no voices cannot feed any graph.
  if (styles.voice_count == 0)
    return fail(fmt::format("voice {} is outside the Supertonic speaker range 0..{}", 0, 0));
  const std::vector<float> style_dp = first_voice(styles.style_dp_data, styles.dp_shape);
  const std::vector<float> style_ttl = first_voice(styles.style_ttl_data, styles.ttl_shape);
  // Each style tensor is fed with batch 1, since only one voice's block is passed.
  const std::vector<std::int64_t> dp_shape = {1, styles.dp_shape[1], styles.dp_shape[2]};
  const std::vector<std::int64_t> ttl_shape = {1, styles.ttl_shape[1], styles.ttl_shape[2]};

  // The token list is padded with id 0 and mask 0 to kStaticTokenLength. Each run therefore uses
  // the same static text shape that inference uses, whatever the sentence's real length.
  TextTokens tokens = process_text(kNpuPreparationText, frontend.language, frontend.indexer);
  const auto length = static_cast<std::size_t>(kStaticTokenLength);
  tokens.ids.resize(length, 0);
  tokens.mask.resize(length, 0.0f);
  const std::vector<std::int64_t> mask_shape = {1, 1, kStaticTokenLength};
  NamedTensor ids = TRY(
      NamedTensor::create("text_ids", {1, kStaticTokenLength}, TensorData(std::move(tokens.ids))));
  NamedTensor mask = TRY(f32("text_mask", mask_shape, std::move(tokens.mask)));
  NamedTensor dp = TRY(f32("style_dp", dp_shape, style_dp));
  NamedTensor ttl = TRY(f32("style_ttl", ttl_shape, style_ttl));

  // The duration output is not needed; running the graph is what makes the pipeline compile it at
  // this shape.
  TRY(pipeline.run(Graph::DurationPredictor, {ids, dp, mask}, "duration"));
  NamedTensor encoded = TRY(pipeline.run(Graph::TextEncoder, {ids, ttl, mask}, "text_emb"));
  // The encoder's output is rebuilt as an f32 tensor named text_emb, so the estimator receives it
  // under its input name at every bucket.
  auto [emb_shape, emb_data] = TRY(std::move(encoded).into_f32());
  const NamedTensor text_emb = TRY(f32("text_emb", emb_shape, std::move(emb_data)));

  const std::int64_t channels = frontend.tts.latent_channels();
  const float total = static_cast<float>(frontend.steps);
  // One estimator run and one vocoder run per bucket give each frame count its own compiled graph.
  for (std::int64_t frames : kStaticLatentBuckets) {
    const auto count = static_cast<std::size_t>(channels * frames);
    std::vector<NamedTensor> inputs;
    // The latent is all zeros and the mask marks every frame valid; only the shapes matter for
    // compiling.
    inputs.push_back(TRY(f32("noisy_latent", {1, channels, frames}, std::vector<float>(count))));
    inputs.push_back(text_emb);
    inputs.push_back(ttl);
    inputs.push_back(TRY(f32("latent_mask", {1, 1, frames},
                             std::vector<float>(static_cast<std::size_t>(frames), 1.0f))));
    inputs.push_back(mask);
    inputs.push_back(TRY(f32("current_step", {1}, {0.0f})));
    inputs.push_back(TRY(f32("total_step", {1}, {total})));
    NamedTensor denoised =
        TRY(pipeline.run(Graph::VectorEstimator, std::move(inputs), "denoised_latent"));
    auto [shape, data] = TRY(std::move(denoised).into_f32());
    const std::vector<std::int64_t> expected = {1, channels, frames};
    // The vocoder is compiled from the estimator's output shape, so a different shape here would
    // prepare the wrong vocoder graph.
    if (shape != expected)
      return fail(fmt::format("vector estimator returned shape {} while preparing {}",
                              format_shape(shape), format_shape(expected)));
    NamedTensor latent = TRY(f32("latent", std::move(shape), std::move(data)));
    std::vector<NamedTensor> vocoder_inputs;
    vocoder_inputs.push_back(std::move(latent));
    TRY(pipeline.run(Graph::Vocoder, std::move(vocoder_inputs), "wav_tts"));
  }
  // This count comes from the pipeline, not from this loop, so runs that reuse an already compiled
  // graph are not counted twice.
  return pipeline.compiled_graphs();
}

}  // namespace

Result<NpuNativePreparation> prepare_npu_cache_native(const config::Config& config,
                                                      const paths::AppPaths& paths,
                                                      runtime::OpenvinoRuntimePaths runtime,
                                                      const fs::path& cache_dir,
                                                      bool require_cache_hits) {
  // Only configurations that use the static NPU shapes have a fixed set of graphs that this pass
  // can cover.
  if (!uses_static_npu_shapes(config))
    return fail("refusing NPU cache preparation for a non-NPU configuration");
  std::size_t compiled = 0;
  {
    // Pipeline and front end end here, before the listing, so that OpenVINO has finished
    // writing what it caches.
    LoadedFrontend loaded = TRY(SupertonicFrontend::load(config, paths));
    std::unique_ptr<OpenvinoPipeline> pipeline =
        TRY(OpenvinoPipeline::create(runtime, std::move(loaded.graph_paths), "NPU", cache_dir,
                                     config.backend.threads, config.backend.options));
    // This is set before the first run, so every compile in the plan is held to the cache-hit
    // rule.
    pipeline->require_cache_hits = require_cache_hits;
    compiled = TRY(run_plan(loaded.frontend, *pipeline));
  }
  // A count that differs from the plan means some shape was compiled more or fewer times than
  // planned, so the cache would not match inference.
  if (compiled != kPlannedModels)
    return fail(fmt::format("NPU shape preparation compiled {} models; expected {}", compiled,
                            kPlannedModels));
  // The listing happens after the scope above closes, when the pipeline is gone.
  std::vector<fs::path> blobs = TRY(cache_blobs(cache_dir));
  // Compiling without an error but leaving the directory empty still counts as a failed
  // preparation.
  if (blobs.empty()) return fail("OpenVINO did not persist any compiled NPU cache blobs");
  return NpuNativePreparation{kPlannedModels, std::move(blobs), require_cache_hits};
}

}  // namespace kestrune::supertonic
