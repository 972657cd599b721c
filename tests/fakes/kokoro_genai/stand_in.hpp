#pragma once
// What the Kokoro tests share: where the stand-in Python packages and the scripted interpreter
// are, and a synthetic Kokoro model directory that the stand-ins accept.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing::kokoro {

// Debian's interpreter; the one that has numpy.
inline const std::string kPython = "/usr/bin/python3";

// The directory to put on PYTHONPATH for the stand-in openvino and openvino_genai packages.
inline std::string python_path() { return fakes_dir() + "/kokoro_genai/python"; }
// The interpreter stand-in that answers from a plan.
inline std::string scripted_python() { return fakes_dir() + "/kokoro_genai/scripted_python"; }

// `count` little-endian floats, all `value`.
inline std::string floats(std::size_t count, float value) {
  std::string out(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) std::memcpy(out.data() + 4 * i, &value, 4);
  return out;
}

// The five files the backend requires, with voice files of the stand-in's default embedding
// shape (2 x 4): af_heart all 0.0, am_michael all 1.0, so the two voices sound different.
inline void make_model_dir(const std::string& dir) {
  write_file(dir + "/openvino_model.xml", "<net/>\n");
  write_file(dir + "/openvino_model.bin", "");
  write_file(dir + "/config.json", "{}\n");
  write_file(dir + "/voices/af_heart.bin", floats(8, 0.0f));
  write_file(dir + "/voices/am_michael.bin", floats(8, 1.0f));
}

}  // namespace kestrune::testing::kokoro
