/*
 * Gives each Supertonic test its own copy of the tiny model, plus a pipeline fake that records
 * every graph call and answers with tensors computed from its inputs. TinyModel copies the fixture
 * tree into a temporary directory and points the config at the copied files. write and remove
 * change that copy before load or frontend reads it. FakePipeline::run records each call first,
 * then either fails on request or builds the graph's output and keeps it on the record for later
 * comparison.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace kestrune::testing::supertonic {

namespace fs = std::filesystem;
namespace st = kestrune::supertonic;

// root_ is built from dir_, which works because dir_ is declared first and so is constructed
// first. File paths are relative to the model directory. steps = 3 means three vector-estimator
// calls per chunk.
TinyModel::TinyModel() : root_(dir_ / "model") {
  fs::copy(source_dir() + "/tests/fixtures/supertonic/tiny", root_, fs::copy_options::recursive);
  config.model.directory = root_;
  config.model.supertonic.tts_json = "onnx/tts.json";
  config.model.supertonic.unicode_indexer = "onnx/unicode_indexer.json";
  config.model.supertonic.voice_style = "voice_styles";
  config.model.supertonic.duration_predictor = "onnx/duration_predictor.onnx";
  config.model.supertonic.text_encoder = "onnx/text_encoder.onnx";
  config.model.supertonic.vector_estimator = "onnx/vector_estimator.onnx";
  config.model.supertonic.vocoder = "onnx/vocoder.onnx";
  config.model.steps = 3;
  paths = private_paths(dir_.path(), "config.toml");
}

void TinyModel::write(const std::string& rel, const std::string& contents) const {
  write_file(path(rel), contents);
}

// remove_all also deletes directories, and a missing path simply removes nothing.
void TinyModel::remove(const std::string& rel) const { fs::remove_all(path(rel)); }

kestrune::Result<st::LoadedFrontend> TinyModel::load() const {
  return st::SupertonicFrontend::load(config, paths);
}

// Throws rather than returning the error, so a test that needs a working frontend stops with the
// rendered load error.
st::SupertonicFrontend TinyModel::frontend() const {
  auto loaded = load();
  if (!loaded) throw std::runtime_error("tiny model: " + loaded.error().render());
  return std::move(loaded->frontend);
}

// Linear search: the first input with that name is returned, and a missing name throws.
const NamedTensor& RecordedCall::input(const std::string& name) const {
  for (const NamedTensor& t : inputs)
    if (t.name() == name) return t;
  throw std::runtime_error("no input " + name);
}

// std::get throws bad_variant_access when the tensor holds the other element type.
const std::vector<float>& f32_data(const NamedTensor& t) {
  return std::get<std::vector<float>>(t.data());
}
const std::vector<std::int64_t>& i64_data(const NamedTensor& t) {
  return std::get<std::vector<std::int64_t>>(t.data());
}

// The returned pointers point into calls, so they go stale when calls grows or is cleared.
std::vector<const RecordedCall*> FakePipeline::calls_of(Graph graph) const {
  std::vector<const RecordedCall*> out;
  for (const RecordedCall& c : calls)
    if (c.graph == graph) out.push_back(&c);
  return out;
}

kestrune::Result<NamedTensor> FakePipeline::run(Graph graph, std::vector<NamedTensor> inputs,
                                                std::string_view output) {
  // The call is recorded before the failure check, so a failing graph still appears in calls, with
  // no result. The inputs are copied into the record. The reference stays valid because nothing is
  // appended before returning.
  calls.push_back(RecordedCall{graph, std::string(output), inputs, std::nullopt});
  RecordedCall& call = calls.back();
  if (fail_on == graph)
    return kestrune::fail("fake failure in " + std::string(st::graph_name(graph)));
  auto answer = [&]() -> kestrune::Result<NamedTensor> {
    switch (graph) {
      case Graph::DurationPredictor: {
        // The counter keeps rising while the index stops at the last entry, so {1, 30} answers 1,
        // then 30, then 30 again.
        float seconds = durations[std::min(duration_calls_++, durations.size() - 1)];
        if (two_durations) return NamedTensor::f32("duration", std::array{2L}, {seconds, seconds});
        return NamedTensor::f32("duration", std::array{1L}, {seconds});
      }
      case Graph::TextEncoder: {
        const std::int64_t tokens = call.input("text_ids").shape()[1];
        std::vector<float> emb(static_cast<std::size_t>(4 * tokens));
        // The values run 0.5, 1.5, 2.5, and so on, so each embedding position is distinct and can
        // be traced into later calls.
        for (std::size_t i = 0; i < emb.size(); ++i) emb[i] = 0.5f + static_cast<float>(i);
        return NamedTensor::f32("text_emb", std::array{1L, 4L, tokens}, std::move(emb));
      }
      case Graph::VectorEstimator: {
        const NamedTensor& noisy = call.input("noisy_latent");
        std::vector<float> next = f32_data(noisy);
        for (float& x : next) x += 1.0f;
        std::vector<std::int64_t> shape = estimator_shape.value_or(noisy.shape());
        // Resizing keeps the data length equal to the forced shape: {1, 6, 999} cuts 6000 values
        // to 5994.
        if (estimator_shape) next.resize(static_cast<std::size_t>(shape[0] * shape[1] * shape[2]));
        return NamedTensor::create("denoised_latent", shape, std::move(next));
      }
      case Graph::Vocoder: {
        const std::int64_t samples = call.input("latent").shape()[2] * 8;
        std::vector<float> wav(static_cast<std::size_t>(samples), 0.25f);
        // One NaN in the middle of the output, for the finite-audio check to catch.
        if (vocoder_nan) wav[wav.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        return NamedTensor::f32("wav_tts", std::array{1L, samples}, std::move(wav));
      }
    }
    return kestrune::fail("unknown graph");
  };
  auto result = answer();
  // A result is stored only on success, so tests can compare an output with the next call's input.
  if (result) call.result = *result;
  return result;
}

}  // namespace kestrune::testing::supertonic
