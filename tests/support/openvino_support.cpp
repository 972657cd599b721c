#include "support/openvino_support.hpp"

#include <fstream>

#include "support/harness.hpp"

namespace kestrune::testing {

std::string openvino_fake_dir() { return fakes_build_dir() + "/openvino"; }
std::string openvino_variant_dir(const std::string& variant) {
  return openvino_fake_dir() + "/variants/" + variant;
}

OpenvinoGraphs openvino_graphs(const std::string& common_extra) {
  const std::string head = "fake-openvino-graph\n";
  return {
      head + "inputs text_ids style_dp text_mask\noutput duration\n" + common_extra,
      head + "inputs text_ids style_ttl text_mask\noutput text_emb\n" + common_extra,
      head +
          "inputs noisy_latent text_emb style_ttl latent_mask text_mask current_step total_step\n"
          "output denoised_latent\n" +
          common_extra,
      head + "inputs latent\noutput wav_tts\nsamples_per_frame 8\n" + common_extra,
  };
}

void write_openvino_graphs(const std::string& model_dir, const OpenvinoGraphs& graphs) {
  write_file(model_dir + "/onnx/duration_predictor.onnx", graphs.duration_predictor);
  write_file(model_dir + "/onnx/text_encoder.onnx", graphs.text_encoder);
  write_file(model_dir + "/onnx/vector_estimator.onnx", graphs.vector_estimator);
  write_file(model_dir + "/onnx/vocoder.onnx", graphs.vocoder);
}

std::vector<std::string> openvino_log(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A log that was never written fails to open, so the loop never runs and the result is empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> openvino_log_calls(const std::string& path, const std::string& entry) {
  std::vector<std::string> out;
  for (const std::string& line : openvino_log(path))
    if (line == entry || line.starts_with(entry + " ")) out.push_back(line);
  return out;
}

}  // namespace kestrune::testing
