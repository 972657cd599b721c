// The cost of our own code around OpenVINO, measured over the stand-in library answering with
// zeros (so its own work is small): one graph run, one chunk of the generation loop at the NPU's
// largest shapes, chunks that alternate the two largest latent buckets, and the NPU cache
// readiness check on a tiny and on a 256 MiB model.
// Aims: a run with small tensors within 10 us; one chunk (320 tokens, text_emb [1, 256, 320], 144
// latent channels, 256 frames, 8 steps, 3072 samples per frame) within 5 ms, also when chunks
// alternate buckets; the readiness check within 1 ms for a tiny model and within 1.25x of
// `sha256sum` over 256 MiB of graphs, with flat resident memory.
//
// Run from the build directory: ./bench/openvino_bench (the stand-in is found at
// tests/fakes/openvino below the working directory, or at $KESTRUNE_OPENVINO_FAKE_DIR).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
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

// With `duration_from_tokens` the duration predictor answers 0.02 s per token (so chunks of
// different lengths get different latent buckets); otherwise 17.8 s, the largest bucket.
GraphPaths bench_graphs(const fs::path& dir, bool duration_from_tokens = false) {
  const std::string head = "fake-openvino-graph\nzero_output\n";
  write(dir / "dp.onnx", duration_from_tokens
                             ? "fake-openvino-graph\ninputs text_ids style_dp text_mask\noutput "
                               "duration\n"
                             : head +
                                   "inputs text_ids style_dp text_mask\noutput duration\nduration "
                                   "17.8\n");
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

std::unique_ptr<OpenvinoPipeline> bench_pipeline(const Scratch& s, const char* device = "cpu",
                                                 bool duration_from_tokens = false) {
  auto pipeline = OpenvinoPipeline::create(
      {fake_dir() + "/libopenvino_c.so", fake_dir() + "/plugins.xml"},
      bench_graphs(s.dir, duration_from_tokens), device, s.dir / "cache", 2, {});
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

// The stand-in's own time so far, read from the loaded stand-in itself.
double stand_in_seconds() {
  static auto own = [] {
    void* handle = ::dlopen((fake_dir() + "/libopenvino_c.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle ? reinterpret_cast<double (*)()>(::dlsym(handle, "fake_openvino_own_seconds"))
                  : nullptr;
  }();
  return own ? own() : 0.0;
}

double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A line of `length` characters ending in a full stop (at most 160 make one static-shape chunk).
std::string line_of(std::size_t length) {
  std::string text;
  while (text.size() < length) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(length - 1);
  return text + ".";
}

// Synthesises `text` (of `chunks` chunks) with static shapes once per iteration and reports the
// median time per chunk, and within it the stand-in's own share (its tensors, its inference and
// its copies); what is left is ours.
// The samples go into one buffer kept between chunks, as the engine keeps it. Times are this
// thread's processor time (the stand-in measures its share the same way), so that a loaded
// machine's waits for a processor count for nobody.
void measure_chunks(benchmark::State& state, OpenvinoPipeline& pipeline, const std::string& text,
                    float speed, int chunks) {
  const SupertonicFrontend frontend = bench_frontend();
  auto warm = frontend.generate_with_shapes(pipeline, text, 4, speed, true);
  if (!warm) return state.SkipWithError(warm.error().render().c_str());
  std::vector<float> kept;
  std::vector<double> total_ms, stand_in_ms, ours_ms;
  for (auto _ : state) {
    const double own_before = stand_in_seconds();
    const double started = thread_seconds();
    auto samples = frontend.generate_with_shapes_into(pipeline, text, 4, speed, true, kept, true);
    const double total = (thread_seconds() - started) * 1000.0 / chunks;
    const double own = (stand_in_seconds() - own_before) * 1000.0 / chunks;
    if (!samples) return state.SkipWithError(samples.error().render().c_str());
    benchmark::DoNotOptimize(kept.data());
    total_ms.push_back(total);
    stand_in_ms.push_back(own);
    ours_ms.push_back(total - own);
  }
  state.counters["samples"] = static_cast<double>(warm->size());
  state.counters["compiled"] = static_cast<double>(pipeline.compiled_graphs());
  state.counters["chunk_ms"] = median(total_ms);
  state.counters["stand_in_ms"] = median(stand_in_ms);
  state.counters["ours_ms"] = median(ours_ms);
}

void BM_GenerationChunkAtTheLargestNpuShapes(benchmark::State& state) {
  Scratch s;
  auto pipeline = bench_pipeline(s);
  measure_chunks(state, *pipeline, line_of(150), 1.0f, 1);
}
BENCHMARK(BM_GenerationChunkAtTheLargestNpuShapes)->Unit(benchmark::kMillisecond)->Iterations(51);

// Two chunks in turn on the NPU, the first padded to the largest latent bucket (150 tokens at
// 0.02 s each and speed 0.25: 172 frames, bucket 256), the second to the next (80 tokens: 92
// frames, bucket 128), so that every chunk runs on other compiled graphs than the one before;
// the figures are per chunk.
void BM_GenerationChunksAlternatingNpuBuckets(benchmark::State& state) {
  Scratch s;
  auto pipeline = bench_pipeline(s, "npu", true);
  measure_chunks(state, *pipeline, line_of(150) + "\n\n" + line_of(80), 0.25f, 2);
}
BENCHMARK(BM_GenerationChunksAlternatingNpuBuckets)->Unit(benchmark::kMillisecond)->Iterations(51);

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

// The largest of the system library directories discovery searches, by entry count.
fs::path largest_system_library_dir() {
  fs::path largest;
  std::size_t most = 0;
  for (const fs::path& dir : runtime::ProcessInputs::default_system_library_dirs()) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    if (n > most) most = n, largest = dir;
  }
  return largest;
}

// One listing of a directory: open, read every entry, close.
std::size_t list_once(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// The readiness check of a tiny model with no OpenVINO configured (so discovery searches the
// system directories for it), interleaved with one listing of the largest system library
// directory; aim: at most three listings' time.
void BM_NpuCacheStateTiny(benchmark::State& state) {
  PreparedCache cache(4096);
  const fs::path largest = largest_system_library_dir();
  std::vector<double> check_us, listing_us;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    NpuCacheState s = npu_cache_state(cache.config, cache.paths);
    auto t1 = std::chrono::steady_clock::now();
    entries = list_once(largest);
    auto t2 = std::chrono::steady_clock::now();
    if (!s.ready) return state.SkipWithError(s.detail.c_str());
    benchmark::DoNotOptimize(s);
    check_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    listing_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["check_us"] = median(check_us);
  state.counters["listing_us"] = median(listing_us);
  state.counters["ratio"] = median(check_us) / median(listing_us);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_NpuCacheStateTiny)->Unit(benchmark::kMicrosecond)->Iterations(201);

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
