// The client commands: `say` (through the daemon, or in this process when none runs), `status`,
// `stop`, `cancel`, and the `voices` and `audio-devices` listings.
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>

#include "audio_devices/audio_devices.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/voices.hpp"
#include "cli/dispatch_arms.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "protocol/lines.hpp"
#include "protocol/protocol.hpp"
#include "request_service/client.hpp"
#include "request_service/jobs.hpp"
#include "request_service/request_handling.hpp"

namespace kestrune::cli {

namespace {

// Writes the whole of `text` to standard output; a failed write comes back as the error.
Result<void> print(const std::string& text) {
  TRY(write_all(STDOUT_FILENO, text));
  return {};
}

// Keys are sorted so that the printed JSON has a stable order, and a newline ends the output.
Result<void> print_pretty(const json::Value& value) {
  std::string text = TRY(json::write_pretty(value, json::Order::SortedKeys));
  return print(text + "\n");
}

// Every request carries the current protocol version and a fresh id, so each call here yields a
// distinct request.
protocol::Request make_request(protocol::Command command) {
  return protocol::Request{protocol::kProtocolVersion, request_service::fresh_id(),
                           std::move(command)};
}

// The text of a say request: the argument, or all of standard input when that is not a terminal.
Result<std::string> say_text(const SayArgs& args) {
  if (args.text) return *args.text;
  // Refusing a terminal keeps the command from waiting silently for typed input.
  if (::isatty(STDIN_FILENO)) return fail("provide text as an argument or pipe text to stdin");
  std::string text = TRY(read_all(STDIN_FILENO), "read stdin");
  if (!text::is_valid_utf8(text))
    return fail(Error("stream did not contain valid UTF-8").context("read stdin"));
  return text;
}

// A relative --out names a file under the client's working directory, whichever process writes
// it; the daemon's own working directory is not the user's.
Result<std::string> absolute_output(const std::string& out) {
  if (out.empty() || out.front() == '/') return out;
  // The buffer holds 4096 bytes; a longer working directory makes getcwd fail, and that failure is
  // returned as an error.
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return fail_os("read working directory");
  // Trims the buffer to the text before its first NUL, so "/home/u" joined with "a.wav" gives
  // "/home/u/a.wav" and no padding.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return paths::join(cwd, out);
}

// Sends `request` and prints the reply; fails when no daemon runs.
Result<void> send_to_daemon(const paths::AppPaths& paths, const protocol::Request& request) {
  // An empty reply means no daemon answered on the socket; any other failure to send propagates as
  // an error.
  std::optional<protocol::Response> reply =
      TRY(request_service::try_send_request(paths.socket(), request));
  if (!reply) return fail("daemon is not running");
  return request_service::print_response(*reply);
}

// The "devices" entries of an inventory (none when it has no such array).
const json::Value::Array& devices_of(const json::Value& inventory) {
  // A static empty array lets the function return a reference that stays valid when the inventory
  // lacks "devices".
  static const json::Value::Array none;
  const json::Value* devices = inventory.find("devices");
  return devices != nullptr && devices->is_array() ? devices->items() : none;
}

// Returns an empty string when the key is missing or its value is not a string, so callers can
// print it directly.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Builds the status reported when no daemon answers: "running" is false, and the daemon-only
// fields are null, empty or false, while model, language, audio and requested backend come from
// the loaded configuration.
json::Value local_status(const config::Config& config) {
  json::Value backend = json::Value::object({
      {"kind", config.backend.kind},
      {"requested", json::Value::object({{"runtime", backend::name(config.backend.runtime)},
                                         {"device", config.backend.device}})},
      {"effective", json::Value()},
      {"supported_capabilities", json::Value::array({"cpu", "cuda", "vulkan", "hip", "openvino"})},
      {"fallback_policy", backend::name(config.backend.fallback)},
      {"fallback_used", false},
      {"placement_verified", false},
      {"evidence", json::Value::array()},
      {"requests", json::Value::object({{"active", json::Value()},
                                        {"queued", json::Value::array()},
                                        {"capacity", 8},
                                        {"loading", false},
                                        {"worker_ready", false}})},
  });
  json::Value status = json::Value::object({
      {"type", "status"},
      {"running", false},
      {"pid", json::Value()},
      {"model", config.model.name},
      {"language", config.model.language},
      {"sample_rate", json::Value()},
      {"audio", audio_devices::status(config.audio.device, std::nullopt, std::nullopt)},
      {"backend", std::move(backend)},
  });
  // Sorting makes this object's key order match that of any other status printed with sorted keys.
  status.sort_keys();
  return status;
}

// Adds what the saved configuration says about the audio output to a status object.
Result<void> complete_audio(json::Value& status, const std::string& config_file) {
  // Loads the configuration again from the file, so "saved" shows what is on disk now, not what
  // the daemon started with.
  const config::Config config = TRY(config::Config::load(config_file));
  json::Value* audio = status.find("audio");
  // A missing or non-object "audio" member is replaced by an empty object, so the members below
  // always have somewhere to go.
  if (audio == nullptr || !audio->is_object()) audio = &status.set("audio", json::Value::object());
  const json::Value* requested = audio->find("requested");
  const std::optional<std::string> requested_device = requested != nullptr && requested->is_string()
                                                          ? std::optional(requested->as_string())
                                                          : std::nullopt;
  audio->set("saved", config.audio.device);
  // True unless a requested device string exists and equals the saved one; for example, requested
  // "default" with saved "hw:1" gives true, and so does a status with no requested device.
  audio->set("restart_required", !(requested_device && *requested_device == config.audio.device));
  if (requested_device) {
    const json::Value inventory = audio_devices::inventory("output", *requested_device);
    json::Value available;
    // For the default device "available" stays null; only a named device is looked up in the
    // inventory.
    if (!audio_devices::is_default(*requested_device)) {
      bool found = false;
      // Any matching entry marked available sets `found`; the loop does not stop early, but later
      // entries cannot clear it.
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
    // Null when the inventory reports no error.
    audio->set("discovery_error", discovery_error ? *discovery_error : json::Value());
  }
  // Sorts again because "saved", "restart_required" and the availability members were just added.
  status.sort_keys();
  return {};
}

}  // namespace

Result<void> run_say(const SayArgs& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  const std::string text = TRY(say_text(args));
  // Text made only of white space counts as empty.
  if (!text::has_non_white_space(text)) return fail("text must not be empty");
  // The limit is in bytes, not characters, so multibyte UTF-8 text reaches it sooner.
  if (text.size() > config.daemon.max_text_bytes)
    return fail("text exceeds " + std::to_string(config.daemon.max_text_bytes) + " bytes");
  // Without --out the audio goes to last.wav in the state directory.
  const std::string output = args.out ? TRY(absolute_output(args.out->string()))
                                      : paths::join(paths.state_dir, "last.wav");
  // Requests and replies carry the path as UTF-8; one they cannot carry is refused unwritten.
  if (!text::is_valid_utf8(output)) return fail("path contains invalid UTF-8 characters");
  const voices::VoiceSelection voice =
      args.voice ? TRY(voices::VoiceSelection::from_str(*args.voice)) : config.model.voice;
  // An unknown or unusable voice fails here, before any request is sent or any engine loaded.
  TRY(request_service::resolve_selection(config, voice));

  protocol::Command::Say say;
  say.text = text;
  // Without --speed the request asks for speed 1.0.
  const float request_speed = args.speed.value_or(1.0f);
  say.speed = request_speed;
  say.voice = voice;
  say.output = output;
  say.no_play = args.no_play;
  const protocol::Request request = make_request(protocol::Command{std::move(say)});
  // Nor can they carry a speed that is not finite: answer as the engine does on either road.
  if (!std::isfinite(request_speed)) {
    return request_service::print_response(protocol::Response::error(
        request.id, "runtime", engine::check_speed(request_speed).error()));
  }

  // Only now, with every check passed, is the daemon tried; its reply is printed as is.
  std::optional<protocol::Response> reply =
      TRY(request_service::try_send_request(paths.socket(), request));
  if (reply) return request_service::print_response(*reply);

  // No daemon: speak in this process.
  const engine::Engine engine = TRY(engine::Engine::load(config, paths));
  return request_service::print_response(
      request_service::handle_request(engine, config, paths.state_dir, request));
}

Result<void> run_status(const TopCommand::Status& args, const paths::AppPaths& paths) {
  // The status comes from the daemon when one answers, else from the configuration; either way the
  // audio part is completed from the saved file.
  std::optional<protocol::Response> reply = TRY(request_service::try_send_request(
      paths.socket(), make_request(protocol::Command{protocol::Command::Status{}})));
  json::Value status;
  if (reply) {
    status = reply->result.to_value();
  } else {
    status = local_status(TRY(config::Config::load(paths.config_file)));
  }
  TRY(complete_audio(status, paths.config_file));
  if (args.json) return print_pretty(status);
  const json::Value* running = status.find("running");
  // Anything but a boolean true under "running" prints "stopped".
  const bool is_running = running != nullptr && running->is_bool() && running->as_bool();
  return print(is_running ? "running\n" : "stopped\n");
}

Result<void> run_stop(const paths::AppPaths& paths) {
  // Unlike `say` and `status`, `stop` has no local fallback: without a daemon it fails.
  return send_to_daemon(paths, make_request(protocol::Command{protocol::Command::Shutdown{}}));
}

Result<void> run_cancel(const TopCommand::Cancel& args, const paths::AppPaths& paths) {
  // Cancel forwards the id unchecked; the daemon's reply says whether it matched a request.
  return send_to_daemon(
      paths, make_request(protocol::Command{protocol::Command::Cancel{args.request_id}}));
}

Result<void> run_voices(const TopCommand::Voices& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  // In the text listing an asterisk marks the voice that the configuration selects, and columns
  // are separated by tabs.
  const std::vector<voices::Voice> list = TRY(voices::available(config, paths));
  if (args.json) {
    json::Value::Array entries;
    for (const voices::Voice& voice : list)
      entries.push_back(json::Value::object(
          {{"active", config.model.voice.matches(voice)}, {"id", voice.id}, {"name", voice.name}}));
    return print_pretty(json::Value::array(std::move(entries)));
  }
  std::string out;
  for (const voices::Voice& voice : list)
    out += std::string(config.model.voice.matches(voice) ? "*" : " ") + "\t" +
           std::to_string(voice.id) + "\t" + voice.name + "\n";
  return print(out);
}

Result<void> run_audio_devices(const TopCommand::AudioDevices& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  const json::Value inventory = audio_devices::inventory("output", config.audio.device);
  // Both --json and --detailed print the full inventory unchanged.
  if (args.json || args.detailed) return print_pretty(inventory);
  std::string out;
  for (const json::Value& device : devices_of(inventory))
    out += text_member(device, "selector") + "\t" + text_member(device, "label") + "\n";
  TRY(print(out));
  const json::Value* error = inventory.find("error");
  if (error != nullptr && error->is_string())
    (void)write_all(STDERR_FILENO, error->as_string() + "\n");
  return {};
}

}  // namespace kestrune::cli
