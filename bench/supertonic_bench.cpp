// The Supertonic front end's own cost, apart from the graphs: cutting and normalising a long text,
// and one chunk of the generation loop against a runner that answers at once.
// Aims: the 64 KiB text in under 20 ms; one chunk of 300 characters (144 channels, latent 1000,
// 8 steps) in under 10 ms.
#include <benchmark/benchmark.h>

#include <numeric>
#include <string>

#include "backends/supertonic/chunking.hpp"
#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/text.hpp"
#include "supertonic_frontend.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::supertonic;

std::string long_text(std::size_t bytes) {
  const std::string paragraph =
      "Dr. Smith met the team at 9.30 \u2014 e.g., the \u201Cnew\u201D one \u2026 and said: "
      "the r\u00E9sum\u00E9 is ready! Is it (really) ready?  Yes, it is; see https://example.org/x "
      "#42 @home \U0001F600. A longer sentence follows here, with enough words to need packing "
      "into chunks of the limit, and it goes on a little while longer than the others do.\n\n";
  std::string text;
  while (text.size() + paragraph.size() <= bytes) text += paragraph;
  text.append(bytes - text.size(), 'x');
  return text;
}

void BM_ChunkAndNormalise64KiB(benchmark::State& state) {
  const std::string text = long_text(65536);
  std::vector<std::int32_t> indexer(65536);
  std::iota(indexer.begin(), indexer.end(), 0);
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const std::string& chunk : chunk_text(text, "en", false))
      tokens += process_text(chunk, "en", indexer).ids.size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkAndNormalise64KiB)->Unit(benchmark::kMillisecond);

// Answers each graph with outputs of the right shape; the estimator hands its latent back.
class InstantPipeline : public ModelPipeline {
 public:
  InstantPipeline(float seconds, std::int64_t samples) : seconds_(seconds), wav_(samples, 0.1f) {}

  Result<NamedTensor> run(Graph graph, std::vector<NamedTensor> inputs, std::string_view) override {
    switch (graph) {
      case Graph::DurationPredictor:
        return NamedTensor::f32("duration", std::array{1L}, {seconds_});
      case Graph::TextEncoder: {
        const std::int64_t tokens = inputs[0].shape()[1];
        return NamedTensor::f32("text_emb", std::array{1L, 256L, tokens},
                                std::vector<float>(static_cast<std::size_t>(256 * tokens), 0.5f));
      }
      case Graph::VectorEstimator:
        return std::move(inputs[0]);
      case Graph::Vocoder:
        return NamedTensor::f32("wav_tts", std::array{1L, static_cast<std::int64_t>(wav_.size())},
                                wav_);
    }
    return fail("unknown graph");
  }

 private:
  float seconds_;
  std::vector<float> wav_;
};

void BM_GenerationLoopOneChunk(benchmark::State& state) {
  const SupertonicFrontend frontend = bench_frontend();
  // 1000 latent frames: 3 072 000 samples at 44.1 kHz.
  const float seconds = 3'071'000.0f / 44100.0f;
  InstantPipeline pipeline(seconds, 1000 * 3072);
  std::string text;
  while (text.size() < 300) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(299);
  text += ".";
  for (auto _ : state) {
    auto samples = frontend.generate_with_shapes(pipeline, text, 4, 1.0f, false);
    if (!samples) return state.SkipWithError(samples.error().render().c_str());
    benchmark::DoNotOptimize(samples->data());
  }
}
BENCHMARK(BM_GenerationLoopOneChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
