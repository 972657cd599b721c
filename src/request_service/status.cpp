/*
 * Builds the status record that every status answer shares. status_record takes the facts the
 * answerer knows and adds the configured language and the audio status of the configured device.
 * engine_backend describes a loaded engine for the "backend" member, using the traits of the kind
 * it reports. stopped_status describes a daemon that is not running from the configuration alone,
 * passing it through status_record and then nulling what only a running process could report.
 */
#include "request_service/status.hpp"

#include <unistd.h>

#include "audio_devices/audio_devices.hpp"
#include "config/backend.hpp"
#include "engine/backend_kind.hpp"

namespace kestrune::request_service {

namespace {

// Every engine names the same runtimes, in this order.
json::Value supported_capabilities() {
  return json::Value::array({"cpu", "cuda", "vulkan", "hip", "openvino"});
}

// The word a runtime's provider goes by: the CPU for the default runtime, else the runtime.
std::string provider_word(backend::Runtime runtime) {
  // The default runtime is reported as "cpu". Any other runtime goes by the name backend::name
  // gives it.
  return runtime == backend::Runtime::Default ? "cpu" : std::string(backend::name(runtime));
}

struct Placement {
  std::string provider;
  bool verified;
  std::string_view evidence;
};

// Placement as the kind the backend reports vouches for it; a kind no backend of ours reports
// vouches for nothing.
Placement placement_of(std::string_view reported, backend::Runtime effective) {
  // A null result means the reported kind is unknown. Its placement is then marked unverified and
  // comes with the fixed explanation below.
  const engine::BackendTraits* kind = engine::reported_traits(reported);
  if (kind == nullptr)
    return {provider_word(effective), false, "backend did not provide placement evidence"};
  // A known kind with an empty placement_provider falls back to the runtime's own word, but it
  // still counts as verified and supplies its own evidence text.
  return {kind->placement_provider.empty() ? provider_word(effective)
                                           : std::string(kind->placement_provider),
          true, kind->placement_evidence};
}

json::Value requests_record(const QueueState& queue) {
  json::Value::Array queued;
  for (const std::string& id : queue.queued) queued.emplace_back(id);
  return json::Value::object({
      {"active", queue.active ? json::Value(*queue.active) : json::Value()},
      {"capacity", queue.capacity},
      {"loading", queue.loading},
      {"queued", json::Value::array(std::move(queued))},
      {"worker_ready", queue.worker_ready},
  });
}

}  // namespace

protocol::ResultPayload::Status status_record(const config::Config& config, StatusFacts facts) {
  // Anything that is not an object is replaced by an empty object, so that the set below always
  // has an object to add to.
  json::Value backend =
      facts.backend.is_object() ? std::move(facts.backend) : json::Value::object();
  // A present queue overwrites any "requests" member the supplied backend already had. Without a
  // queue, that member is kept as given.
  if (facts.queue) backend.set("requests", requests_record(*facts.queue));
  backend.sort_keys();

  protocol::ResultPayload::Status status;
  status.running = facts.running;
  // A stopped record gets pid 0 here, which stopped_status later replaces with null.
  status.pid = facts.running ? static_cast<std::uint32_t>(::getpid()) : 0;
  status.model = std::move(facts.model);
  status.language = config.model.language;
  status.sample_rate = facts.sample_rate;
  status.backend = std::move(backend);
  status.audio = audio_devices::status(config.audio.device, std::nullopt, std::nullopt);
  return status;
}

json::Value engine_backend(const engine::Engine& engine, const config::Config& config) {
  const auto& configured = config.backend;
  const Placement placement = placement_of(engine.kind, engine.effective_runtime);
  // Under the default runtime the effective device is always "cpu", whatever was configured.
  // Otherwise it is the configured device as written, while the requested device below uses the
  // canonical form when canonical_device yields one.
  const std::string effective_device =
      engine.effective_runtime == backend::Runtime::Default ? "cpu" : configured.device;
  auto canonical = configured.canonical_device();
  const std::string requested_device = canonical ? *canonical : configured.device;
  return json::Value::object({
      {"effective", json::Value::object({{"device", effective_device},
                                         {"provider", placement.provider},
                                         {"runtime", backend::name(engine.effective_runtime)}})},
      {"evidence", json::Value::array({placement.evidence})},
      {"fallback_policy", backend::name(configured.fallback)},
      {"fallback_used", engine.fallback_used},
      {"kind", engine.kind},
      {"placement_verified", placement.verified},
      {"requested", json::Value::object({{"device", requested_device},
                                         {"runtime", backend::name(configured.runtime)}})},
      {"supported_capabilities", supported_capabilities()},
  });
}

json::Value stopped_status(const config::Config& config) {
  const auto& configured = config.backend;
  json::Value backend = json::Value::object({
      {"effective", json::Value()},
      {"evidence", json::Value::array()},
      {"fallback_policy", backend::name(configured.fallback)},
      {"fallback_used", false},
      {"kind", configured.kind},
      {"placement_verified", false},
      {"requested", json::Value::object({{"device", configured.device},
                                         {"runtime", backend::name(configured.runtime)}})},
      {"supported_capabilities", supported_capabilities()},
  });
  StatusFacts facts;
  facts.running = false;
  facts.model = config.model.name;
  facts.backend = std::move(backend);
  // An empty QueueState still produces a "requests" member: no active request, an empty queue, the
  // default capacity, and loading and worker_ready both false.
  facts.queue = QueueState{};
  // The typed record holds pid and sample_rate as integers. Converting it to a JSON object lets
  // them be replaced by null.
  json::Value status = protocol::ResultPayload{status_record(config, std::move(facts))}.to_value();
  // No process answers and no model is loaded; the language is shown even when empty.
  status.set("pid", json::Value());
  status.set("sample_rate", json::Value());
  status.set("language", config.model.language);
  // The keys are sorted again after the replacements above.
  status.sort_keys();
  return status;
}

}  // namespace kestrune::request_service
