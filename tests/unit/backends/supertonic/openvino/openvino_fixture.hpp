/*
 * Every test gets its own temporary directory, which holds the graph files and the log the fake
 * OpenVINO library writes. SetUp clears the fake's three environment variables, points
 * OPENVINO_FAKE_LOG at that directory's log and writes the default graphs. TearDown clears the
 * variables again, so a device list or directive set by one test never reaches the next. Tests
 * that need other graphs or settings change them after SetUp and before create(). They then read
 * back what the pipeline asked of the runtime through calls(), which returns the logged lines of
 * one entry point.
 */
#pragma once
// The OpenVINO unit tests' fixture: the stand-in library with a log in a private directory, the
// environment it reads cleared before and after every test, and small inputs for one graph.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "backends/supertonic/openvino_pipeline.hpp"
#include "support/harness.hpp"
#include "support/openvino_support.hpp"

namespace kestrune::testing {

namespace st = kestrune::supertonic;

class OpenvinoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clearing has to come before the next line, because it unsets the log variable as well.
    clear_env();
    ::setenv("OPENVINO_FAKE_LOG", log_path().c_str(), 1);
    // Tests that need altered graph files rewrite them after this, before they create the pipeline
    // that compiles them.
    write_openvino_graphs(dir_.path(), openvino_graphs());
  }
  void TearDown() override { clear_env(); }
  static void clear_env() {
    for (const char* name :
         {"OPENVINO_FAKE_LOG", "OPENVINO_FAKE_DEVICES", "OPENVINO_FAKE_DIRECTIVES"})
      ::unsetenv(name);
  }
  static void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
  }

  // Each path helper joins onto dir_, so no two tests share a log, a cache or a graph file.
  std::string log_path() const { return dir_ / "openvino.log"; }
  std::string cache_dir() const { return dir_ / "cache"; }
  std::string graph_path(const std::string& name) const {
    return dir_ / ("onnx/" + name + ".onnx");
  }

  runtime::OpenvinoRuntimePaths runtime_paths(
      const std::string& lib_dir = openvino_fake_dir()) const {
    return {lib_dir + "/libopenvino_c.so", lib_dir + "/plugins.xml"};
  }
  st::GraphPaths graphs() const {
    return {{st::Graph::DurationPredictor, graph_path("duration_predictor")},
            {st::Graph::TextEncoder, graph_path("text_encoder")},
            {st::Graph::VectorEstimator, graph_path("vector_estimator")},
            {st::Graph::Vocoder, graph_path("vocoder")}};
  }

  // By default there are no user options and two threads. The device goes through exactly as the
  // test writes it, and the property tests show the pipeline upper-casing it.
  Result<std::unique_ptr<st::OpenvinoPipeline>> create(
      const std::string& device, const std::map<std::string, std::string>& options = {},
      std::uint16_t threads = 2) const {
    return st::OpenvinoPipeline::create(runtime_paths(), graphs(), device, cache_dir(), threads,
                                        options);
  }

  // Inputs of the duration predictor with `tokens` tokens, all unmasked.
  static std::vector<st::NamedTensor> duration_inputs(std::int64_t tokens = 3) {
    std::vector<st::NamedTensor> inputs;
    // Only the token count changes shape. The ids are [1,tokens] and the mask is [1,1,tokens],
    // while style_dp stays [1,1,2]. So two calls with the same count ask for the same compiled
    // shape set.
    inputs.push_back(*st::NamedTensor::create(
        "text_ids", {1, tokens}, st::TensorData(std::vector<std::int64_t>(tokens, 7))));
    inputs.push_back(*st::NamedTensor::f32("style_dp", std::array{1L, 1L, 2L}, {0.5f, 0.25f}));
    inputs.push_back(*st::NamedTensor::create("text_mask", {1, 1, tokens},
                                              st::TensorData(std::vector<float>(tokens, 1.0f))));
    return inputs;
  }

  // The lines come back in the order the fake logged them, which is the order the pipeline made
  // the calls.
  std::vector<std::string> calls(const std::string& entry) const {
    return openvino_log_calls(log_path(), entry);
  }

  TempDir dir_;
};

}  // namespace kestrune::testing
