// What the process boundary adds to one synthesis of one second and of sixty seconds of audio,
// and how fast WAV files are written. Uses the provider stand-in and the worker-role test program
// from the build tree (build them first: `cmake --build build && cmake --build build --target
// benchmarks`).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backends/audio_cpp/client.hpp"
#include "backends/audio_cpp/provider.hpp"
#include "base/wav.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;

fs::path fakes() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "../tests/fakes/audiocpp";
}

// Ten characters make one second of audio from the stand-in.
const std::string one_second_text = "0123456789";

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
  fs::path model = dir / "model.gguf";
  Scratch() {
    fs::create_directories(dir);
    std::FILE* f = std::fopen(model.c_str(), "w");
    if (f) std::fclose(f);
  }
  ~Scratch() { fs::remove_all(dir); }
};

// The provider called in this process: the work a worker does for one request.
void BM_GenerateInProcess(benchmark::State& state) {
  Scratch scratch;
  auto api = audio_cpp::Api::load((fakes() / "libaudiocpp.so").string());
  if (!api) return state.SkipWithError(api.error().render().c_str());
  void* registry = nullptr;
  void* model = nullptr;
  void* session = nullptr;
  api->registry_create(nullptr, &registry);
  audio_cpp::ModelConfig mc;
  mc.family = "supertonic";
  api->model_load(registry, scratch.model.c_str(), &mc, nullptr, &model);
  audio_cpp::NativeBackendConfig bc{"cpu", 0, 2};
  api->session_create(model, "tts", "offline", &bc, nullptr, &session);
  std::size_t produced = 0;
  for (auto _ : state) {
    void* request = api->request_create();
    api->request_set_text(request, one_second_text.c_str(), "en");
    api->request_set_voice_id(request, "M1");
    api->request_set_speaking_rate(request, 1.0f);
    void* result = nullptr;
    api->session_run(session, request, &result);
    const float* samples = nullptr;
    std::size_t count = 0;
    std::int32_t rate = 0, channels = 0;
    api->result_audio(result, &samples, &count, &rate, &channels);
    std::vector<float> copy(samples, samples + count);
    benchmark::DoNotOptimize(copy.data());
    produced = count;
    api->result_free(result);
    api->request_free(request);
  }
  state.counters["samples"] = static_cast<double>(produced);
  api->session_free(session);
  api->model_free(model);
  api->registry_free(registry);
}
BENCHMARK(BM_GenerateInProcess)->Unit(benchmark::kMicrosecond);

// A worker on the stand-in provider, loading the scratch model.
auto launch_worker(const Scratch& scratch) {
  audio_cpp::WorkerSpec spec;
  spec.library = (fakes() / "libaudiocpp.so").string();
  spec.library_dirs = {fs::canonical(fakes()).string()};
  spec.model = scratch.model.string();
  spec.backend = "cpu";
  spec.family = "supertonic";
  spec.threads = 2;
  spec.language = "en";
  spec.steps = 5;
  audio_cpp::WorkerLaunch launch;
  launch.program = (fakes() / "kestrune-audiocpp-worker").string();
  return audio_cpp::WorkerClient::launch(spec, launch);
}

// The same request through a running worker: frames, pipes and the payload copy on top.
void BM_GenerateThroughWorker(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  Scratch scratch;
  auto client = launch_worker(scratch);
  if (!client) return state.SkipWithError(client.error().render().c_str());
  std::size_t produced = 0;
  for (auto _ : state) {
    auto sent = (*client)->write_request(audio_cpp::GenerateRequest{one_second_text, 1.0f, 0});
    auto response = (*client)->read_response();
    if (!sent || !response) return state.SkipWithError("worker conversation failed");
    auto* audio = std::get_if<audio_cpp::AudioResponse>(&*response);
    if (!audio) return state.SkipWithError("worker did not answer with audio");
    auto samples = (*client)->read_audio(*audio);
    if (!samples) return state.SkipWithError(samples.error().render().c_str());
    produced = samples->size();
  }
  state.counters["samples"] = static_cast<double>(produced);
  (void)(*client)->stop();
}
BENCHMARK(BM_GenerateThroughWorker)->Unit(benchmark::kMicrosecond);

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// User and system time of a process so far, from /proc (in clock ticks).
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0.0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The boundary on 60 s requests: each iteration is one interleaved pair, the provider called in
// this process and the same request through a running worker (its samples read into a buffer
// kept between requests, as the backend does). The medians of both and their difference per
// second of audio are the counters (aim: at most 0.5 ms per second of 44.1 kHz audio).
void BM_WorkerBoundary60s(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  Scratch scratch;
  const std::string text(600, 'a');  // ten characters a second
  auto api = audio_cpp::Api::load((fakes() / "libaudiocpp.so").string());
  if (!api) return state.SkipWithError(api.error().render().c_str());
  void* registry = nullptr;
  void* model = nullptr;
  void* session = nullptr;
  api->registry_create(nullptr, &registry);
  audio_cpp::ModelConfig mc;
  mc.family = "supertonic";
  api->model_load(registry, scratch.model.c_str(), &mc, nullptr, &model);
  audio_cpp::NativeBackendConfig bc{"cpu", 0, 2};
  api->session_create(model, "tts", "offline", &bc, nullptr, &session);
  // What a worker does for one request: the provider's run, its samples checked in place.
  auto in_process = [&] {
    void* request = api->request_create();
    api->request_set_text(request, text.c_str(), "en");
    api->request_set_voice_id(request, "M1");
    api->request_set_speaking_rate(request, 1.0f);
    void* result = nullptr;
    api->session_run(session, request, &result);
    const float* samples = nullptr;
    std::size_t count = 0;
    std::int32_t rate = 0, channels = 0;
    api->result_audio(result, &samples, &count, &rate, &channels);
    bool finite = true;
    for (std::size_t i = 0; i < count; ++i) finite = finite && std::isfinite(samples[i]);
    benchmark::DoNotOptimize(finite);
    api->result_free(result);
    api->request_free(request);
    return count;
  };

  auto client = launch_worker(scratch);
  if (!client) return state.SkipWithError(client.error().render().c_str());
  std::vector<float> kept;
  auto through_worker = [&]() -> Result<std::size_t> {
    TRY((*client)->write_request(audio_cpp::GenerateRequest{text, 1.0f, 0}));
    auto response = TRY((*client)->read_response());
    auto* audio = std::get_if<audio_cpp::AudioResponse>(&response);
    if (!audio) return fail("worker did not answer with audio");
    TRY((*client)->read_audio_into(*audio, kept));
    return kept.size();
  };

  using Clock = std::chrono::steady_clock;
  std::vector<double> local_ms, worker_ms;
  // Processor time as well, which a loaded machine's waits for a processor do not inflate: this
  // thread's for each side, and the worker process's over the whole loop.
  double local_cpu_ms = 0.0, client_cpu_ms = 0.0;
  const double worker_cpu_before = process_cpu_ms((*client)->pid());
  std::size_t samples = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_ms();
    auto t0 = Clock::now();
    samples = in_process();
    auto t1 = Clock::now();
    const double c1 = thread_cpu_ms();
    auto got = through_worker();
    auto t2 = Clock::now();
    const double c2 = thread_cpu_ms();
    if (!got) return state.SkipWithError(got.error().render().c_str());
    local_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    worker_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    local_cpu_ms += c1 - c0;
    client_cpu_ms += c2 - c1;
  }
  const double n = static_cast<double>(state.iterations());
  const double worker_cpu_ms = (process_cpu_ms((*client)->pid()) - worker_cpu_before) / n;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double seconds = static_cast<double>(samples) / 44100.0;
  state.counters["in_process_ms"] = median(local_ms);
  state.counters["worker_ms"] = median(worker_ms);
  state.counters["boundary_ms_per_s"] = (median(worker_ms) - median(local_ms)) / seconds;
  state.counters["boundary_cpu_ms_per_s"] =
      (worker_cpu_ms + client_cpu_ms / n - local_cpu_ms / n) / seconds;
  (void)(*client)->stop();
  api->session_free(session);
  api->model_free(model);
  api->registry_free(registry);
}
BENCHMARK(BM_WorkerBoundary60s)->Unit(benchmark::kMillisecond)->Iterations(31);

// WAV writing: seconds of 44.1 kHz audio per iteration given by the argument.
void BM_WavWrite(benchmark::State& state) {
  Scratch scratch;
  std::vector<float> samples(static_cast<std::size_t>(state.range(0)) * 44100);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
  const std::string path = (scratch.dir / "out.wav").string();
  for (auto _ : state) {
    auto written = wav::write_file(path, 44100, samples);
    if (!written) return state.SkipWithError(written.error().render().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples.size() * 2 + 44));
}
BENCHMARK(BM_WavWrite)->Arg(1)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
