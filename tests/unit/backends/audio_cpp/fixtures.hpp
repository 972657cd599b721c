#pragma once
// What the audio.cpp tests share: where the provider stand-in, its variants and the worker
// programs are, and a few helpers around them.
#include <string>
#include <vector>

#include "backends/audio_cpp/worker.hpp"
#include "support/harness.hpp"

namespace kestrune::testing::audiocpp {

inline std::string fake_dir() { return fakes_build_dir() + "/audiocpp"; }
inline std::string fake_library() { return fake_dir() + "/libaudiocpp.so"; }
inline std::string fake_variant(const std::string& name) {
  return fake_dir() + "/variants/" + name + "/libaudiocpp.so";
}
// The test-only program that plays the worker role with the real worker code.
inline std::string worker_program() { return fake_dir() + "/kestrune-audiocpp-worker"; }
// A scripted worker that misbehaves on request (FAKE_WORKER_MODE).
inline std::string scripted_worker() { return fakes_dir() + "/audiocpp/fake_worker.py"; }

// The lines of a call log written by the stand-in (empty when it does not exist).
std::vector<std::string> read_lines(const std::string& path);

// A worker spec for the stand-in with `model` as model file.
audio_cpp::WorkerSpec spec_for(const std::string& family, const std::string& model);

}  // namespace kestrune::testing::audiocpp
