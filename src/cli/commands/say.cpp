// `say`: through the daemon when one runs, otherwise in this process.
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>

#include "backends/factory.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "cli/commands/common.hpp"
#include "cli/dispatch_arms.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "protocol/protocol.hpp"
#include "request_service/client.hpp"
#include "request_service/request_handling.hpp"

namespace kestrune::cli {

namespace {

// The text of a say request: the argument, or all of standard input when that is not a terminal.
Result<std::string> say_text(const SayArgs& args) {
  if (args.text) return *args.text;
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
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return fail_os("read working directory");
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return paths::join(cwd, out);
}

}  // namespace

Result<void> run_say(const SayArgs& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  const std::string text = TRY(say_text(args));
  if (!text::has_non_white_space(text)) return fail("text must not be empty");
  if (text.size() > config.daemon.max_text_bytes)
    return fail("text exceeds " + std::to_string(config.daemon.max_text_bytes) + " bytes");
  const std::string output = args.out ? TRY(absolute_output(args.out->string()))
                                      : paths::join(paths.state_dir, "last.wav");
  // Requests and replies carry the path as UTF-8; one they cannot carry is refused unwritten.
  if (!text::is_valid_utf8(output)) return fail("path contains invalid UTF-8 characters");
  const voices::VoiceSelection voice =
      args.voice ? TRY(voices::VoiceSelection::from_str(*args.voice)) : config.model.voice;
  TRY(request_service::resolve_selection(config, voice));

  protocol::Command::Say say;
  say.text = text;
  const float request_speed = args.speed.value_or(1.0f);
  say.speed = request_speed;
  say.voice = voice;
  say.output = output;
  say.no_play = args.no_play;
  protocol::Request request = make_request(protocol::Command{std::move(say)});
  // Nor can they carry a speed that is not finite: answer as the engine does on either road.
  if (!std::isfinite(request_speed)) {
    return request_service::print_response(protocol::Response::error(
        request.id, "runtime", engine::check_speed(request_speed).error()));
  }

  std::optional<protocol::Response> reply =
      TRY(request_service::try_send_request(paths.socket(), request));
  if (reply) return request_service::print_response(*reply);

  // No daemon: speak in this process, where --out as written names the same file and is reported
  // as written.
  if (args.out) std::get<protocol::Command::Say>(request.command.value).output = args.out->string();
  const engine::Engine engine = TRY(engine::Engine::load(config, paths, backends::build_backend));
  return request_service::print_response(
      request_service::handle_request(engine, config, paths.state_dir, request));
}

}  // namespace kestrune::cli
