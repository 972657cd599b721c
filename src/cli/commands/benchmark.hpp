#pragma once
// `benchmark`: one engine loaded in this process, the same text synthesised into numbered WAV
// files, and one JSON report with every measured iteration and nearest-rank percentiles.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/command_line.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/engine.hpp"

namespace kestrune::cli {

struct BenchmarkIteration {
  std::uint32_t iteration = 0;
  std::string output;
  double elapsed_milliseconds = 0;
  double synthesis_milliseconds = 0;
  std::int32_t sample_rate = 0;
  std::uint64_t samples = 0;
  double audio_duration_milliseconds = 0;
  double real_time_factor = 0;
};

struct BenchmarkSummary {
  std::uint64_t samples = 0;
  std::optional<double> p50_elapsed_milliseconds;
  std::optional<double> p95_elapsed_milliseconds;
  std::optional<double> p50_synthesis_milliseconds;
  std::optional<double> p95_synthesis_milliseconds;
  std::optional<double> p50_real_time_factor;
  std::optional<double> p95_real_time_factor;
};

// "<prefix>-NNNN.wav" in `dir`: the number zero-filled to at least four digits.
std::string numbered_wav(const std::filesystem::path& dir, std::string_view prefix,
                         std::uint32_t n);

// The warm-ups (files kept, results dropped), then the measured iterations.
Result<std::vector<BenchmarkIteration>> benchmark_with_engine(const engine::Engine& engine,
                                                              const BenchmarkArgs& args,
                                                              std::int32_t voice);
// Iterations 1..=count in order, or the first failure.
Result<std::vector<BenchmarkIteration>> benchmark_syntheses(const engine::Engine& engine,
                                                            std::string_view text,
                                                            std::int32_t voice,
                                                            const std::filesystem::path& out_dir,
                                                            std::uint32_t count);
BenchmarkSummary benchmark_summary(std::span<const BenchmarkIteration> iterations);

// Nearest rank over the values in IEEE 754 total order; none for an empty list.
std::optional<double> percentile(std::span<const double> values, double p);

// The report document. Fails with "path contains invalid UTF-8 characters".
Result<json::Value> benchmark_report(const BenchmarkArgs& args, const config::Config& config,
                                     const engine::Engine& engine, std::int32_t voice,
                                     std::span<const BenchmarkIteration> iterations);

// The whole command after the native-library preparation.
Result<void> run_benchmark(const BenchmarkArgs& args, const paths::AppPaths& paths,
                           const engine::BackendFactory& build);

}  // namespace kestrune::cli
