#pragma once
// Turning one request into one reply against an engine that is already loaded, with no socket
// involved: the synthesis worker's body for each request, and the client's own road when no
// daemon runs. Also the status payload and voice resolution that the rest of the program shares.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "config/voice.hpp"
#include "engine/engine.hpp"
#include "protocol/protocol.hpp"

namespace kestrune::request_service {

// The voices the configured model offers, without loading it: the ten Supertonic presets for the
// family "supertonic", otherwise the catalog row named by model.name when its family matches
// ("no voice inventory for family <family>" when it does not).
Result<std::vector<voices::Voice>> selectable_voices(const config::Config& config);

// The voice id the selection picks among selectable_voices.
Result<std::int32_t> resolve_selection(const config::Config& config,
                                       const voices::VoiceSelection& selection);
// The voice text parsed as a selection when given, else the configured model.voice; resolved.
Result<std::int32_t> resolve_voice(const config::Config& config,
                                   const std::optional<std::string>& text);

// The status result describing the loaded engine and its backend, with this process's id.
protocol::ResultPayload status_payload(const engine::Engine& engine, const config::Config& config);

// Answers one request: say synthesises (and plays unless no_play), status describes the engine,
// cancel counts nothing, shutdown is acknowledged. Never fails as a whole: every failure of the
// request becomes an error result ("cancelled", "audio" or "runtime").
protocol::Response handle_request(const engine::Engine& engine, const config::Config& config,
                                  const std::string& state_dir, const protocol::Request& request);
protocol::Response handle_request_with_cancellation(const engine::Engine& engine,
                                                    const config::Config& config,
                                                    const std::string& state_dir,
                                                    const protocol::Request& request);

}  // namespace kestrune::request_service
