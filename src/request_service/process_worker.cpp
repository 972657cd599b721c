#include "request_service/process_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "backends/audio_cpp/location.hpp"
#include "base/json_read.hpp"
#include "engine/engine.hpp"
#include "protocol/lines.hpp"
#include "protocol/protocol.hpp"
#include "request_service/child_control.hpp"
#include "request_service/request_handling.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::request_service {

namespace {

Result<void> add_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail_os("make worker pipe nonblocking");
  return {};
}

// Keeps a private copy of standard output for the protocol and points descriptor 1 at standard
// error, so that native code printing to stdout cannot corrupt the reply lines.
Result<Fd> take_protocol_output() {
  Fd protocol_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!protocol_out) return fail_os("keep worker protocol output");
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return fail_os("redirect worker standard output");
  return protocol_out;
}

}  // namespace

Result<std::string> WorkerConfig::to_json() const {
  json::Value config_value = TRY(config.to_json_value());
  json::Value paths_value = TRY(paths.to_json_value());
  json::Value value =
      json::Value::object({{"config", std::move(config_value)}, {"paths", std::move(paths_value)}});
  return json::write_compact(value);
}

Result<WorkerConfig> WorkerConfig::from_json_text(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  json::Value config_value;
  json::Value paths_value;
  json::ObjectReader in(value, "struct WorkerConfig");
  in.required("config", config_value).required("paths", paths_value);
  TRY(in.finish());
  config::Config config = TRY(config::Config::from_json(config_value));
  paths::AppPaths paths = TRY(paths::AppPaths::from_json(paths_value));
  return WorkerConfig{std::move(config), std::move(paths)};
}

ProcessWorker::~ProcessWorker() { kill_group(child); }

Result<ProcessWorker> ProcessWorker::start(const config::Config& config,
                                           const paths::AppPaths& paths,
                                           const std::string& program) {
  const std::string spec = TRY((WorkerConfig{config, paths}.to_json()));
  process::Command cmd(program, {"__request-worker", spec});
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  cmd.own_process_group = true;
  // Only the Supertonic backend loads native libraries in the worker itself; the audio.cpp
  // worker gets its own loader path from the backend.
  if (config.backend.kind == "supertonic") {
    const runtime::LibraryPathReport report =
        runtime::discover(runtime::LibrarySettings::from(config.backend), paths.config_file,
                          runtime::ProcessInputs::from_process());
    if (auto loader = TRY(runtime::reexec_loader_path(report))) {
      cmd.env[std::string(runtime::kLoaderPathVar)] = *loader;
      cmd.env[std::string(runtime::kReadyVar)] = std::string("1");
    }
  }
  configure_child_parent_death(cmd);

  ProcessWorker worker;
  worker.child = TRY(process::Child::start(cmd), "start synthesis worker");
  if (!worker.child.stdin_pipe()) return fail("worker stdin");
  if (!worker.child.stdout_pipe()) return fail("worker stdout");
  worker.started = Clock::now();
  TRY(add_nonblocking(worker.input()));
  TRY(add_nonblocking(worker.output()));
  return worker;
}

Result<void> worker(std::string_view spec_text) {
  const WorkerConfig frozen =
      TRY(WorkerConfig::from_json_text(spec_text), "decode frozen worker configuration");
  const Fd out = TRY(take_protocol_output());
  const engine::Engine engine = TRY(engine::Engine::load(frozen.config, frozen.paths));
  TRY(protocol::write_response(out.get(),
                               protocol::Response{protocol::kProtocolVersion, "ready",
                                                  status_payload(engine, frozen.config)}));
  for (;;) {
    const protocol::Request request =
        TRY(protocol::read_request(STDIN_FILENO, protocol::kMaxRequestBytes));
    if (std::holds_alternative<protocol::Command::Shutdown>(request.command.value)) return {};
    const auto* say = std::get_if<protocol::Command::Say>(&request.command.value);
    const protocol::Response reply =
        say != nullptr && say->no_play
            ? handle_request_with_cancellation(engine, frozen.config, frozen.paths.state_dir,
                                               request)
            : protocol::Response::error(request.id, "invalid_request",
                                        "worker only accepts file synthesis");
    TRY(protocol::write_response(out.get(), reply));
  }
}

}  // namespace kestrune::request_service
