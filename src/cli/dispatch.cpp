#include "cli/dispatch.hpp"

#include "audio_cpp/worker.hpp"

namespace kestrune::cli {

namespace {

// What every arm sees besides its own arguments.
struct Context {
  const Cli& cli;
  const paths::AppPaths& paths;
};

Result<void> not_available(const Context& ctx) {
  return fail(ctx.cli.command.name() + " is not available yet");
}

// One arm per command, in the order of the command line. An arm whose work has not been built
// yet reports so; each is replaced where its command is implemented.
Result<void> run(const TopCommand::AudioDevices&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::RequestWorker&, const Context& ctx) {
  return not_available(ctx);
}
Result<void> run(const TopCommand::VoicePlayback&, const Context& ctx) {
  return not_available(ctx);
}
Result<void> run(const TopCommand::VoicePreview&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::AudioCppProbe&, const Context& ctx) {
  return not_available(ctx);
}
Result<void> run(const TopCommand::AudioCppWorker& worker, const Context&) {
  return audio_cpp::run_worker(worker.spec);
}
Result<void> run(const TopCommand::InventoryProbe&, const Context& ctx) {
  return not_available(ctx);
}
Result<void> run(const TopCommand::NpuPrecompile&, const Context& ctx) {
  return not_available(ctx);
}
Result<void> run(const TopCommand::Daemon&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::Status&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const SayArgs&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const BenchmarkArgs&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::Stop&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::Cancel&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::Voices&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::Config&, const Context& ctx) { return not_available(ctx); }
Result<void> run(const TopCommand::Setup&, const Context& ctx) { return not_available(ctx); }

}  // namespace

Result<void> dispatch(const Cli& cli, const paths::AppPaths& paths) {
  const Context ctx{cli, paths};
  return std::visit([&](const auto& command) { return run(command, ctx); }, cli.command.value);
}

}  // namespace kestrune::cli
