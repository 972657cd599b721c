/*
 * Builds the in-process OpenVINO backend and runs one generation at a time. create loads the model
 * front end and turns the configured device into its canonical name. It then picks the
 * compiled-model cache directory: on the NPU, the prepared cache that npu_cache_state reports,
 * which must be ready; elsewhere, a folder per device under the application cache. The NPU flag
 * both makes the pipeline require cache hits and becomes the backend's static-shape mode. generate
 * and generate_into both run through generate_locked, which holds the mutex for the whole
 * synthesis.
 */
#include "backends/supertonic/direct_backend.hpp"

#include <fmt/format.h>

#include <exception>

#include "backends/supertonic/npu/cache.hpp"
#include "backends/supertonic/openvino_pipeline.hpp"
#include "base/text.hpp"

namespace kestrune::supertonic {

Result<std::unique_ptr<DirectOpenvinoBackend>> DirectOpenvinoBackend::create(
    const config::Config& config, const paths::AppPaths& paths,
    runtime::OpenvinoRuntimePaths runtime_paths) {
  LoadedFrontend loaded = TRY(SupertonicFrontend::load(config, paths));
  auto canonical = config.backend.canonical_device();
  if (!canonical) return fail(Error(canonical.error()));
  const std::string device = *canonical;
  // The comparison ignores ASCII case, so "NPU" and "npu" both select the prepared-cache path and
  // static shapes.
  const bool npu = text::equals_ignore_ascii_case(device, "npu");
  std::filesystem::path cache_dir;
  if (npu) {
    const NpuCacheState state = npu_cache_state(config, paths);
    if (!state.ready)
      return fail(fmt::format(
          "Intel NPU compiled-model cache is not prepared: {}; run `kestrune setup cache "
          "--prepare` (or rerun full/model setup)",
          state.detail));
    if (!state.directory) return fail("prepared NPU cache path is missing");
    cache_dir = *state.directory;
  } else {
    // For example, device "GPU" gives <cache_dir>/openvino/gpu, so each device keeps its own
    // compiled models.
    cache_dir = std::filesystem::path(paths.cache_dir) / "openvino" / text::to_ascii_lower(device);
  }
  std::unique_ptr<OpenvinoPipeline> pipeline =
      TRY(OpenvinoPipeline::create(runtime_paths, std::move(loaded.graph_paths), device, cache_dir,
                                   config.backend.threads, config.backend.options));
  pipeline->require_cache_hits = npu;
  return std::make_unique<DirectOpenvinoBackend>(std::move(loaded.frontend), std::move(pipeline),
                                                 npu);
}

Result<std::vector<float>> DirectOpenvinoBackend::generate(std::string_view text,
                                                           std::int32_t voice, float speed) const {
  std::vector<float> samples;
  // Without reuse, the first chunk's buffer becomes samples directly instead of being copied.
  TRY(generate_locked(text, voice, speed, samples, false));
  return samples;
}

Result<void> DirectOpenvinoBackend::generate_into(std::string_view text, std::int32_t voice,
                                                  float speed, std::vector<float>& out) const {
  return generate_locked(text, voice, speed, out, true);
}

Result<void> DirectOpenvinoBackend::generate_locked(std::string_view text, std::int32_t voice,
                                                    float speed, std::vector<float>& out,
                                                    bool reuse) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail("OpenVINO model pipeline lock was poisoned");
  // The flag is set before the run and cleared only once the front end returns. A failed Result
  // therefore leaves the backend usable, while an exception caught below leaves poisoned_ true,
  // and every later call is refused.
  poisoned_ = true;
  try {
    auto result = frontend_.generate_with_shapes_into(*pipeline_, text, voice, speed,
                                                      static_shapes_, out, reuse);
    poisoned_ = false;
    return result;
  } catch (const std::exception& e) {
    return fail(fmt::format("OpenVINO generation ended abnormally: {}", e.what()));
  } catch (...) {
    return fail("OpenVINO generation ended abnormally");
  }
}

}  // namespace kestrune::supertonic
