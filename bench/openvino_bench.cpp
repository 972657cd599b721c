// The cost of our own code around OpenVINO, measured over the stand-in library answering with
// zeros (so its own work is small): one graph run, one chunk of the generation loop at the NPU's
// largest shapes, and the NPU cache readiness check on a tiny and on a 256 MiB model.
// Aims: a run with small tensors within 10 us; one chunk (320 tokens, text_emb [1, 256, 320], 144
// latent channels, 256 frames, 8 steps, 3072 samples per frame) within 5 ms; the readiness check
// within 1 ms for a tiny model and within 1.25x of `sha256sum` over 256 MiB of graphs, with flat
// resident memory.
//
// Run from the build directory: ./bench/openvino_bench (the stand-in is found at
// tests/fakes/openvino below the working directory, or at $KESTRUNE_OPENVINO_FAKE_DIR).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/npu/cache.hpp"
#include "backends/supertonic/openvino_pipeline.hpp"
#include "supertonic_frontend.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::supertonic;
namespace fs = std::filesystem;

std::string fake_dir() {
  const char* dir = ::getenv("KESTRUNE_OPENVINO_FAKE_DIR");
  return fs::absolute(dir ? dir : "tests/fakes/openvino").string();
}

void write(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/kestrune-openvino-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
};

GraphPaths bench_graphs(const fs::path& dir) {
  const std::string head = "fake-openvino-graph\nzero_output\n";
  write(dir / "dp.onnx",
        head + "inputs text_ids style_dp text_mask\noutput duration\nduration 17.8\n");
  write(dir / "te.onnx",
        head + "inputs text_ids style_ttl text_mask\noutput text_emb\nchannels 256\n");
  write(dir / "ve.onnx", head +
                             "inputs noisy_latent text_emb style_ttl latent_mask text_mask "
                             "current_step total_step\noutput denoised_latent\n");
  write(dir / "vo.onnx", head + "inputs latent\noutput wav_tts\nsamples_per_frame 3072\n");
  return {{Graph::DurationPredictor, (dir / "dp.onnx").string()},
          {Graph::TextEncoder, (dir / "te.onnx").string()},
          {Graph::VectorEstimator, (dir / "ve.onnx").string()},
          {Graph::Vocoder, (dir / "vo.onnx").string()}};
}

std::unique_ptr<OpenvinoPipeline> bench_pipeline(const Scratch& s) {
  auto pipeline =
      OpenvinoPipeline::create({fake_dir() + "/libopenvino_c.so", fake_dir() + "/plugins.xml"},
                               bench_graphs(s.dir), "cpu", s.dir / "cache", 2, {});
  if (!pipeline) {
    std::fprintf(stderr, "%s\n", pipeline.error().render().c_str());
    std::exit(1);
  }
  return std::move(*pipeline);
}

void BM_RunSmallTensors(benchmark::State& state) {
  Scratch s;
  auto pipeline = bench_pipeline(s);
  std::vector<NamedTensor> inputs;
  inputs.push_back(
      *NamedTensor::create("text_ids", {1, 8}, TensorData(std::vector<std::int64_t>(8, 1))));
  inputs.push_back(*NamedTensor::f32("style_dp", std::array{1L, 8L, 16L}, std::vector<float>(128)));
  inputs.push_back(
      *NamedTensor::f32("text_mask", std::array{1L, 1L, 8L}, std::vector<float>(8, 1)));
  if (!pipeline->run(Graph::DurationPredictor, inputs, "duration"))
    return state.SkipWithError("run");
  for (auto _ : state) {
    auto out = pipeline->run(Graph::DurationPredictor, inputs, "duration");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunSmallTensors)->Unit(benchmark::kMicrosecond);

void BM_GenerationChunkAtTheLargestNpuShapes(benchmark::State& state) {
  Scratch s;
  auto pipeline = bench_pipeline(s);
  const SupertonicFrontend frontend = bench_frontend();
  std::string text;
  // With static shapes a chunk holds at most 160 characters.
  while (text.size() < 150) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(149);
  text += ".";
  auto warm = frontend.generate_with_shapes(*pipeline, text, 4, 1.0f, true);
  if (!warm) return state.SkipWithError(warm.error().render().c_str());
  for (auto _ : state) {
    auto samples = frontend.generate_with_shapes(*pipeline, text, 4, 1.0f, true);
    benchmark::DoNotOptimize(samples);
  }
  state.counters["samples"] = static_cast<double>(warm->size());
  state.counters["compiled"] = static_cast<double>(pipeline->compiled_graphs());
}
BENCHMARK(BM_GenerationChunkAtTheLargestNpuShapes)->Unit(benchmark::kMillisecond);

// A model directory whose four graphs hold `graph_bytes` each, with a prepared cache.
struct PreparedCache {
  Scratch s;
  config::Config config;
  paths::AppPaths paths;
  explicit PreparedCache(std::size_t graph_bytes) {
    const fs::path model = s.dir / "model";
    const std::string graph(graph_bytes, 'g');
    for (const char* name : {"dp.onnx", "te.onnx", "ve.onnx", "vo.onnx"})
      write(model / name, graph);
    write(model / "tts.json", "{}");
    write(model / "indexer.json", "[]");
    for (std::string_view v : kVoiceNames)
      write(model / "styles" / (std::string(v) + ".json"), "{}");
    config.backend.kind = "supertonic";
    config.backend.runtime = backend::Runtime::Openvino;
    config.backend.device = "npu";
    config.model.name = "bench-model";
    config.model.directory = model.string();
    config.model.supertonic.duration_predictor = "dp.onnx";
    config.model.supertonic.text_encoder = "te.onnx";
    config.model.supertonic.vector_estimator = "ve.onnx";
    config.model.supertonic.vocoder = "vo.onnx";
    config.model.supertonic.tts_json = "tts.json";
    config.model.supertonic.unicode_indexer = "indexer.json";
    config.model.supertonic.voice_style = "styles";
    paths.cache_dir = (s.dir / "cache").string();
    paths.config_file = (s.dir / "config.toml").string();
    const fs::path dir = npu_cache_directory(config, paths).value();
    for (int i = 0; i < 10; ++i) write(dir / (std::to_string(i) + ".blob"), "blob");
    if (!write_npu_cache_manifest(config, paths, dir)) std::exit(1);
  }
};

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_NpuCacheStateTiny(benchmark::State& state) {
  PreparedCache cache(4096);
  for (auto _ : state) {
    NpuCacheState s = npu_cache_state(cache.config, cache.paths);
    if (!s.ready) return state.SkipWithError(s.detail.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NpuCacheStateTiny)->Unit(benchmark::kMicrosecond);

// The part of the readiness check that is discovery of the native libraries.
void BM_DiscoveryAlone(benchmark::State& state) {
  PreparedCache cache(4096);
  for (auto _ : state) {
    auto report = runtime::discover(cache.config.backend, cache.paths.config_file);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_DiscoveryAlone)->Unit(benchmark::kMicrosecond);

void BM_NpuCacheState256MiB(benchmark::State& state) {
  PreparedCache cache(64u << 20);
  const long rss_before = max_rss_kib();
  for (auto _ : state) {
    NpuCacheState s = npu_cache_state(cache.config, cache.paths);
    if (!s.ready) return state.SkipWithError(s.detail.c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["max_rss_growth_kib"] = static_cast<double>(max_rss_kib() - rss_before);
  // sha256sum over the same four graphs, once, for comparison.
  const std::string model = cache.config.model.directory;
  const std::string command = "sha256sum " + model + "/dp.onnx " + model + "/te.onnx " + model +
                              "/ve.onnx " + model + "/vo.onnx > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  state.counters["sha256sum_ms"] = status == 0 ? ms.count() : -1.0;
}
BENCHMARK(BM_NpuCacheState256MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
