// The direct OpenVINO backend: what it answers before any generation, one generation at a time,
// the poisoned lock after a generation that ended abnormally, and creation through the factory
// over the stand-in.
#include "backends/supertonic/direct_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "backends/factory.hpp"
#include "engine/engine.hpp"
#include "openvino_fixture.hpp"
#include "unit/backends/supertonic/fixtures.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using supertonic::FakePipeline;
using supertonic::TinyModel;

// Throws instead of returning an error value, which the backend reports as an abnormal end.
class ThrowingPipeline : public st::ModelPipeline {
 public:
  Result<st::NamedTensor> run(st::Graph, std::vector<st::NamedTensor>, std::string_view) override {
    throw std::runtime_error("pipeline blew up");
  }
};

// Answers like FakePipeline, counting how many calls are inside at once.
class OverlapPipeline : public st::ModelPipeline {
 public:
  // Records the highest number of run calls active at once, so overlapping generations can be
  // detected.
  Result<st::NamedTensor> run(st::Graph graph, std::vector<st::NamedTensor> inputs,
                              std::string_view output) override {
    const int now = ++inside;
    // The compare-exchange loop raises max_inside to now only while now is larger; a failed
    // exchange reloads seen, so a concurrent higher value ends the loop.
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    // The pause widens each call's window, so two unserialised callers would be counted together.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto out = inner.run(graph, std::move(inputs), output);
    --inside;
    return out;
  }
  FakePipeline inner;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
};

// These values are checked before generate is called on the backend.
TEST(DirectOpenvinoBackend, AnswersBeforeAnyGeneration) {
  TinyModel model;
  st::DirectOpenvinoBackend backend(model.frontend(), std::make_unique<FakePipeline>(), false);
  EXPECT_EQ(backend.kind(), "openvino");
  EXPECT_EQ(backend.num_voices(), 10);
  EXPECT_EQ(backend.sample_rate(), 8000);
}

// The first call turns the exception into an error carrying its message; every later call fails on
// the poisoned lock without trying again, and two more calls show it stays that way.
TEST(DirectOpenvinoBackend, AbnormalEndPoisonsTheLockForGood) {
  TinyModel model;
  st::DirectOpenvinoBackend backend(model.frontend(), std::make_unique<ThrowingPipeline>(), false);
  auto first = backend.generate("Hello there.", 0, 1.0f);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().render(), "OpenVINO generation ended abnormally: pipeline blew up");
  for (int i = 0; i < 2; ++i) {
    auto later = backend.generate("Hello there.", 0, 1.0f);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().render(), "OpenVINO model pipeline lock was poisoned");
  }
}

// A failure returned as a value leaves the lock usable, so the second call reaches the pipeline
// again and fails the same way.
TEST(DirectOpenvinoBackend, AnErrorValueDoesNotPoison) {
  TinyModel model;
  auto pipeline = std::make_unique<FakePipeline>();
  pipeline->fail_on = st::Graph::Vocoder;
  st::DirectOpenvinoBackend backend(model.frontend(), std::move(pipeline), false);
  auto first = backend.generate("Hello there.", 0, 1.0f);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().render(), "fake failure in vocoder");
  auto second = backend.generate("Hello there.", 0, 1.0f);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().render(), "fake failure in vocoder");
}

TEST(DirectOpenvinoBackend, SecondCallerWaitsForTheFirst) {
  TinyModel model;
  auto pipeline = std::make_unique<OverlapPipeline>();
  // The raw pointer is kept before ownership moves into the backend, so the counters can be read
  // after the threads finish.
  OverlapPipeline* seen = pipeline.get();
  st::DirectOpenvinoBackend backend(model.frontend(), std::move(pipeline), false);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (backend.generate("Hello there.", 1, 1.0f)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  // A maximum of one shows the three generations ran one after another, all succeeding.
  EXPECT_EQ(seen->max_inside.load(), 1);
}

// ---- creation over the stand-in
// -------------------------------------------------------------------

class DirectCreation : public OpenvinoFixture {
 protected:
  // The library and plugins are set through the config rather than environment variables, and the
  // model root receives the OpenVINO graphs.
  void SetUp() override {
    OpenvinoFixture::SetUp();
    write_openvino_graphs(model_.root(), openvino_graphs());
    model_.config.backend.kind = "supertonic";
    model_.config.backend.runtime = backend::Runtime::Openvino;
    model_.config.backend.openvino_library = openvino_fake_dir() + "/libopenvino_c.so";
    model_.config.backend.openvino_plugins = openvino_fake_dir() + "/plugins.xml";
  }
  // Only the device changes between builds; the factory is called with the config's runtime.
  Result<std::unique_ptr<engine::TtsBackend>> build(const std::string& device) {
    model_.config.backend.device = device;
    return backends::build_backend(model_.config, model_.paths, model_.config.backend.runtime);
  }
  TinyModel model_;
};

// The cache directory is created for the device, and the first property call sets CACHE_DIR for
// AUTO to that directory.
TEST_F(DirectCreation, AutoUsesItsOwnCacheDirectoryAndSpeaks) {
  auto backend = build("auto");
  ASSERT_TRUE(backend) << backend.error().render();
  EXPECT_EQ((*backend)->kind(), "openvino");
  EXPECT_TRUE(fs::is_directory(model_.paths.cache_dir + "/openvino/auto"));
  EXPECT_EQ(calls("ov_core_set_property").front(),
            "ov_core_set_property AUTO CACHE_DIR " + model_.paths.cache_dir + "/openvino/auto");
  auto samples = (*backend)->generate("Hello there.", 2, 1.0f);
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_FALSE(samples->empty());
}

// Four compilations happen for the first generation and none for the second, so each graph is
// compiled once and reused.
TEST_F(DirectCreation, CpuSpeaksAndCompilesEachGraphOnce) {
  auto backend = build("cpu");
  ASSERT_TRUE(backend) << backend.error().render();
  EXPECT_TRUE(fs::is_directory(model_.paths.cache_dir + "/openvino/cpu"));
  ASSERT_TRUE((*backend)->generate("Hello there.", 0, 1.0f));
  const auto compiled = calls("ov_core_compile_model").size();
  EXPECT_EQ(compiled, 4u);
  ASSERT_TRUE((*backend)->generate("Hello there.", 0, 1.0f));
  EXPECT_EQ(calls("ov_core_compile_model").size(), compiled);
}

// The engine's buffer filled again and again, each chunk's audio buffer going back to the
// pipeline for the next: a shorter text after a longer one gives exactly its own samples, the
// same as a fresh call.
TEST_F(DirectCreation, AReusedBufferHoldsExactlyEachSynthesis) {
  // A fixed seed makes repeated syntheses of the same text identical, which the buffer comparisons
  // rely on.
  model_.config.model.options["seed"] = "7";
  auto backend = build("cpu");
  ASSERT_TRUE(backend) << backend.error().render();
  auto fresh = (*backend)->generate("Hi there.", 1, 1.0f);
  ASSERT_TRUE(fresh) << fresh.error().render();
  std::vector<float> kept;
  const std::string longer = "Hello there. This is a much longer text. It has three sentences.";
  ASSERT_TRUE((*backend)->generate_into(longer, 1, 1.0f, kept));
  auto fresh_longer = (*backend)->generate(longer, 1, 1.0f);
  ASSERT_TRUE(fresh_longer) << fresh_longer.error().render();
  EXPECT_EQ(kept, *fresh_longer);
  ASSERT_GT(kept.size(), fresh->size());
  // Reusing a buffer that once held longer audio must leave exactly the short text's samples, with
  // no tail from before.
  ASSERT_TRUE((*backend)->generate_into("Hi there.", 1, 1.0f, kept));
  EXPECT_EQ(kept, *fresh);
}

TEST_F(DirectCreation, NpuWithoutAPreparedCacheIsRefused) {
  // The device is trimmed and matched regardless of case, and the missing manifest is reported
  // before any OpenVINO core is created.
  auto backend = build(" NPU ");
  ASSERT_FALSE(backend);
  const std::string text = backend.error().render();
  EXPECT_TRUE(
      text.starts_with("Intel NPU compiled-model cache is not prepared: read NPU cache "
                       "manifest " +
                       model_.paths.cache_dir + "/openvino/npu/static-v1/"))
      << text;
  EXPECT_TRUE(
      text.ends_with("/kestrune-npu-cache.json: No such file or directory (os error 2); run "
                     "`kestrune setup cache --prepare` (or rerun full/model setup)"))
      << text;
  EXPECT_TRUE(calls("ov_core_create_with_config").empty());
}

TEST_F(DirectCreation, NaNFromTheVocoderIsAnError) {
  OpenvinoGraphs g = openvino_graphs();
  // An extra line added to the vocoder graph makes it produce NaN, which generation must turn into
  // an error.
  g.vocoder += "nan\n";
  write_openvino_graphs(model_.root(), g);
  auto backend = build("cpu");
  ASSERT_TRUE(backend) << backend.error().render();
  EXPECT_FALSE((*backend)->generate("Hello there.", 0, 1.0f));
}

TEST_F(DirectCreation, GpuFailingFallsBackToTheCpuAfterTheWarning) {
  // The device list holds only CPU, so the GPU request fails and the configured CPU fallback takes
  // over with a single warning.
  set_env("OPENVINO_FAKE_DEVICES", "CPU");
  model_.config.backend.device = "gpu";
  model_.config.backend.fallback = backend::Fallback::Cpu;
  std::vector<std::string> warnings;
  engine::LoadHooks hooks;
  hooks.warn = [&](const std::string& line) { warnings.push_back(line); };
  auto engine = engine::Engine::load(model_.config, model_.paths, backends::build_backend, hooks);
  ASSERT_TRUE(engine) << engine.error().render();
  EXPECT_TRUE(engine->fallback_used);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "kestrune: warning: accelerated backend initialization failed: OpenVINO "
                          "runtime is installed, but device GPU is not accessible; available "
                          "devices: CPU; falling back to cpu"}));
  EXPECT_TRUE(engine->backend->generate("Hello there.", 0, 1.0f));
  for (const std::string& line : calls("ov_core_compile_model"))
    EXPECT_TRUE(line.starts_with("ov_core_compile_model CPU ")) << line;
}

TEST_F(DirectCreation, GpuListedOnlyWithIndicesRunsWithoutFallback) {
  // Indexed names such as GPU.0 count as the GPU being available, so there is no fallback and
  // every compilation targets GPU.
  set_env("OPENVINO_FAKE_DEVICES", "CPU,GPU.0,GPU.1");
  model_.config.backend.device = "gpu";
  model_.config.backend.fallback = backend::Fallback::Cpu;
  std::vector<std::string> warnings;
  engine::LoadHooks hooks;
  hooks.warn = [&](const std::string& line) { warnings.push_back(line); };
  auto engine = engine::Engine::load(model_.config, model_.paths, backends::build_backend, hooks);
  ASSERT_TRUE(engine) << engine.error().render();
  EXPECT_FALSE(engine->fallback_used);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(engine->backend->generate("Hello there.", 0, 1.0f));
  ASSERT_FALSE(calls("ov_core_compile_model").empty());
  for (const std::string& line : calls("ov_core_compile_model"))
    EXPECT_TRUE(line.starts_with("ov_core_compile_model GPU ")) << line;
}

}  // namespace
}  // namespace kestrune::testing
