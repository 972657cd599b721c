/*
 * Turns the configuration into a WorkerSpec and runs speech synthesis through one supervised
 * worker. build_spec checks the model family, the runtime, the scoped backend options, the
 * provider library, the model file and the device id, and create launches a worker from that spec.
 * Each synthesis call holds the mutex, launches a fresh worker when the previous one was stopped,
 * and sends one request. A failure reported by the worker itself keeps the worker. Any other
 * failure stops it, so the next call starts a new one.
 */
#include "backends/audio_cpp/backend.hpp"

#include <fmt/format.h>

#include <limits>

#include "backends/audio_cpp/location.hpp"
#include "base/text.hpp"

namespace kestrune::audio_cpp {

// Keys split at their first dot, so "load.a.b" gives scope "load" and name "a.b". The input map is
// walked in key order, and the first bad key returns at once with no partial result.
Result<ScopedOptions> sort_options(const std::map<std::string, std::string>& options) {
  ScopedOptions out;
  for (const auto& [key, value] : options) {
    const auto dot = key.find('.');
    if (dot == std::string::npos)
      return fail(fmt::format(
          "audio.cpp backend option {} has no scope; use load.NAME, session.NAME, or request.NAME",
          text::quoted(key)));
    const std::string scope = key.substr(0, dot);
    const std::string name = key.substr(dot + 1);
    if (name.empty())
      return fail(
          fmt::format("audio.cpp backend option {} has an empty option name", text::quoted(key)));
    std::map<std::string, std::string>* target = nullptr;
    if (scope == "load")
      target = &out.load;
    else if (scope == "session")
      target = &out.session;
    else if (scope == "request")
      target = &out.request;
    if (!target)
      return fail(fmt::format(
          "audio.cpp backend option {} has unknown scope {}; use load, session, or request",
          text::quoted(key), text::quoted(scope)));
    // The spec fills these two from model.language and model.steps, so an override here would
    // contradict them.
    if (target == &out.request && (name == "language" || name == "num_inference_steps"))
      return fail(fmt::format(
          "audio.cpp request option {} is managed by model.steps/model.language and cannot be "
          "overridden through backend.options",
          text::quoted(name)));
    // Each input key maps to one scope and name, so the assignment never replaces an earlier
    // entry.
    target->insert_or_assign(name, value);
  }
  return out;
}

Result<std::string> compute_backend_name(backend::Runtime runtime) {
  switch (runtime) {
    case backend::Runtime::Default:
      return std::string("cpu");
    case backend::Runtime::Cuda:
      return std::string("cuda");
    case backend::Runtime::Vulkan:
      return std::string("vulkan");
    case backend::Runtime::Hip:
      return std::string("hip");
    case backend::Runtime::Openvino:
      // Openvino falls through to the failure below, and so does any value outside the listed
      // cases.
      break;
  }
  return fail("runtime=openvino uses Kestrune's direct OpenVINO provider");
}

Result<WorkerSpec> AudioCppBackend::build_spec(const config::Config& config,
                                               const paths::AppPaths& paths,
                                               backend::Runtime runtime) {
  const auto& model = config.model;
  if (model.family != "supertonic" && model.family != "kokoro")
    return fail(fmt::format(
        "the audio.cpp backend requires model.family=\"supertonic\" or \"kokoro\"; got {}",
        text::quoted(model.family)));
  WorkerSpec spec;
  spec.backend = TRY(compute_backend_name(runtime));
  // Only Supertonic needs positive steps; Kokoro accepts any value.
  if (model.family == "supertonic" && model.steps < 1)
    return fail("model.steps must be positive for Supertonic");
  // All options are sorted before the library and model paths are resolved, so a bad option key is
  // reported first.
  ScopedOptions options = TRY(sort_options(config.backend.options));
  spec.library = TRY(resolve_provider_library(config, paths.config_file));
  spec.library_dirs = TRY(resolve_library_dirs(config, paths.config_file, spec.library));
  if (!text::has_non_white_space(model.file))
    return fail("model.file must name the audio.cpp GGUF model");
  spec.model = TRY(resolve_file_beneath(model.file, config.model_directory(paths), "model.file"));
  // device_id is unsigned 32-bit but the spec holds a signed one: 2147483647 passes, 2147483648 is
  // refused.
  if (config.backend.device_id >
      static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return fail(
        Error("out of range integral type conversion attempted").context("device_id is too large"));
  spec.family = model.family;
  spec.device = static_cast<std::int32_t>(config.backend.device_id);
  spec.threads = config.backend.threads;
  spec.language = model.language;
  spec.steps = model.steps;
  // The scoped maps are moved only after every check has passed.
  spec.load_options = std::move(options.load);
  spec.session_options = std::move(options.session);
  spec.request_options = std::move(options.request);
  return spec;
}

Result<std::unique_ptr<AudioCppBackend>> AudioCppBackend::create(const config::Config& config,
                                                                 const paths::AppPaths& paths,
                                                                 backend::Runtime runtime,
                                                                 const WorkerLaunch& launch) {
  WorkerSpec spec = TRY(build_spec(config, paths, runtime));
  auto client = TRY(WorkerClient::launch(spec, launch));
  return std::unique_ptr<AudioCppBackend>(
      new AudioCppBackend(std::move(spec), launch, std::move(client)));
}

AudioCppBackend::~AudioCppBackend() = default;

std::int32_t AudioCppBackend::sample_rate() const {
  // Any family other than "kokoro" reaches here as "supertonic", because build_spec refuses all
  // others.
  return spec_.family == "kokoro" ? 24000 : 44100;
}

std::int32_t AudioCppBackend::num_voices() const { return spec_.family == "kokoro" ? 54 : 10; }

pid_t AudioCppBackend::worker_pid() const {
  std::lock_guard lock(mutex_);
  // Gives -1 when there is no client; the lock keeps a worker being replaced from being read.
  return client_ ? client_->pid() : -1;
}

Result<std::vector<float>> AudioCppBackend::generate(std::string_view text, std::int32_t voice,
                                                     float speed) const {
  std::vector<float> samples;
  TRY(generate_into(text, voice, speed, samples));
  return samples;
}

Result<void> AudioCppBackend::generate_into(std::string_view text, std::int32_t voice, float speed,
                                            std::vector<float>& out) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail("audio.cpp worker lock is poisoned");
  // If generate_locked throws, the flag is never cleared, and every later call is refused.
  poisoned_ = true;
  auto result = generate_locked(text, voice, speed, out);
  poisoned_ = false;
  return result;
}

Result<void> AudioCppBackend::generate_locked(std::string_view text, std::int32_t voice,
                                              float speed, std::vector<float>& out) const {
  // The buffer is emptied first, so earlier samples never leak into this call's result.
  out.clear();
  // A worker stopped by an earlier failure is replaced here. The failed request is not sent again.
  if (client_->stopped()) {
    auto fresh =
        TRY(WorkerClient::launch(spec_, launch_), "restart audio.cpp worker for a new request");
    client_ = std::move(fresh);
  }

  auto exchange = [&]() -> Result<void> {
    TRY(client_->write_request(GenerateRequest{std::string(text), speed, voice}));
    WorkerResponse response = TRY(client_->read_response());
    if (auto* audio = std::get_if<AudioResponse>(&response))
      return client_->read_audio_into(*audio, out);
    if (auto* error = std::get_if<ErrorResponse>(&response))
      return fail(Error(fmt::format("audio.cpp synthesis failed: {}", error->message))
                      .with_kind("worker_error"));
    return fail(
        fmt::format("audio.cpp worker returned invalid synthesis response {}", describe(response)));
  };
  auto done = exchange();
  if (done) return {};
  // The worker's own error frame leaves it serving, and so does a request frame refused before
  // any byte of it was sent; everything else means the worker cannot be trusted.
  const std::string& kind = done.error().kind();
  // Rendering flattens the error chain into one message. The worker keeps serving, so no
  // diagnostics are gathered and it is not stopped.
  if (kind == "worker_error" || kind == kFrameRefused) return fail(Error(done.error().render()));
  // Diagnostics are taken before stop, while the worker's exit status and stderr can still add
  // context.
  Error diagnosed = client_->with_diagnostics(done.error());
  // A failed stop takes precedence over the original error in what is reported.
  if (auto stopped = client_->stop(); !stopped)
    return fail(std::move(stopped).error().context("stop failed audio.cpp worker"));
  return fail(std::move(diagnosed).context("audio.cpp worker failed; request was not replayed"));
}

}  // namespace kestrune::audio_cpp
