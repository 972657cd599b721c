#pragma once
// A private home whose configuration selects the Supertonic backend on the OpenVINO stand-in: the
// tiny model with graph files in the stand-in's format, the library and plugins.xml named through
// the environment, and the stand-in's log in the home.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "support/harness.hpp"
#include "support/openvino_support.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {

class OpenvinoHome : public ServeHome {
 public:
  explicit OpenvinoHome(const std::string& device = "cpu", const std::string& model_options = "",
                        const OpenvinoGraphs& graphs = openvino_graphs()) {
    namespace fs = std::filesystem;
    fs::remove_all(model_dir());
    fs::copy(source_dir() + "/tests/fixtures/supertonic/tiny", model_dir(),
             fs::copy_options::recursive);
    write_openvino_graphs(model_dir(), graphs);
    env["KESTRUNE_OPENVINO_LIBRARY"] = openvino_fake_dir() + "/libopenvino_c.so";
    env["KESTRUNE_OPENVINO_PLUGINS"] = openvino_fake_dir() + "/plugins.xml";
    env["OPENVINO_FAKE_LOG"] = log_path();
    write_openvino_config(device, model_options);
  }

  std::string model_dir() const { return root() + "/model"; }
  std::string log_path() const { return root() + "/openvino.log"; }

  // The cache fingerprint reads discovery's view of the process, so a test that computes it in
  // process must see the same library and plugins.xml as the program under test.
  void export_openvino_location() {
    ::setenv("KESTRUNE_OPENVINO_LIBRARY", env["KESTRUNE_OPENVINO_LIBRARY"].c_str(), 1);
    ::setenv("KESTRUNE_OPENVINO_PLUGINS", env["KESTRUNE_OPENVINO_PLUGINS"].c_str(), 1);
  }
  static void unexport_openvino_location() {
    ::unsetenv("KESTRUNE_OPENVINO_LIBRARY");
    ::unsetenv("KESTRUNE_OPENVINO_PLUGINS");
  }

  void write_openvino_config(const std::string& device, const std::string& model_options) const {
    write_file(config_file(),
               "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"" + device +
                   "\"\n\n[model]\nname = \"tiny-supertonic\"\ndirectory = \"" + model_dir() +
                   "\"\nduration_predictor = \"onnx/duration_predictor.onnx\"\n"
                   "text_encoder = \"onnx/text_encoder.onnx\"\n"
                   "vector_estimator = \"onnx/vector_estimator.onnx\"\n"
                   "vocoder = \"onnx/vocoder.onnx\"\ntts_json = \"onnx/tts.json\"\n"
                   "unicode_indexer = \"onnx/unicode_indexer.json\"\n"
                   "voice_style = \"voice_styles\"\nsteps = 3\n\n[model.options]\n" +
                   model_options);
  }
};

}  // namespace kestrune::testing
