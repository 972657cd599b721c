/*
 * Runs the benchmark command. run_benchmark loads the configuration, checks the text, loads one
 * engine and resolves the voice. benchmark_with_engine runs the warm-ups and then
 * benchmark_syntheses, which times each measured synthesis into a numbered WAV file.
 * benchmark_report turns those records, a nearest-rank summary from benchmark_summary and
 * percentile, and the backend's placement details into one JSON document, which is printed. Any
 * failed synthesis or non-UTF-8 path stops the run before anything is printed.
 */
#include "cli/commands/benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "cli/commands/common.hpp"
#include "engine/backend_kind.hpp"
#include "request_service/request_handling.hpp"

namespace kestrune::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Splits the duration into whole seconds and a nanosecond remainder, so a long duration keeps its
// fraction exact; for example, 2'500'000'000 ns becomes 2 + 0.5 = 2.5.
double seconds_of(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// The key under which doubles sort in IEEE 754 total order as signed integers.
std::int64_t total_order_key(double x) {
  // For a negative double, bits >> 63 is all ones. As an unsigned value shifted right once, it
  // becomes 0x7FFF…F, and the XOR flips every bit except the sign, so more negative values get
  // smaller keys. Positive values XOR with zero and keep their bits. -0.0 maps to -1, just below
  // +0.0 at 0.
  auto bits = std::bit_cast<std::int64_t>(x);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// Paths go into JSON text, so one that is not valid UTF-8 fails the report instead of being
// written lossily.
Result<json::Value> utf8_path(const std::string& path) {
  if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  return json::Value(path);
}

// An absent percentile becomes JSON null; percentile returns none only for an empty list.
json::Value optional_number(const std::optional<double>& v) {
  return v ? json::Value(*v) : json::Value();
}

// The backend's reported kind decides the text first. Any other kind, including one with no
// traits, falls back to the effective runtime: Default gives the CPU line and every other runtime
// gives the last line.
std::string_view placement_evidence(std::string_view kind, backend::Runtime effective) {
  const engine::BackendTraits* traits = engine::reported_traits(kind);
  if (traits != nullptr && traits->kind == engine::BackendKind::Supertonic)
    return "OpenVINO EXECUTION_DEVICES matched the requested device for every compiled graph";
  if (traits != nullptr && traits->kind == engine::BackendKind::KokoroGenai)
    return "OpenVINO GenAI initialized the Kokoro pipeline on the explicitly requested device";
  if (effective == backend::Runtime::Default)
    return "audio.cpp CPU backend initialized in a supervised worker";
  return "audio.cpp accepted the requested backend while creating the model session";
}

}  // namespace

std::string numbered_wav(const std::filesystem::path& dir, std::string_view prefix,
                         std::uint32_t n) {
  // "{:04}" pads but never truncates: n = 7 gives "iteration-0007.wav", and n = 12345 gives
  // "iteration-12345.wav".
  return (dir / fmt::format("{}-{:04}.wav", prefix, n)).string();
}

std::optional<double> percentile(std::span<const double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  // Comparing total-order keys gives NaNs and signed zeros a fixed place. A plain < comparison on
  // doubles is not a strict weak ordering once NaN is present.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  // The nearest rank is ceil(p·n), counted from 1. For n = 5, p = 0.5 gives ceil(2.5) = 3, which
  // is index 2 (the median). p = 0.95 gives ceil(4.75) = 5, which is index 4 (the largest).
  const double rank_f = std::ceil(p * static_cast<double>(sorted.size()));
  std::uint64_t rank = 0;
  // A rank of 2^64 or more cannot convert to uint64, so it saturates. A zero, negative or NaN rank
  // stays 0 and is raised to 1 below, giving the smallest value. p above 1 is clamped to the last
  // element.
  if (rank_f >= 18446744073709551616.0)
    rank = std::numeric_limits<std::uint64_t>::max();
  else if (rank_f > 0)  // false for NaN
    rank = static_cast<std::uint64_t>(rank_f);
  const std::uint64_t index =
      std::min<std::uint64_t>(std::max<std::uint64_t>(rank, 1) - 1, sorted.size() - 1);
  return sorted[index];
}

Result<std::vector<BenchmarkIteration>> benchmark_syntheses(const engine::Engine& engine,
                                                            std::string_view text,
                                                            std::int32_t voice,
                                                            const std::filesystem::path& out_dir,
                                                            std::uint32_t count) {
  std::vector<BenchmarkIteration> out;
  // The n != 0 test and the break at the uint32 maximum stop ++n from wrapping to 0 and looping
  // forever. A count of 0 returns an empty list.
  for (std::uint32_t n = 1; n <= count && n != 0; ++n) {
    const std::string path = numbered_wav(out_dir, "iteration", n);
    const auto start = Clock::now();
    const engine::Synthesis result = TRY(engine.synthesize(text, voice, path, 1.0f),
                                         "benchmark synthesis " + text::lossy_utf8(path));
    // Wall time covers the whole synthesize call, clamped so it is never negative. Synthesis time
    // comes separately from the engine's own elapsed value.
    const auto wall = std::max(Clock::now() - start, Clock::duration::zero());
    // sample_rate is a signed int, so zero and negative rates are rejected before the division
    // below.
    if (result.sample_rate < 1) return fail("synthesis sample rate must be positive");
    // 128-bit arithmetic keeps samples × 1e9 from overflowing for any uint64 sample count. For
    // example, 24000 samples at 24000 Hz gives 1e9 ns, which is 1 s. Rejecting zero also protects
    // the real-time factor's division.
    const auto nanos = static_cast<unsigned __int128>(result.samples) * 1'000'000'000u /
                       static_cast<unsigned __int128>(result.sample_rate);
    if (nanos == 0) return fail("synthesis produced zero-duration audio");
    const double audio_seconds = static_cast<double>(nanos / 1'000'000'000u) +
                                 static_cast<double>(nanos % 1'000'000'000u) / 1e9;
    const double synthesis_seconds = seconds_of(result.elapsed);
    BenchmarkIteration it;
    it.iteration = n;
    it.output = result.output;
    it.elapsed_milliseconds =
        seconds_of(std::chrono::duration_cast<std::chrono::nanoseconds>(wall)) * 1000.0;
    it.synthesis_milliseconds = synthesis_seconds * 1000.0;
    it.sample_rate = result.sample_rate;
    it.samples = result.samples;
    it.audio_duration_milliseconds = audio_seconds * 1000.0;
    // Below 1 means faster than real time; for example, 0.5 s spent producing 2 s of audio gives
    // 0.25.
    it.real_time_factor = synthesis_seconds / audio_seconds;
    out.push_back(std::move(it));
    if (n == std::numeric_limits<std::uint32_t>::max()) break;
  }
  return out;
}

Result<std::vector<BenchmarkIteration>> benchmark_with_engine(const engine::Engine& engine,
                                                              const BenchmarkArgs& args,
                                                              std::int32_t voice) {
  // The warm-ups use the same wrap guard. Their files are written with the "warmup" prefix and
  // their results are dropped; only a failure stops the run.
  for (std::uint32_t n = 1; n <= args.warmup && n != 0; ++n) {
    const std::string path = numbered_wav(args.out_dir, "warmup", n);
    TRY(engine.synthesize(args.text, voice, path, 1.0f),
        "warm up synthesis " + text::lossy_utf8(path));
    if (n == std::numeric_limits<std::uint32_t>::max()) break;
  }
  return benchmark_syntheses(engine, args.text, voice, args.out_dir, args.iterations);
}

BenchmarkSummary benchmark_summary(std::span<const BenchmarkIteration> iterations) {
  std::vector<double> elapsed, synthesis, rtf;
  for (const BenchmarkIteration& it : iterations) {
    elapsed.push_back(it.elapsed_milliseconds);
    synthesis.push_back(it.synthesis_milliseconds);
    rtf.push_back(it.real_time_factor);
  }
  BenchmarkSummary s;
  s.samples = iterations.size();
  s.p50_elapsed_milliseconds = percentile(elapsed, 0.5);
  s.p95_elapsed_milliseconds = percentile(elapsed, 0.95);
  s.p50_synthesis_milliseconds = percentile(synthesis, 0.5);
  s.p95_synthesis_milliseconds = percentile(synthesis, 0.95);
  s.p50_real_time_factor = percentile(rtf, 0.5);
  s.p95_real_time_factor = percentile(rtf, 0.95);
  return s;
}

Result<json::Value> benchmark_report(const BenchmarkArgs& args, const config::Config& config,
                                     const engine::Engine& engine, std::int32_t voice,
                                     std::span<const BenchmarkIteration> iterations) {
  json::Value records = json::Value::array();
  for (const BenchmarkIteration& it : iterations) {
    json::Value output = TRY(utf8_path(it.output));
    records.push_back(json::Value::object({
        {"iteration", it.iteration},
        {"output", std::move(output)},
        {"elapsed_milliseconds", it.elapsed_milliseconds},
        {"synthesis_milliseconds", it.synthesis_milliseconds},
        {"sample_rate", it.sample_rate},
        {"samples", it.samples},
        {"audio_duration_milliseconds", it.audio_duration_milliseconds},
        {"real_time_factor", it.real_time_factor},
    }));
  }
  const BenchmarkSummary s = benchmark_summary(iterations);
  json::Value summary = json::Value::object({
      {"samples", s.samples},
      {"p50_elapsed_milliseconds", optional_number(s.p50_elapsed_milliseconds)},
      {"p95_elapsed_milliseconds", optional_number(s.p95_elapsed_milliseconds)},
      {"p50_synthesis_milliseconds", optional_number(s.p50_synthesis_milliseconds)},
      {"p95_synthesis_milliseconds", optional_number(s.p95_synthesis_milliseconds)},
      {"p50_real_time_factor", optional_number(s.p50_real_time_factor)},
      {"p95_real_time_factor", optional_number(s.p95_real_time_factor)},
  });
  // The device is reported in canonical form when it has one, and otherwise as the raw configured
  // string.
  const std::string requested_device =
      config.backend.canonical_device().value_or(config.backend.device);
  json::Value backend_entry = json::Value::object({
      {"kind", engine.kind},
      {"model", engine.model},
      {"requested_runtime", backend::name(config.backend.runtime)},
      {"requested_device", requested_device},
      {"effective_runtime", backend::name(engine.effective_runtime)},
      {"fallback_used", engine.fallback_used},
      // Each backend proves its own placement before it loads; none reaches this report unproven.
      {"placement_verified", true},
      {"placement_evidence", placement_evidence(engine.kind, engine.effective_runtime)},
  });
  json::Value out_dir = TRY(utf8_path(args.out_dir.string()));
  // The model load time is truncated to whole milliseconds and kept apart from the per-iteration
  // times, since the engine is loaded once.
  const auto load_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(engine.load_time).count());
  json::Value report = json::Value::object({
      {"schema_version", 1},
      {"benchmark", "kestrune-file-synthesis"},
      {"text", args.text},
      {"voice", voice},
      {"out_dir", std::move(out_dir)},
      {"model_load_milliseconds", load_ms},
      {"warmup_iterations", args.warmup},
      {"measured_iterations", args.iterations},
      {"backend", std::move(backend_entry)},
      {"iterations", std::move(records)},
      {"summary", std::move(summary)},
  });
  report.sort_keys();
  return report;
}

Result<void> run_benchmark(const BenchmarkArgs& args, const paths::AppPaths& paths,
                           const engine::BackendFactory& build) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  // These checks run before the engine loads, so empty text, or text longer than
  // daemon.max_text_bytes in bytes, fails without paying for the model load.
  if (!text::has_non_white_space(args.text)) return fail("text must not be empty");
  if (args.text.size() > config.daemon.max_text_bytes)
    return fail("text exceeds " + std::to_string(config.daemon.max_text_bytes) + " bytes");
  const engine::Engine engine = TRY(engine::Engine::load(config, paths, build));
  const std::int32_t voice = TRY(request_service::resolve_voice(config, args.voice));
  const std::vector<BenchmarkIteration> iterations =
      TRY(benchmark_with_engine(engine, args, voice));
  const json::Value report = TRY(benchmark_report(args, config, engine, voice, iterations));
  return print_pretty(report);
}

}  // namespace kestrune::cli
