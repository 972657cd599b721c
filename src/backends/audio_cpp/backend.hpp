#pragma once
// The default speech backend: every synthesis goes through a supervised audio.cpp worker process,
// so the provider library never runs in the calling process. A worker that failed is stopped and
// replaced at the next call; a request that failed is never sent again.
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backends/audio_cpp/client.hpp"
#include "backends/audio_cpp/worker.hpp"
#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/backend.hpp"
#include "engine/backend_kind.hpp"

namespace kestrune::audio_cpp {

// backend.options sorted by their scope prefix ("load.", "session.", "request.").
struct ScopedOptions {
  std::map<std::string, std::string> load;
  std::map<std::string, std::string> session;
  std::map<std::string, std::string> request;
};
// The first bad key in key order decides the error.
Result<ScopedOptions> sort_options(const std::map<std::string, std::string>& options);

// "cpu" for the default runtime, "cuda", "vulkan", "hip"; openvino is refused.
Result<std::string> compute_backend_name(backend::Runtime runtime);

class AudioCppBackend : public engine::TtsBackend {
 public:
  ~AudioCppBackend() override;

  // Builds the worker spec from the configuration and starts a worker that has answered
  // "ready". `launch` only changes how the worker is started (tests start a program of their
  // own instead of this executable's image).
  static Result<std::unique_ptr<AudioCppBackend>> create(const config::Config& config,
                                                         const paths::AppPaths& paths,
                                                         backend::Runtime runtime,
                                                         const WorkerLaunch& launch = {});
  // The spec `create` would launch a worker with, without launching one.
  static Result<WorkerSpec> build_spec(const config::Config& config, const paths::AppPaths& paths,
                                       backend::Runtime runtime);

  std::string_view kind() const override {
    return engine::traits(engine::BackendKind::AudioCpp).reported;
  }
  std::int32_t sample_rate() const override;
  std::int32_t num_voices() const override;
  Result<std::vector<float>> generate(std::string_view text, std::int32_t voice,
                                      float speed) const override;
  // Reads the worker's samples straight into `out`.
  Result<void> generate_into(std::string_view text, std::int32_t voice, float speed,
                             std::vector<float>& out) const override;

  const WorkerSpec& spec() const { return spec_; }
  // The current worker's process id (for diagnostics and tests).
  pid_t worker_pid() const;

 private:
  AudioCppBackend(WorkerSpec spec, WorkerLaunch launch, std::unique_ptr<WorkerClient> client)
      : spec_(std::move(spec)), launch_(std::move(launch)), client_(std::move(client)) {}
  Result<void> generate_locked(std::string_view text, std::int32_t voice, float speed,
                               std::vector<float>& out) const;

  const WorkerSpec spec_;
  const WorkerLaunch launch_;
  mutable std::mutex mutex_;
  // Set while a call runs and cleared when it returns normally: a call that ends abnormally
  // leaves it set, and the worker conversation can no longer be trusted.
  mutable bool poisoned_ = false;
  mutable std::unique_ptr<WorkerClient> client_;
};

}  // namespace kestrune::audio_cpp
