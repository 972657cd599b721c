#pragma once
// The loaded speech engine: has the builder it is given make the backend the configuration names
// (retrying once on the CPU when the configuration allows it) and turns text into 16-bit mono WAV
// files. The engine knows no backend itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/kept_buffer.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/backend.hpp"

namespace kestrune::engine {

// The result of one synthesis.
struct Synthesis {
  std::string output;                // the path exactly as the caller gave it
  std::chrono::nanoseconds elapsed;  // time inside the backend's generate only
  std::uint64_t samples = 0;
  std::int32_t sample_rate = 0;
};

// Builds one backend for the configuration's kind on the given runtime. The program passes
// backends::build_backend, the one place that knows every backend; tests pass their own.
using BackendFactory = std::function<Result<std::unique_ptr<TtsBackend>>(
    const config::Config&, const paths::AppPaths&, backend::Runtime)>;

// What loading uses from outside besides the builder; tests catch the warning line.
struct LoadHooks {
  // Receives the fallback warning line (without its newline); standard error by default.
  std::function<void(const std::string&)> warn;
};

// The speeds synthesis accepts: finite, from 0.25 to 4.0. Fails with "speed must be finite and
// between 0.25 and 4.0". A speed that is not finite cannot cross the daemon's JSON line, so the
// client and the daemon refuse it with this same error before anything is sent.
Result<void> check_speed(float speed);

class Engine {
 public:
  std::string model;  // the configuration's model.name
  std::chrono::nanoseconds load_time{};
  std::unique_ptr<TtsBackend> backend;
  std::string_view kind;  // the backend's kind, read once after the build
  std::int32_t sample_rate = 0;
  bool fallback_used = false;
  backend::Runtime effective_runtime = backend::Runtime::Default;
  // The sample buffer synthesis fills, kept between requests (within the cap) and released with
  // the engine.
  std::shared_ptr<KeptBuffer<float>> kept_samples = std::make_shared<KeptBuffer<float>>();

  // Validates the backend table, builds the backend and measures the load. The caller's
  // configuration is never changed; a CPU retry works on a copy.
  static Result<Engine> load(const config::Config& config, const paths::AppPaths& paths,
                             const BackendFactory& build, const LoadHooks& hooks = {});

  // Checks the request, lets the backend generate and writes `output` as a 16-bit mono WAV.
  Result<Synthesis> synthesize(std::string_view text, std::int32_t voice, const std::string& output,
                               float speed) const;
};

}  // namespace kestrune::engine
