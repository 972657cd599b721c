/*
 * Carries the daemon's configuration and paths into the worker as one compact JSON argument,
 * starts this executable in the worker role with it, and, on the worker side, decodes that
 * argument, loads the engine, writes a ready line and answers request lines one at a time. The
 * daemon side (start) and the worker side (worker) meet only through that argument, the
 * environment set for the loader and the two pipes. The worker writes its reply to each request
 * before it reads the next, so replies come back in request order.
 */
#include "request_service/process_worker.hpp"

#include <unistd.h>

#include "backends/factory.hpp"
#include "base/json_read.hpp"
#include "engine/backend_kind.hpp"
#include "engine/engine.hpp"
#include "protocol/lines.hpp"
#include "protocol/protocol.hpp"
#include "request_service/child_control.hpp"
#include "request_service/request_handling.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::request_service {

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

ProcessWorker::~ProcessWorker() { child.kill_and_reap(); }

Result<ProcessWorker> ProcessWorker::start(const config::Config& config,
                                           const paths::AppPaths& paths,
                                           const std::string& program) {
  // The extra parentheses keep the comma inside the braced initializer from splitting the macro's
  // arguments.
  const std::string spec = TRY((WorkerConfig{config, paths}.to_json()));
  process::Command cmd(program, {"__request-worker", spec});
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  // A group of its own lets the destructor's kill_and_reap end the worker together with any
  // children it starts.
  cmd.own_process_group = true;
  // A backend whose native libraries load in the worker itself needs the loader path set for it;
  // the others start children of their own that get theirs.
  const engine::BackendTraits* kind = engine::traits_of(config.backend.kind);
  // A backend kind without traits gets no loader path set here.
  if (kind != nullptr && !kind->native_in_children) {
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
  // Both pipes were requested above; returning here destroys the local worker, whose destructor
  // kills and reaps the child just started.
  if (!worker.child.stdin_pipe()) return fail("worker stdin");
  if (!worker.child.stdout_pipe()) return fail("worker stdout");
  worker.started = Clock::now();
  // Non-blocking ends let the serve loop send a request line in pieces, tracked by sent, and take
  // reply bytes as they come, without stalling its other connections.
  TRY(set_nonblocking(worker.input(), true), "make worker pipe nonblocking");
  TRY(set_nonblocking(worker.output(), true), "make worker pipe nonblocking");
  return worker;
}

Result<void> worker(std::string_view spec_text) {
  const WorkerConfig frozen =
      TRY(WorkerConfig::from_json_text(spec_text), "decode frozen worker configuration");
  const Fd out = TRY(take_standard_output(), "synthesis worker");
  const engine::Engine engine =
      TRY(engine::Engine::load(frozen.config, frozen.paths, backends::build_backend));
  // A bad spec or a failed engine load ends the worker before this line, so the daemon never sees
  // a ready line from it.
  TRY(protocol::write_response(out.get(),
                               protocol::Response{protocol::kProtocolVersion, "ready",
                                                  status_payload(engine, frozen.config)}));
  for (;;) {
    // A failed read ends the role through TRY; a shutdown request ends it without an error.
    const protocol::Request request =
        TRY(protocol::read_request(STDIN_FILENO, protocol::kMaxRequestBytes));
    if (std::holds_alternative<protocol::Command::Shutdown>(request.command.value)) return {};
    const auto* say = std::get_if<protocol::Command::Say>(&request.command.value);
    // Only say requests marked no_play reach the engine; status, cancel and say requests that
    // would play all get invalid_request under their own id.
    const protocol::Response reply =
        say != nullptr && say->no_play
            ? handle_request_with_cancellation(engine, frozen.config, frozen.paths.state_dir,
                                               request)
            : protocol::Response::error(request.id, "invalid_request",
                                        "worker only accepts file synthesis");
    // A failed write also ends the worker through TRY.
    TRY(protocol::write_response(out.get(), reply));
  }
}

}  // namespace kestrune::request_service
