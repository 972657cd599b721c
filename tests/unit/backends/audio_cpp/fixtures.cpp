#include "fixtures.hpp"

#include <fstream>

namespace kestrune::testing::audiocpp {

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  // If the file cannot be opened, the stream is already failed, so the loop never runs and the
  // result is empty.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

audio_cpp::WorkerSpec spec_for(const std::string& family, const std::string& model) {
  audio_cpp::WorkerSpec spec;
  spec.library = fake_library();
  spec.library_dirs = {fake_dir()};
  spec.model = model;
  spec.backend = "cpu";
  spec.family = family;
  spec.device = 0;
  spec.threads = 2;
  spec.language = "en";
  spec.steps = 5;
  return spec;
}

}  // namespace kestrune::testing::audiocpp
