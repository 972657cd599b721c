// What the Kokoro backend adds around its Python worker: the start up to the ready line, and one
// synthesis round trip of 1 s and of 60 s of audio, each beside the time the stand-in packages
// themselves take. Runs Debian's /usr/bin/python3 (with numpy) against the stand-in openvino and
// openvino_genai packages of the source tree
// (`cmake --build build --target benchmarks && build/bench/kokoro_bench`).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "backends/kokoro_genai/backend.hpp"
#include "base/child.hpp"
#include "base/embedded.hpp"
#include "base/fd.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;

const std::string kPython = "/usr/bin/python3";

std::string fakes() { return std::string(KESTRUNE_SOURCE_DIR) + "/tests/fakes/kokoro_genai"; }

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A model directory the stand-ins accept (2 x 4 speaker embeddings).
struct Scratch {
  fs::path dir =
      fs::temp_directory_path() / ("kestrune-kokoro-bench-" + std::to_string(::getpid()));
  Scratch() {
    for (const char* f : {"openvino_model.xml", "openvino_model.bin", "config.json"})
      write(dir / f, "");
    write(dir / "voices/af_heart.bin", std::string(32, '\0'));
    write(dir / "voices/am_michael.bin", std::string(32, '\0'));
    ::setenv("PYTHONPATH", (fakes() + "/python").c_str(), 1);
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Scratch() { fs::remove_all(dir); }

  config::Config config() const {
    config::Config c;
    c.model.name = std::string(kokoro_genai::kModelName);
    c.model.directory = dir.string();
    c.backend.kind = "kokoro-genai";
    c.backend.runtime = backend::Runtime::Openvino;
    c.backend.device = "cpu";
    c.backend.options["python"] = kPython;
    return c;
  }
};

// The interpreter with the worker program up to its ready line, read with plain reads: the part
// of a start that is not this program's.
void BM_InterpreterToReadyAlone(benchmark::State& state) {
  Scratch scratch;
  const std::string script(*embedded::file("kokoro_genai/worker.py"));
  for (auto _ : state) {
    process::Command cmd(kPython, {"-u", "-c", script, scratch.dir.string(), "CPU", "2026.4.0"});
    cmd.in = process::Stdio::Pipe;
    cmd.out = process::Stdio::Pipe;
    auto child = process::Child::start(cmd);
    if (!child) return state.SkipWithError(child.error().render().c_str());
    char c = 0;
    while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
    }
    state.PauseTiming();
    child->kill_and_reap();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InterpreterToReadyAlone)->Unit(benchmark::kMillisecond)->Iterations(20);

// The backend's whole start: model file checks, the start of the worker and its ready line.
void BM_StartToReady(benchmark::State& state) {
  Scratch scratch;
  const config::Config config = scratch.config();
  paths::AppPaths paths;
  for (auto _ : state) {
    auto backend = kokoro_genai::KokoroGenAiBackend::create(config, paths);
    if (!backend) return state.SkipWithError(backend.error().render().c_str());
    state.PauseTiming();
    backend->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->Iterations(20);

// One request and its reply of state.range(0) seconds of audio.
void BM_GenerateRoundTrip(benchmark::State& state) {
  Scratch scratch;
  paths::AppPaths paths;
  auto backend = kokoro_genai::KokoroGenAiBackend::create(scratch.config(), paths);
  if (!backend) return state.SkipWithError(backend.error().render().c_str());
  const std::string text = "Hello [seconds=" + std::to_string(state.range(0)) + "]";
  for (auto _ : state) {
    auto samples = (*backend)->generate(text, 0, 1.0f);
    if (!samples) return state.SkipWithError(samples.error().render().c_str());
    benchmark::DoNotOptimize(samples->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 24000 * 4);
}
BENCHMARK(BM_GenerateRoundTrip)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

// The stand-in's own share of a round trip, timed inside Python: generating, checking and
// flattening the samples, as the worker does before it writes them.
void BM_StandInGenerateAlone(benchmark::State& state) {
  Scratch scratch;
  const std::string program =
      "import sys, time, numpy, openvino, openvino_genai\n"
      "p = openvino_genai.Text2SpeechPipeline(sys.argv[1], 'CPU')\n"
      "e = openvino.Tensor(numpy.zeros((2, 4), dtype=numpy.float32))\n"
      "text = 'Hello [seconds=' + sys.argv[2] + ']'\n"
      "for _ in range(int(sys.argv[3])):\n"
      "    t = time.perf_counter()\n"
      "    r = p.generate(text, e, language='en-us')\n"
      "    s = numpy.asarray(r.speeches[0].data, dtype='<f4').reshape(-1)\n"
      "    ok = s.size and bool(numpy.isfinite(s).all())\n"
      "    b = s.tobytes()\n"
      "    print(time.perf_counter() - t, flush=True)\n";
  const int count = 20;
  process::Command cmd(kPython, {"-c", program, scratch.dir.string(),
                                 std::to_string(state.range(0)), std::to_string(count)});
  cmd.out = process::Stdio::Pipe;
  auto child = process::Child::start(cmd);
  if (!child) return state.SkipWithError(child.error().render().c_str());
  auto out = read_all(child->stdout_pipe().get());
  (void)child->wait();
  if (!out) return state.SkipWithError(out.error().render().c_str());
  std::vector<double> times;
  std::size_t pos = 0;
  while (pos < out->size()) {
    const auto end = out->find('\n', pos);
    times.push_back(std::stod(out->substr(pos, end - pos)));
    pos = end == std::string::npos ? out->size() : end + 1;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++ % times.size()]);
}
BENCHMARK(BM_StandInGenerateAlone)
    ->Arg(1)
    ->Arg(60)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// The 60 s round trip beside the stand-in's own time, in interleaved pairs: one request through
// the backend (into a buffer kept between requests, as the engine does), then one generation by
// the stand-in alone in a second interpreter that times itself. The medians and the time the
// round trip adds are the counters (aim: at most 50 ms added).
void BM_RoundTripOverStandIn60s(benchmark::State& state) {
  Scratch scratch;
  paths::AppPaths paths;
  auto backend = kokoro_genai::KokoroGenAiBackend::create(scratch.config(), paths);
  if (!backend) return state.SkipWithError(backend.error().render().c_str());
  const std::string program =
      "import sys, time, numpy, openvino, openvino_genai\n"
      "p = openvino_genai.Text2SpeechPipeline(sys.argv[1], 'CPU')\n"
      "e = openvino.Tensor(numpy.zeros((2, 4), dtype=numpy.float32))\n"
      "text = 'Hello [seconds=60]'\n"
      "for _ in sys.stdin:\n"
      "    t = time.perf_counter()\n"
      "    r = p.generate(text, e, language='en-us')\n"
      "    s = numpy.asarray(r.speeches[0].data, dtype='<f4').reshape(-1)\n"
      "    ok = s.size and bool(numpy.isfinite(s).all())\n"
      "    print(time.perf_counter() - t, flush=True)\n";
  process::Command cmd(kPython, {"-c", program, scratch.dir.string()});
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  auto alone = process::Child::start(cmd);
  if (!alone) return state.SkipWithError(alone.error().render().c_str());
  auto alone_once = [&]() -> double {
    if (!write_all(alone->stdin_pipe().get(), "\n")) return -1.0;
    std::string line;
    char c = 0;
    while (::read(alone->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -1.0 : std::stod(line) * 1000.0;
  };
  std::vector<float> kept;
  std::vector<double> round_trip_ms, stand_in_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto done = (*backend)->generate_into("Hello [seconds=60]", 0, 1.0f, kept);
    round_trip_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    if (!done) return state.SkipWithError(done.error().render().c_str());
    const double own = alone_once();
    if (own < 0) return state.SkipWithError("the stand-in alone did not answer");
    stand_in_ms.push_back(own);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["round_trip_ms"] = median(round_trip_ms);
  state.counters["stand_in_ms"] = median(stand_in_ms);
  state.counters["added_ms"] = median(round_trip_ms) - median(stand_in_ms);
  alone->kill_and_reap();
}
BENCHMARK(BM_RoundTripOverStandIn60s)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
