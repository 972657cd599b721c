/*
 * Turns one decoded request into one response against an engine that is already loaded: say
 * synthesizes to a file and, unless no_play is set, plays it on the configured device; status
 * reports the engine and the configuration; cancel and every other command get fixed payloads.
 * Errors are mapped to the codes "cancelled", "audio" or "runtime" by their kind, so the kind of
 * an error decides its code and its text does not. Voices resolve against the configured model
 * family: supertonic uses presets, every other family uses its catalog row.
 */
#include "request_service/request_handling.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "catalog/voices.hpp"
#include "config/backend.hpp"
#include "config/paths.hpp"
#include "request_service/playback.hpp"
#include "request_service/status.hpp"

namespace kestrune::request_service {

namespace {

// Whole milliseconds, the remainder dropped.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds d) {
  // A negative duration gives 0 instead of wrapping to a huge unsigned value; 1,999,999 ns gives
  // 1.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

Result<protocol::ResultPayload> say(const engine::Engine& engine, const config::Config& config,
                                    const std::string& state_dir,
                                    const protocol::Command::Say& request) {
  // The configured limit is checked before any other work; text exactly at the limit passes.
  if (request.text.size() > config.daemon.max_text_bytes)
    return fail(fmt::format("text exceeds {} bytes", config.daemon.max_text_bytes));
  // Without an output path the result goes to last.wav in the state directory, so each such
  // request overwrites the previous file.
  const std::string output = request.output ? *request.output : paths::join(state_dir, "last.wav");
  // The reply names the file, and a reply is UTF-8: a path it cannot name is never written.
  if (!text::is_valid_utf8(output)) return fail("path contains invalid UTF-8 characters");
  const std::int32_t voice = TRY(resolve_selection(config, request.voice));
  const engine::Synthesis done = TRY(engine.synthesize(request.text, voice, output, request.speed));
  if (!request.no_play) {
    // Playback blocks until the player ends, so the reply is only built after the audio has been
    // played.
    Result<void> played = play_on(done.output, config.audio.device);
    if (!played) {
      // A cancellation keeps its kind and becomes "cancelled"; any other playback error is
      // rendered to text and given the playback-failure kind, so it becomes "audio" and not
      // "runtime".
      if (is_playback_cancelled(played.error())) return fail(std::move(played.error()));
      return fail(playback_failure(played.error().render()));
    }
  }
  protocol::ResultPayload::Synthesis result;
  result.output = done.output;
  result.sample_rate = done.sample_rate;
  result.samples = done.samples;
  // A zero sample rate gives 0 seconds instead of dividing by zero; 48000 samples at 24000 Hz give
  // 2.0.
  result.audio_seconds =
      done.sample_rate == 0 ? 0.0 : static_cast<double>(done.samples) / done.sample_rate;
  result.load_milliseconds = whole_milliseconds(engine.load_time);
  result.synthesis_milliseconds = whole_milliseconds(done.elapsed);
  return protocol::ResultPayload{std::move(result)};
}

}  // namespace

Result<std::vector<voices::Voice>> selectable_voices(const config::Config& config) {
  // The supertonic family takes its voices from presets and never from the catalog.
  if (config.model.family == "supertonic") return voices::supertonic_presets();
  const catalog::ModelSpec* row = catalog::model(config.model.name);
  // A model missing from the catalog, or listed there under another family, leaves nothing to
  // choose from, so selection fails.
  if (row == nullptr || row->family != config.model.family)
    return fail(fmt::format("no voice inventory for family {}", config.model.family));
  return voices::from_catalog(*row);
}

Result<std::int32_t> resolve_selection(const config::Config& config,
                                       const voices::VoiceSelection& selection) {
  const std::vector<voices::Voice> list = TRY(selectable_voices(config));
  return selection.resolve(list);
}

Result<std::int32_t> resolve_voice(const config::Config& config,
                                   const std::optional<std::string>& text) {
  // The configured voice is the fallback; given text replaces it, and a malformed one fails before
  // any voice list is built.
  voices::VoiceSelection selection = config.model.voice;
  if (text) selection = TRY(voices::VoiceSelection::from_str(*text));
  return resolve_selection(config, selection);
}

protocol::ResultPayload status_payload(const engine::Engine& engine, const config::Config& config) {
  StatusFacts facts;
  facts.model = engine.model;
  facts.sample_rate = engine.sample_rate;
  facts.backend = engine_backend(engine, config);
  return protocol::ResultPayload{status_record(config, std::move(facts))};
}

protocol::Response handle_request_with_cancellation(const engine::Engine& engine,
                                                    const config::Config& config,
                                                    const std::string& state_dir,
                                                    const protocol::Request& request) {
  using Command = protocol::Command;
  Result<protocol::ResultPayload> result = std::visit(
      [&](const auto& command) -> Result<protocol::ResultPayload> {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Command::Say>) {
          return say(engine, config, state_dir, command);
        } else if constexpr (std::is_same_v<T, Command::Status>) {
          return status_payload(engine, config);
        } else if constexpr (std::is_same_v<T, Command::Cancel>) {
          // No request is looked up or stopped here; the payload only echoes the requested id.
          return protocol::ResultPayload{protocol::ResultPayload::Cancelled{command.request_id, 0}};
        } else {
          // Every other command type, shutdown among them, gets the Shutdown payload.
          return protocol::ResultPayload{protocol::ResultPayload::Shutdown{}};
        }
      },
      request.command.value);
  if (!result) {
    const Error& e = result.error();
    // For example, a hung-up pause hold gives "cancelled", a failed player gives "audio", and a
    // text over the limit gives "runtime".
    const char* code = is_playback_cancelled(e) ? "cancelled"
                       : is_playback_failure(e) ? "audio"
                                                : "runtime";
    return protocol::Response::error(request.id, code, e);
  }
  return protocol::Response{protocol::kProtocolVersion, request.id, std::move(*result)};
}

protocol::Response handle_request(const engine::Engine& engine, const config::Config& config,
                                  const std::string& state_dir, const protocol::Request& request) {
  // Both entry points answer alike, mapping errors to the same codes.
  return handle_request_with_cancellation(engine, config, state_dir, request);
}

}  // namespace kestrune::request_service
