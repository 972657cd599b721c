#pragma once
// What the OpenVINO tests share: where the stand-in library lives, graph files in its format for
// a Supertonic model directory, and its call log.
#include <string>
#include <vector>

namespace kestrune::testing {

// build/tests/fakes/openvino, and a variant directory below it.
std::string openvino_fake_dir();
std::string openvino_variant_dir(const std::string& variant);

// The four graph files of the stand-in for the tiny model (8 samples per latent frame), each with
// `extra` directive lines appended (one string per graph, in graph order, may be empty).
struct OpenvinoGraphs {
  std::string duration_predictor;
  std::string text_encoder;
  std::string vector_estimator;
  std::string vocoder;
};
OpenvinoGraphs openvino_graphs(const std::string& common_extra = "");

// Writes them as <dir>/onnx/<graph>.onnx.
void write_openvino_graphs(const std::string& model_dir, const OpenvinoGraphs& graphs);

// The stand-in's log, line by line (empty when it was never written).
std::vector<std::string> openvino_log(const std::string& path);
// The lines that start with `entry`.
std::vector<std::string> openvino_log_calls(const std::string& path, const std::string& entry);

}  // namespace kestrune::testing
