#pragma once
// Whether an interpreter can run the Kokoro backend: it must have OpenVINO and OpenVINO GenAI of
// at least the required version, and the requested device must be among OpenVINO's devices. The
// probe loads no model; proof by synthesis is the backend's business.
#include <chrono>
#include <cstddef>
#include <string>

#include "config/backend.hpp"
#include "runtime/probe_record.hpp"

namespace kestrune::kokoro_genai {

struct ProbeLimits {
  // The probe program loads no model, so a minute is ample; at the limit it is killed and reaped.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // What is kept of each of its outputs; the rest is read and dropped.
  std::size_t output_bytes = std::size_t{1} << 20;
};

// "Kokoro GenAI runtime probe timed out after 60 seconds" (or the injected limit's own words).
std::string timeout_message(std::chrono::milliseconds limit);

// Runs the carried probe program with the interpreter of the backend section and describes what
// it found. Never fails: every failure is the one line of the returned record's errors. A plain
// one-argument function, so that the runtime inventory can hold it as its Kokoro probe.
runtime_inventory::Probe probe(const backend::BackendConfig& config);
// The same with other limits (tests shorten them).
runtime_inventory::Probe probe_with_limits(const backend::BackendConfig& config,
                                           const ProbeLimits& limits);

}  // namespace kestrune::kokoro_genai
