/*
 * Loads an engine through a caller-supplied builder and runs synthesis requests into WAV files.
 * load validates the backend table, builds on the configured runtime and, when that fails and the
 * configuration allows it, builds once more on the CPU from a copy. synthesize checks text, speed
 * and voice, lets the backend fill the engine's kept sample buffer, checks the samples and writes
 * them through wav::Writer.
 */
#include "engine/engine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "base/wav.hpp"
#include "engine/backend_kind.hpp"

namespace kestrune::engine {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether the kind runs only on OpenVINO, where the CPU is one of its devices.
bool is_openvino_kind(std::string_view kind) {
  const BackendTraits* traits = traits_of(kind);
  return traits != nullptr && backend::runs_on_openvino(traits->kind);
}

// Whether a failed first build may be retried on the CPU at all.
bool qualifies_for_cpu_retry(const backend::BackendConfig& b) {
  // Examples: runtime Cuda with fallback Cpu qualifies for any kind; runtime Default qualifies
  // only for an OpenVINO kind whose device is not "cpu" in any letter case.
  if (b.fallback != backend::Fallback::Cpu) return false;
  if (b.runtime != backend::Runtime::Default) return true;
  return is_openvino_kind(b.kind) && !text::equals_ignore_ascii_case(b.device, "cpu");
}

// The runtime of the CPU retry, when the kind and runtime have one.
std::optional<backend::Runtime> cpu_retry_runtime(const backend::BackendConfig& b) {
  const BackendTraits* traits = traits_of(b.kind);
  if (traits == nullptr) return std::nullopt;
  // OpenVINO kinds keep the Openvino runtime and have no retry on any other; other kinds retry on
  // Default unless already on it, so audiocpp on Cuda retries on Default, and a qualifying
  // configuration with no retry runtime returns its first error.
  if (backend::runs_on_openvino(traits->kind))
    return b.runtime == backend::Runtime::Openvino ? std::optional(backend::Runtime::Openvino)
                                                   : std::nullopt;
  return b.runtime != backend::Runtime::Default ? std::optional(backend::Runtime::Default)
                                                : std::nullopt;
}

void warn_on_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

Result<Engine> Engine::load(const config::Config& config, const paths::AppPaths& paths,
                            const BackendFactory& build, const LoadHooks& hooks) {
  if (auto shape = config.backend.validate_shape(); !shape) return fail(Error(shape.error()));
  config::Config copy = config;
  // An unset hook sends the warning to standard error.
  const auto warn = hooks.warn ? hooks.warn : warn_on_stderr;
  // load_time spans both build attempts and the warning.
  const auto started = Clock::now();

  bool fallback_used = false;
  auto built = build(copy, paths, copy.backend.runtime);
  if (!built) {
    Error first = std::move(built).error();
    std::optional<backend::Runtime> retry;
    if (qualifies_for_cpu_retry(copy.backend)) retry = cpu_retry_runtime(copy.backend);
    if (!retry) return fail(std::move(first));
    // Rendered once so the warning and the final error quote the same text.
    const std::string first_text = first.render();
    warn(fmt::format(
        "kestrune: warning: accelerated backend initialization failed: {}; falling back to cpu",
        first_text));
    // Only the copy changes; effective_runtime below is read from it and so reports the retry
    // runtime.
    copy.backend.runtime = *retry;
    copy.backend.device = "cpu";
    copy.backend.device_id = 0;
    built = build(copy, paths, copy.backend.runtime);
    if (!built)
      return fail(std::move(built).error().context(fmt::format(
          "accelerated backend initialization failed ({}); CPU fallback also failed", first_text)));
    fallback_used = true;
  }

  Engine engine;
  engine.load_time = Clock::now() - started;
  engine.backend = std::move(*built);
  engine.sample_rate = engine.backend->sample_rate();
  engine.kind = engine.backend->kind();
  engine.model = config.model.name;
  engine.fallback_used = fallback_used;
  engine.effective_runtime = copy.backend.runtime;
  return engine;
}

Result<void> check_speed(float speed) {
  if (!std::isfinite(speed) || speed < 0.25f || speed > 4.0f)
    return fail("speed must be finite and between 0.25 and 4.0");
  return {};
}

Result<Synthesis> Engine::synthesize(std::string_view text, std::int32_t voice,
                                     const std::string& output, float speed) const {
  if (!text::has_non_white_space(text)) return fail("text must not be empty");
  TRY(check_speed(speed));
  const std::int32_t voices = backend->num_voices();
  if (voices <= 0) return fail(fmt::format("model {} reported no voices", model));
  // A model reporting 4 voices accepts 0 to 3; voice 4 fails with "voice 4 is outside the speaker
  // range 0..3 for model <name>".
  if (voice < 0 || voice >= voices)
    return fail(fmt::format("voice {} is outside the speaker range 0..{} for model {}", voice,
                            voices - 1, model));

  // An output such as "a.wav" has no parent and creates nothing; "out/day/a.wav" creates out/day
  // and any missing ancestors.
  const fs::path parent = fs::path(output).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return fail(Error::os(ec.value())
                      .context(fmt::format("create output directory {}",
                                           text::lossy_utf8(parent.string()))));
  }

  auto lease = kept_samples->lend();
  std::vector<float>& samples = *lease;
  const auto started = Clock::now();
  // Filling the buffer kept between requests lets a backend reuse its capacity.
  TRY(backend->generate_into(text, voice, speed, samples));
  const auto elapsed = Clock::now() - started;

  // Every sample is checked before the WAV is created, so bad audio produces no file.
  if (samples.empty()) return fail("synthesis returned empty or non-finite audio");
  for (float s : samples) {
    if (!std::isfinite(s)) return fail("synthesis returned empty or non-finite audio");
  }
  // The rate is cast to an unsigned 32-bit value below, which a negative rate could not survive.
  if (sample_rate < 0)
    return fail(Error("out of range integral type conversion attempted")
                    .context("invalid WAV sample rate"));
  // A file whose sizes would wrap is refused before it is created.
  if (!wav::fits(samples.size()))
    return fail(fmt::format("synthesis of {} samples is too long for a WAV file", samples.size()));

  wav::Writer writer = TRY(wav::Writer::create(output, static_cast<std::uint32_t>(sample_rate)),
                           fmt::format("create WAV {}", text::lossy_utf8(output)));
  TRY(writer.write(samples));
  TRY(writer.finish());
  return Synthesis{output, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                   samples.size(), sample_rate};
}

}  // namespace kestrune::engine
