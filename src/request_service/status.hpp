#pragma once
// The status record, built here for all who answer a status request: the daemon (from what its
// synthesis worker reported and its own queue), the synthesis worker (from its loaded engine) and
// the client when no daemon runs (from the configuration alone).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "protocol/protocol.hpp"
#include "request_service/jobs.hpp"

namespace kestrune::request_service {

// The daemon's queue as status shows it, in the "requests" member of "backend".
struct QueueState {
  std::optional<std::string> active;
  std::vector<std::string> queued;  // front first
  std::size_t capacity = ServeLimits{}.queue_capacity;
  bool loading = false;
  bool worker_ready = false;
};

// What the one who answers knows; the configuration supplies the rest.
struct StatusFacts {
  bool running = true;  // a running process reports its own id
  std::string model;
  std::int32_t sample_rate = 0;
  json::Value backend;              // replaced by an empty object when it is not one
  std::optional<QueueState> queue;  // sets (or replaces) backend.requests
};

// The status record: running, pid, model, language (configured), sample rate, backend (keys
// sorted) and the audio status of the configured output.
protocol::ResultPayload::Status status_record(const config::Config& config, StatusFacts facts);

// The "backend" member for a loaded engine: the effective runtime, device and provider, the
// placement evidence and the requested runtime and device (the device in its canonical form).
json::Value engine_backend(const engine::Engine& engine, const config::Config& config);

// The status object `status` prints when no daemon answers: nothing is loaded, so "pid" and
// "sample_rate" are null, "effective" is null, nothing is verified, the queue is empty, and the
// requested device is the configured one exactly as written. Keys sorted.
json::Value stopped_status(const config::Config& config);

}  // namespace kestrune::request_service
