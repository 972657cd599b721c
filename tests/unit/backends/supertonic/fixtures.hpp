#pragma once
// What the Supertonic tests share: a private copy of the tiny model in tests/fixtures (so one test
// can break one file), and a recording pipeline that answers the four graphs like a model would.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/pipeline.hpp"
#include "support/harness.hpp"

namespace kestrune::testing::supertonic {

using kestrune::supertonic::Graph;
using kestrune::supertonic::NamedTensor;

// The tiny model: 8000 Hz, 6 latent channels, 8 samples per latent frame, an identity indexer of
// 128 entries, style blocks [1, 2, 3] and [1, 2, 2] whose values start at 100 × voice (ttl) and
// 100 × voice + 50 (dp).
class TinyModel {
 public:
  TinyModel();
  // The model directory, and a file in it.
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& contents) const;
  void remove(const std::string& rel) const;

  config::Config config;
  paths::AppPaths paths;

  kestrune::Result<kestrune::supertonic::LoadedFrontend> load() const;
  // Loads and fails the test on error.
  kestrune::supertonic::SupertonicFrontend frontend() const;

 private:
  TempDir dir_;
  std::string root_;
};

// One call as the pipeline saw it, with the tensor it gave back.
struct RecordedCall {
  Graph graph;
  std::string output;
  std::vector<NamedTensor> inputs;
  std::optional<NamedTensor> result;

  const NamedTensor& input(const std::string& name) const;
};

// Answers like a model: a duration per chunk, a text embedding of [1, 4, T], an estimator that
// adds 1 to its latent, and a vocoder giving 0.25 for each of the latent's frames × 8 samples.
class FakePipeline : public kestrune::supertonic::ModelPipeline {
 public:
  kestrune::Result<NamedTensor> run(Graph graph, std::vector<NamedTensor> inputs,
                                    std::string_view output) override;

  // Seconds the duration predictor returns, one per chunk (the last one repeats).
  std::vector<float> durations = {1.0f};
  // Faults.
  bool two_durations = false;
  std::optional<std::vector<std::int64_t>> estimator_shape;
  bool vocoder_nan = false;
  std::optional<Graph> fail_on;  // returns "fake failure in <graph>"

  std::vector<RecordedCall> calls;
  std::vector<const RecordedCall*> calls_of(Graph graph) const;

 private:
  std::size_t duration_calls_ = 0;
};

const std::vector<float>& f32_data(const NamedTensor& t);
const std::vector<std::int64_t>& i64_data(const NamedTensor& t);

}  // namespace kestrune::testing::supertonic
