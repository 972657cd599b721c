/*
 * Picks and builds the TTS backend named by config.backend.kind, checked against the selected
 * runtime. The audio.cpp backend receives the runtime without a check here. The supertonic and
 * kokoro-genai backends fail unless the runtime is OpenVINO. Each built backend is returned as a
 * unique_ptr to engine::TtsBackend.
 */
#include "backends/factory.hpp"

#include <fmt/format.h>

#include <optional>

#include "backends/audio_cpp/backend.hpp"
#include "backends/kokoro_genai/backend.hpp"
#include "backends/supertonic/direct_backend.hpp"
#include "base/text.hpp"
#include "engine/backend_kind.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::backends {

namespace {

Result<std::unique_ptr<engine::TtsBackend>> build_supertonic(const config::Config& config,
                                                             const paths::AppPaths& paths,
                                                             backend::Runtime runtime) {
  // Discovery runs first, also when the runtime check then refuses.
  const auto settings = runtime::LibrarySettings::from(config.backend);
  const auto report =
      runtime::discover(settings, paths.config_file, runtime::ProcessInputs::from_process());
  if (runtime != backend::Runtime::Openvino)
    return fail(
        "backend.kind=\"supertonic\" is the direct OpenVINO provider; select runtime=openvino");
  // The OpenVINO paths come from the discovery report made above, together with the same library
  // settings.
  runtime::OpenvinoRuntimePaths runtime_paths =
      TRY(runtime::resolve_openvino_runtime(settings, paths.config_file, report));
  auto built =
      TRY(supertonic::DirectOpenvinoBackend::create(config, paths, std::move(runtime_paths)));
  return std::unique_ptr<engine::TtsBackend>(std::move(built));
}

Result<std::unique_ptr<engine::TtsBackend>> build_kokoro_genai(const config::Config& config,
                                                               const paths::AppPaths& paths,
                                                               backend::Runtime runtime) {
  // The runtime is checked before create, so a wrong runtime never reaches backend construction.
  if (runtime != backend::Runtime::Openvino)
    return fail("backend.kind=\"kokoro-genai\" requires runtime=openvino");
  auto built = TRY(kokoro_genai::KokoroGenAiBackend::create(config, paths));
  return std::unique_ptr<engine::TtsBackend>(std::move(built));
}

}  // namespace

Result<std::unique_ptr<engine::TtsBackend>> build_backend(const config::Config& config,
                                                          const paths::AppPaths& paths,
                                                          backend::Runtime runtime) {
  // An unrecognised kind fails before any backend is built, with the kind quoted in the message.
  const std::optional<engine::BackendKind> kind = engine::parse_backend_kind(config.backend.kind);
  if (!kind)
    return fail(fmt::format("unsupported TTS backend {}", text::quoted(config.backend.kind)));
  switch (*kind) {
    // The runtime is passed on to AudioCppBackend::create without a check here.
    case engine::BackendKind::AudioCpp: {
      auto built = TRY(audio_cpp::AudioCppBackend::create(config, paths, runtime));
      return std::unique_ptr<engine::TtsBackend>(std::move(built));
    }
    case engine::BackendKind::Supertonic:
      return build_supertonic(config, paths, runtime);
    case engine::BackendKind::KokoroGenai:
      return build_kokoro_genai(config, paths, runtime);
  }
  // Reached only if kind holds a value outside the listed cases.
  return fail(fmt::format("unsupported TTS backend {}", text::quoted(config.backend.kind)));
}

}  // namespace kestrune::backends
