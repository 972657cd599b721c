#pragma once
// The speech backend that runs a Supertonic model's four graphs through OpenVINO in this process:
// the loaded model files, one graph pipeline behind a mutex, and the generation loop.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/pipeline.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/backend.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

class DirectOpenvinoBackend final : public engine::TtsBackend {
 public:
  // Loads the model files, canonicalises the device, on the NPU requires a prepared cache, and
  // creates the pipeline with its compiled-model cache directory.
  static Result<std::unique_ptr<DirectOpenvinoBackend>> create(
      const config::Config& config, const paths::AppPaths& paths,
      runtime::OpenvinoRuntimePaths runtime_paths);

  DirectOpenvinoBackend(SupertonicFrontend frontend, std::unique_ptr<ModelPipeline> pipeline,
                        bool static_shapes)
      : frontend_(std::move(frontend)),
        pipeline_(std::move(pipeline)),
        static_shapes_(static_shapes) {}

  std::string_view kind() const override { return "openvino"; }
  std::int32_t sample_rate() const override { return frontend_.tts.ae.sample_rate; }
  std::int32_t num_voices() const override {
    return static_cast<std::int32_t>(frontend_.styles.voice_count);
  }
  // One generation at a time; a generation that ends by an exception leaves the backend refusing
  // every later call.
  Result<std::vector<float>> generate(std::string_view text, std::int32_t voice,
                                      float speed) const override;
  // Into the caller's kept buffer, each chunk's audio buffer going back to the pipeline.
  Result<void> generate_into(std::string_view text, std::int32_t voice, float speed,
                             std::vector<float>& out) const override;

  bool static_shapes() const { return static_shapes_; }

 private:
  Result<void> generate_locked(std::string_view text, std::int32_t voice, float speed,
                               std::vector<float>& out, bool reuse) const;

  SupertonicFrontend frontend_;
  mutable std::mutex mutex_;
  std::unique_ptr<ModelPipeline> pipeline_;  // guarded by mutex_
  mutable bool poisoned_ = false;            // guarded by mutex_
  bool static_shapes_;
};

}  // namespace kestrune::supertonic
