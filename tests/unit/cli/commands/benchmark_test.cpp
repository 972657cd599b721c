/*
 * Tests the benchmark helpers: nearest-rank percentiles, numbered output file names, running
 * warm-up and measured syntheses through an engine, summarising timings, and building the JSON
 * report. ToneBackend fakes synthesis with a constant buffer and counts its calls, so a test can
 * make one chosen call fail. engine_with wraps that backend in an Engine with a fixed model name
 * and load time. Warm-up calls come before measured calls, so a failure index counts across both
 * phases.
 */
#include "cli/commands/benchmark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "support/harness.hpp"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty expected value means percentile must return no value, which happens for empty input.
struct PercentileCase {
  std::string name;
  std::vector<double> values;
  double p;
  std::optional<double> expected;
};

class Percentile : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(Percentile, NearestRankInTotalOrder) {
  const auto got = percentile(GetParam().values, GetParam().p);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (!got) return;
  const double want = *GetParam().expected;
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(*got));
    // signbit separates -0.0 from 0.0 and -NaN from NaN, which plain equality cannot do.
    EXPECT_EQ(std::signbit(*got), std::signbit(want));
  } else {
    EXPECT_EQ(*got, want);
    EXPECT_EQ(std::signbit(*got), std::signbit(want));
  }
}

// Returns n down to 1 in descending order, so percentile must sort its input. For twenty values at
// 0.95, rank 19 gives 19.
std::vector<double> one_to(int n) {
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Percentile,
    ::testing::Values(PercentileCase{"Empty", {}, 0.5, std::nullopt},
                      PercentileCase{"FiveMedian", {30, 10, 50, 20, 40}, 0.5, 30},
                      PercentileCase{"FiveHigh", {30, 10, 50, 20, 40}, 0.95, 50},
                      PercentileCase{"FourMedianIsSecondSmallest", {4, 1, 3, 2}, 0.5, 2},
                      PercentileCase{"FourHighIsLargest", {4, 1, 3, 2}, 0.95, 4},
                      PercentileCase{"TwentyHighIsNineteenth", one_to(20), 0.95, 19},
                      PercentileCase{"OneValueMedian", {7.5}, 0.5, 7.5},
                      PercentileCase{"OneValueHigh", {7.5}, 0.95, 7.5},
                      PercentileCase{"NegativeZeroBeforeZero", {0.0, -0.0}, 0.5, -0.0},
                      PercentileCase{"ZeroAfterNegativeZero", {0.0, -0.0}, 1.0, 0.0},
                      PercentileCase{"NaNSortsLast", {kNaN, 1, 2}, 0.95, kNaN},
                      PercentileCase{"NaNNotMedian", {kNaN, 1, 2}, 0.5, 2},
                      PercentileCase{"NegativeNaNFirst", {1, -kNaN, 2}, 0.0, -kNaN},
                      PercentileCase{"InfinityBeforeNaN", {kNaN, kInf}, 0.5, kInf},
                      PercentileCase{"RankZeroTakesFirst", {3, 1, 2}, 0.0, 1},
                      PercentileCase{"NegativeRankSaturates", {3, 1, 2}, -4, 1},
                      PercentileCase{"NaNFractionSaturates", {3, 1, 2}, kNaN, 1},
                      PercentileCase{"HugeRankTakesLast", {3, 1, 2}, 1e300, 3}),
    [](const auto& info) { return info.param.name; });

// Numbers are zero-padded to at least four digits. 10000 keeps all five digits, and a relative
// directory stays relative.
TEST(NumberedWav, WidensToFourDigitsWithoutCutting) {
  EXPECT_EQ(numbered_wav("/o", "iteration", 1), "/o/iteration-0001.wav");
  EXPECT_EQ(numbered_wav("/o", "warmup", 12), "/o/warmup-0012.wav");
  EXPECT_EQ(numbered_wav("/o", "iteration", 10000), "/o/iteration-10000.wav");
  EXPECT_EQ(numbered_wav("rel", "iteration", 3), "rel/iteration-0003.wav");
}

// Each generate returns count samples of 0.25. calls is mutable because generate is const. Since
// ++calls is at least 1, a fail_at of 0 never fails.
struct ToneBackend : engine::TtsBackend {
  std::int32_t rate = 24000;
  std::size_t count = 12000;
  mutable int calls = 0;
  int fail_at = 0;
  std::string_view kind() const override { return "audiocpp"; }
  std::int32_t sample_rate() const override { return rate; }
  std::int32_t num_voices() const override { return 10; }
  Result<std::vector<float>> generate(std::string_view, std::int32_t, float) const override {
    if (++calls == fail_at) return fail("backend broke");
    return std::vector<float>(count, 0.25f);
  }
};

engine::Engine engine_with(std::unique_ptr<ToneBackend> backend) {
  engine::Engine e;
  e.model = "tone";
  e.sample_rate = backend->rate;
  e.kind = backend->kind();
  e.backend = std::move(backend);
  // Just under two seconds. The report shows 1999, so load time is truncated to whole
  // milliseconds, not rounded.
  e.load_time = std::chrono::nanoseconds(1'999'999'999);
  return e;
}

TEST(BenchmarkWithEngine, WarmsUpThenMeasuresNumberedFiles) {
  TempDir dir;
  const engine::Engine e = engine_with(std::make_unique<ToneBackend>());
  // Two warm-ups and three measured iterations. Warm-ups write warmup-NNNN files, and only
  // measured runs are returned.
  BenchmarkArgs args{"hello", dir / "out", 2, 3, std::nullopt};
  const auto its = benchmark_with_engine(e, args, 4).value();
  ASSERT_EQ(its.size(), 3u);
  EXPECT_TRUE(testing::exists(dir / "out/warmup-0001.wav"));
  EXPECT_TRUE(testing::exists(dir / "out/warmup-0002.wav"));
  EXPECT_FALSE(testing::exists(dir / "out/warmup-0003.wav"));
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const BenchmarkIteration& it = its[n - 1];
    EXPECT_EQ(it.iteration, n);
    EXPECT_EQ(it.output, numbered_wav(dir / "out", "iteration", n));
    EXPECT_TRUE(testing::exists(it.output));
    EXPECT_EQ(it.samples, 12000u);
    EXPECT_EQ(it.sample_rate, 24000);
    // 12000 samples at 24000 Hz is 500 ms of audio. The real-time factor is synthesis time divided
    // by that audio time.
    EXPECT_DOUBLE_EQ(it.audio_duration_milliseconds, 500.0);
    EXPECT_DOUBLE_EQ(it.real_time_factor, it.synthesis_milliseconds / 500.0);
    EXPECT_GE(it.elapsed_milliseconds, 0.0);
  }
}

TEST(BenchmarkWithEngine, NoWarmUpWritesNoWarmUpFile) {
  TempDir dir;
  const engine::Engine e = engine_with(std::make_unique<ToneBackend>());
  BenchmarkArgs args{"hello", dir / "out", 0, 1, std::nullopt};
  ASSERT_EQ(benchmark_with_engine(e, args, 0).value().size(), 1u);
  EXPECT_FALSE(testing::exists(dir / "out/warmup-0001.wav"));
}

TEST(BenchmarkWithEngine, FailuresNameTheirFile) {
  TempDir dir;
  auto backend = std::make_unique<ToneBackend>();
  // fail_at 1 breaks the first call, which is the single warm-up. fail_at 3 gets past the warm-up
  // and iteration 1, then breaks iteration 2. Each error names its phase and the file it was
  // writing.
  backend->fail_at = 1;
  const engine::Engine warm = engine_with(std::move(backend));
  BenchmarkArgs args{"hello", dir.path(), 1, 2, std::nullopt};
  EXPECT_EQ(benchmark_with_engine(warm, args, 0).error().render(),
            "warm up synthesis " + (dir / "warmup-0001.wav") + ": backend broke");

  backend = std::make_unique<ToneBackend>();
  backend->fail_at = 3;
  const engine::Engine measured = engine_with(std::move(backend));
  EXPECT_EQ(benchmark_with_engine(measured, args, 0).error().render(),
            "benchmark synthesis " + (dir / "iteration-0002.wav") + ": backend broke");
}

// Fills only the three timing fields that benchmark_summary reads.
BenchmarkIteration measured(double elapsed, double synthesis, double rtf) {
  BenchmarkIteration it;
  it.elapsed_milliseconds = elapsed;
  it.synthesis_milliseconds = synthesis;
  it.real_time_factor = rtf;
  return it;
}

TEST(BenchmarkSummary, PercentilesOfEachList) {
  const std::vector<BenchmarkIteration> its = {measured(40, 4, 0.4), measured(10, 1, 0.1),
                                               measured(30, 3, 0.3), measured(20, 2, 0.2)};
  const BenchmarkSummary s = benchmark_summary(its);
  EXPECT_EQ(s.samples, 4u);
  // Four values sort to 10, 20, 30, 40. p50 takes rank 2 (20) and p95 takes rank 4 (40),
  // independently for each list.
  EXPECT_EQ(s.p50_elapsed_milliseconds, 20);
  EXPECT_EQ(s.p95_elapsed_milliseconds, 40);
  EXPECT_EQ(s.p50_synthesis_milliseconds, 2);
  EXPECT_EQ(s.p95_synthesis_milliseconds, 4);
  EXPECT_EQ(s.p50_real_time_factor, 0.2);
  EXPECT_EQ(s.p95_real_time_factor, 0.4);
  const BenchmarkSummary none = benchmark_summary({});
  EXPECT_EQ(none.samples, 0u);
  // An empty list gives zero samples and empty percentile values.
  EXPECT_FALSE(none.p50_elapsed_milliseconds);
}

struct Evidence {
  std::string kind;
  backend::Runtime effective;
  std::string sentence;
};

class PlacementEvidence : public ::testing::TestWithParam<Evidence> {};

// The evidence sentence depends on the backend kind, and for audiocpp also on the effective
// runtime: Default gives the CPU sentence, Cuda gives the session sentence. Every row must report
// placement as verified.
TEST_P(PlacementEvidence, OneSentencePerKind) {
  engine::Engine e = engine_with(std::make_unique<ToneBackend>());
  e.kind = GetParam().kind;
  e.effective_runtime = GetParam().effective;
  config::Config c;
  const BenchmarkArgs args{" text ", "/out", 1, 5, std::nullopt};
  const json::Value report = benchmark_report(args, c, e, 3, {}).value();
  const json::Value& b = *report.find("backend");
  EXPECT_EQ(b.find("placement_evidence")->as_string(), GetParam().sentence);
  EXPECT_EQ(*b.find("placement_verified"), json::Value(true));
  EXPECT_EQ(b.find("kind")->as_string(), GetParam().kind);
  EXPECT_EQ(b.find("effective_runtime")->as_string(), backend::name(GetParam().effective));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlacementEvidence,
    ::testing::Values(
        Evidence{
            "openvino", backend::Runtime::Openvino,
            "OpenVINO EXECUTION_DEVICES matched the requested device for every compiled graph"},
        Evidence{"kokoro-genai", backend::Runtime::Openvino,
                 "OpenVINO GenAI initialized the Kokoro pipeline on the explicitly requested "
                 "device"},
        Evidence{"audiocpp", backend::Runtime::Default,
                 "audio.cpp CPU backend initialized in a supervised worker"},
        Evidence{"audiocpp", backend::Runtime::Cuda,
                 "audio.cpp accepted the requested backend while creating the model session"}));

TEST(BenchmarkReport, MembersAndLoadTimeInWholeMilliseconds) {
  const engine::Engine e = engine_with(std::make_unique<ToneBackend>());
  config::Config c;
  c.backend.runtime = backend::Runtime::Cuda;
  c.backend.device = " GPU ";
  const BenchmarkArgs args{" text ", "/out", 0, 2, std::nullopt};
  const std::vector<BenchmarkIteration> its = {measured(1, 2, 3), measured(4, 5, 6)};
  const json::Value report = benchmark_report(args, c, e, 3, its).value();
  std::vector<std::string> names;
  for (const json::Member& m : report.members()) names.push_back(m.key);
  // Report members come out in sorted key order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"backend", "benchmark", "iterations", "measured_iterations",
                                      "model_load_milliseconds", "out_dir", "schema_version",
                                      "summary", "text", "voice", "warmup_iterations"}));
  EXPECT_EQ(report.find("model_load_milliseconds")->as_u64(), 1999u);
  // The text stays untrimmed, while the requested device " GPU " is trimmed and lowercased to
  // "gpu". The iterations array has one entry per measured iteration passed in.
  EXPECT_EQ(report.find("text")->as_string(), " text ");
  EXPECT_EQ(report.find("voice")->as_i64(), 3);
  EXPECT_EQ(report.find("backend")->find("requested_device")->as_string(), "gpu");
  EXPECT_EQ(report.find("backend")->find("requested_runtime")->as_string(), "cuda");
  EXPECT_EQ(report.find("iterations")->items().size(), 2u);
}

TEST(BenchmarkReport, PathThatIsNotUtf8Fails) {
  const engine::Engine e = engine_with(std::make_unique<ToneBackend>());
  // A \xff byte in out_dir makes the report fail when it converts the path to JSON text.
  const BenchmarkArgs args{"t", "/out\xff", 0, 1, std::nullopt};
  EXPECT_EQ(benchmark_report(args, config::Config{}, e, 0, {}).error().render(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrune::cli
