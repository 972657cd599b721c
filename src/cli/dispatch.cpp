#include "cli/dispatch.hpp"

#include <cstdlib>
#include <string>
#include <variant>

#include "backends/factory.hpp"
#include "cli/commands/benchmark.hpp"
#include "cli/commands/config_command.hpp"
#include "cli/dispatch_arms.hpp"
#include "cli/dispatch_probes.hpp"
#include "config/config_file.hpp"
#include "config/paths.hpp"
#include "runtime/discovery.hpp"
#include "setup/entry.hpp"
#include "setup/install/install_guard.hpp"
#include "setup/menu/voice_preview.hpp"

namespace kestrune::cli {

namespace {

// What every arm sees besides its own arguments.
struct Context {
  const Cli& cli;
  const paths::AppPaths& paths;
};

// One arm per command, in the order of the command line.
Result<void> run(const TopCommand::AudioDevices& args, const Context& ctx) {
  return run_audio_devices(args, ctx.paths);
}
Result<void> run(const TopCommand::RequestWorker& args, const Context&) {
  return run_request_worker(args);
}
Result<void> run(const TopCommand::VoicePlayback& args, const Context&) {
  return run_voice_playback(args);
}
Result<void> run(const TopCommand::VoicePreview& args, const Context&) {
  return voice_preview::worker(args.request);
}
Result<void> run(const TopCommand::AudioCppProbe& args, const Context&) {
  return run_audiocpp_probe(args);
}
Result<void> run(const TopCommand::AudioCppWorker& args, const Context&) {
  return run_audiocpp_worker(args);
}
Result<void> run(const TopCommand::InventoryProbe& args, const Context&) {
  return run_inventory_probe(args);
}
Result<void> run(const TopCommand::NpuPrecompile& args, const Context&) {
  return run_npu_precompile(args);
}
Result<void> run(const TopCommand::Daemon&, const Context& ctx) { return run_daemon(ctx.paths); }
Result<void> run(const TopCommand::Status& args, const Context& ctx) {
  return run_status(args, ctx.paths);
}
Result<void> run(const SayArgs& args, const Context& ctx) {
  TRY(prepare_native_library_path(ctx.paths.config_file));
  return run_say(args, ctx.paths);
}
Result<void> run(const BenchmarkArgs& args, const Context& ctx) {
  TRY(prepare_native_library_path(ctx.paths.config_file));
  return run_benchmark(args, ctx.paths, backends::build_backend);
}
Result<void> run(const TopCommand::Stop&, const Context& ctx) { return run_stop(ctx.paths); }
Result<void> run(const TopCommand::Cancel& args, const Context& ctx) {
  return run_cancel(args, ctx.paths);
}
Result<void> run(const TopCommand::Voices& args, const Context& ctx) {
  return run_voices(args, ctx.paths);
}
Result<void> run(const TopCommand::Config& args, const Context& ctx) {
  return config_command(args.command, ctx.paths.config_file, ctx.paths);
}
Result<void> run(const TopCommand::Setup& args, const Context& ctx) {
  return setup::run_setup(args.command, ctx.paths);
}

// Whether this image is one that `say` or `benchmark` started again with its loader path: it
// carries the guard that start sets, and works from what its first image read.
bool started_again(const Cli& cli) {
  const bool road = std::holds_alternative<SayArgs>(cli.command.value) ||
                    std::holds_alternative<BenchmarkArgs>(cli.command.value);
  return road && std::getenv(std::string(runtime::kReadyVar).c_str()) != nullptr;
}

}  // namespace

Result<void> run_with_paths_and_prepare(const Cli& cli, paths::AppPaths paths) {
  if (cli.config) paths.config_file = cli.config->string();
  // A FIFO given with --config can be read only once, however many of the command's steps look
  // at the configuration; a regular file is read afresh by each, so that a change another
  // command saved meanwhile is not lost.
  config::ReadOnce once(paths.config_file, setup::install_guard::check_interrupted);
  // Any other command reads the file itself: a configuration handed to it by whoever started it
  // did not come from the file, and `config set` would save it there.
  if (started_again(cli)) {
    TRY(config::take_over_config_file(once));
  } else {
    config::ignore_config_handoff();
  }
  const Context ctx{cli, paths};
  return std::visit([&](const auto& command) { return run(command, ctx); }, cli.command.value);
}

Result<void> dispatch(const Cli& cli, const paths::AppPaths& paths) {
  return run_with_paths_and_prepare(cli, paths);
}

}  // namespace kestrune::cli
