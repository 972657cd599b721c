// `status`: the daemon's status record, or the stopped status when none answers, completed with
// what the saved configuration says about the audio output.
#include "request_service/status.hpp"

#include <optional>
#include <string>

#include "audio_devices/audio_devices.hpp"
#include "cli/commands/common.hpp"
#include "cli/dispatch_arms.hpp"
#include "config/config.hpp"
#include "protocol/protocol.hpp"
#include "request_service/client.hpp"

namespace kestrune::cli {

namespace {

// Adds what the saved configuration says about the audio output to a status object.
Result<void> complete_audio(json::Value& status, const std::string& config_file) {
  // The saved file is loaded even when the daemon answered, and a load failure fails the command.
  const config::Config config = TRY(config::Config::load(config_file));
  json::Value* audio = status.find("audio");
  // A missing or non-object audio member is replaced by an empty object.
  if (audio == nullptr || !audio->is_object()) audio = &status.set("audio", json::Value::object());
  const json::Value* requested = audio->find("requested");
  const std::optional<std::string> requested_device = requested != nullptr && requested->is_string()
                                                          ? std::optional(requested->as_string())
                                                          : std::nullopt;
  audio->set("saved", config.audio.device);
  // restart_required is false only when a requested device string is present and equals the saved
  // one; with no requested string it reads true.
  audio->set("restart_required", !(requested_device && *requested_device == config.audio.device));
  if (requested_device) {
    const json::Value inventory = audio_devices::inventory("output", *requested_device);
    json::Value available;
    // For the default device available stays null; for any other it is true only if some listed
    // device has that exact selector and available true.
    if (!audio_devices::is_default(*requested_device)) {
      bool found = false;
      for (const json::Value& device : devices_of(inventory)) {
        const json::Value* selector = device.find("selector");
        const json::Value* is_available = device.find("available");
        if (selector != nullptr && *selector == json::Value(*requested_device) &&
            is_available != nullptr && *is_available == json::Value(true))
          found = true;
      }
      available = found;
    }
    const json::Value* discovery_error = inventory.find("error");
    audio->set("available", std::move(available));
    // A null discovery_error means the inventory reported none.
    audio->set("discovery_error", discovery_error ? *discovery_error : json::Value());
  }
  // Keys are re-sorted after the additions.
  status.sort_keys();
  return {};
}

}  // namespace

Result<void> run_status(const TopCommand::Status& args, const paths::AppPaths& paths) {
  // The daemon is asked first; with no answer the status is built from the configuration.
  std::optional<protocol::Response> reply = TRY(request_service::try_send_request(
      paths.socket(), make_request(protocol::Command{protocol::Command::Status{}})));
  json::Value status;
  if (reply) {
    status = reply->result.to_value();
  } else {
    status = request_service::stopped_status(TRY(config::Config::load(paths.config_file)));
  }
  TRY(complete_audio(status, paths.config_file));
  if (args.json) return print_pretty(status);
  const json::Value* running = status.find("running");
  // Plain output is one word; a missing or non-boolean running field reads as stopped.
  const bool is_running = running != nullptr && running->is_bool() && running->as_bool();
  return print(is_running ? "running\n" : "stopped\n");
}

}  // namespace kestrune::cli
