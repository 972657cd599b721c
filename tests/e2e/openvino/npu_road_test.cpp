// The Intel NPU road: a cache filled by running the pipeline over the ten planned shapes, its
// manifest written, then `say` on the NPU works from the cache alone; a missing blob stops it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "backends/supertonic/npu/cache.hpp"
#include "backends/supertonic/openvino_pipeline.hpp"
#include "backends/supertonic/static_shapes.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "openvino_home.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
namespace st = kestrune::supertonic;

// Builds an all-zero float tensor whose element count is the product of its dimensions. For
// example, {1, 6, 32} gives 192 floats, and an empty shape gives 1.
st::NamedTensor f32(const std::string& name, std::vector<std::int64_t> shape) {
  std::size_t count = 1;
  for (auto d : shape) count *= static_cast<std::size_t>(d);
  return *st::NamedTensor::create(name, std::move(shape),
                                  st::TensorData(std::vector<float>(count, 0.0f)));
}

class NpuRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenvinoGraphs graphs = openvino_graphs();
    // 0.2 s at 8000 Hz and 8 samples per frame: 200 frames, within the largest bucket.
    graphs.duration_predictor += "duration 0.2\n";
    // The device is written in capitals with surrounding spaces. The compile log lines starting
    // with "NPU" show it still selects the NPU.
    home_ = std::make_unique<OpenvinoHome>(" NPU ", "", graphs);
    // The fingerprint reads discovery's view of the process, so this process sees the same files
    // as the program under test.
    home_->export_openvino_location();
    config_ = config::Config::load(home_->config_file()).value();
    paths_ = home_->app_paths();
  }
  void TearDown() override {
    OpenvinoHome::unexport_openvino_location();
    EXPECT_TRUE(wait_no_process_mentioning(home_->root()));
  }

  // Compiles the ten planned models into the configuration's cache directory and writes the
  // manifest there.
  fs::path prepare() {
    // The same directory the program derives from this configuration, so later state checks and
    // `say` look where the blobs are written.
    const fs::path dir = st::npu_cache_directory(config_, paths_).value();
    const std::string model = home_->model_dir() + "/onnx/";
    auto pipeline = st::OpenvinoPipeline::create(
        {home_->env["KESTRUNE_OPENVINO_LIBRARY"], home_->env["KESTRUNE_OPENVINO_PLUGINS"]},
        {{st::Graph::DurationPredictor, model + "duration_predictor.onnx"},
         {st::Graph::TextEncoder, model + "text_encoder.onnx"},
         {st::Graph::VectorEstimator, model + "vector_estimator.onnx"},
         {st::Graph::Vocoder, model + "vocoder.onnx"}},
        "NPU", dir, 2, {});
    EXPECT_TRUE(pipeline) << pipeline.error().render();
    // Every text-side tensor uses the static token length, which the compile log below shows as
    // 320.
    const std::int64_t t = st::kStaticTokenLength;
    auto ids = *st::NamedTensor::create("text_ids", {1, t},
                                        st::TensorData(std::vector<std::int64_t>(t, 0)));
    // Each graph compiles when it first runs on a shape. These two runs give the two text-side
    // compiles.
    EXPECT_TRUE((*pipeline)->run(st::Graph::DurationPredictor,
                                 {ids, f32("style_dp", {1, 2, 2}), f32("text_mask", {1, 1, t})},
                                 "duration"));
    EXPECT_TRUE((*pipeline)->run(st::Graph::TextEncoder,
                                 {ids, f32("style_ttl", {1, 2, 3}), f32("text_mask", {1, 1, t})},
                                 "text_emb"));
    // Each latent bucket adds a vector estimator and a vocoder compile at that frame count.
    for (std::int64_t b : st::kStaticLatentBuckets) {
      EXPECT_TRUE((*pipeline)->run(
          st::Graph::VectorEstimator,
          {f32("noisy_latent", {1, 6, b}), f32("text_emb", {1, 4, t}), f32("style_ttl", {1, 2, 3}),
           f32("latent_mask", {1, 1, b}), f32("text_mask", {1, 1, t}), f32("current_step", {1}),
           f32("total_step", {1})},
          "denoised_latent"));
      EXPECT_TRUE((*pipeline)->run(st::Graph::Vocoder, {f32("latent", {1, 6, b})}, "wav_tts"));
    }
    // 2 text-side compiles plus 2 for each of the four buckets makes 10.
    EXPECT_EQ((*pipeline)->compiled_graphs(), 10u);
    // Writes the manifest over the blobs now in the directory. The check after it requires that no
    // temporary manifest is left behind.
    auto blobs = st::write_npu_cache_manifest(config_, paths_, dir);
    EXPECT_TRUE(blobs) << blobs.error().render();
    EXPECT_FALSE(fs::exists(dir / "kestrune-npu-cache.json.tmp"));
    return dir;
  }

  std::unique_ptr<OpenvinoHome> home_;
  config::Config config_;
  paths::AppPaths paths_;
};

TEST_F(NpuRoad, SpeaksFromThePreparedCacheAlone) {
  prepare();
  ASSERT_TRUE(st::npu_cache_state(config_, paths_).ready);
  const fs::path log = home_->log_path();
  // Removing the log leaves only the calls made by `say` below.
  fs::remove(log);
  const RunResult r =
      run_kestrune(*home_, {"say", "--no-play", "--out", home_->root() + "/x.wav", "Hello there."});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto compiles = openvino_log_calls(log, "ov_core_compile_model");
  // One compile per graph: 200 frames fall in a single bucket, so the vector estimator and vocoder
  // compile once each. All four must be NPU compiles with caching on.
  ASSERT_EQ(compiles.size(), 4u);
  for (const std::string& line : compiles) {
    EXPECT_TRUE(line.starts_with("ov_core_compile_model NPU ")) << line;
    EXPECT_TRUE(line.ends_with(" cache=YES")) << line;
  }
  // In call order, index 0 is the duration predictor, 2 the vector estimator and 3 the vocoder.
  // 200 frames round up to the 256-frame bucket.
  EXPECT_NE(compiles[0].find(" text_ids=[1,320] "), std::string::npos) << compiles[0];
  EXPECT_NE(compiles[2].find(" noisy_latent=[1,6,256] "), std::string::npos) << compiles[2];
  EXPECT_NE(compiles[3].find(" latent=[1,6,256] "), std::string::npos) << compiles[3];
}

TEST_F(NpuRoad, RemovedBlobStopsTheNpu) {
  const fs::path dir = prepare();
  const auto blobs = st::cache_blobs(dir).value();
  ASSERT_EQ(blobs.size(), 10u);
  // Deleting one blob named in the manifest makes the cache state not ready, so `say` refuses
  // before speaking.
  fs::remove(dir / blobs[3]);
  const RunResult r =
      run_kestrune(*home_, {"say", "--no-play", "--out", home_->root() + "/x.wav", "Hello there."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrune: Intel NPU compiled-model cache is not prepared: NPU cache manifest "
            "references missing or empty compiled-model blobs; run `kestrune setup cache "
            "--prepare` (or rerun full/model setup)\n");
}

// `setup cache` prints the state's detail and the directory both times. Only its exit status and
// standard error differ between the unprepared and prepared cache.
TEST_F(NpuRoad, SetupCacheNamesTheDirectoryBeforeAndAfterPreparation) {
  const fs::path dir = st::npu_cache_directory(config_, paths_).value();
  const RunResult before = run_kestrune(*home_, {"setup", "cache"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.out,
            st::npu_cache_state(config_, paths_).detail + "\ncache: " + dir.string() + "\n");
  EXPECT_EQ(before.err,
            "kestrune: Intel NPU cache is not ready; run `kestrune setup cache --prepare`\n");

  prepare();
  const RunResult after = run_kestrune(*home_, {"setup", "cache"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out,
            st::npu_cache_state(config_, paths_).detail + "\ncache: " + dir.string() + "\n");
}

}  // namespace
}  // namespace kestrune::testing
