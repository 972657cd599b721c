// The daemon command and the hidden worker roles. Each role only decodes its argument and hands
// over to the module that owns it.
#include <signal.h>

#include "backends/audio_cpp/worker.hpp"
#include "base/signal_flags.hpp"
#include "cli/dispatch_arms.hpp"
#include "request_service/playback.hpp"
#include "request_service/process_worker.hpp"
#include "request_service/serve.hpp"

namespace kestrune::cli {

Result<void> run_daemon(const paths::AppPaths& paths) {
  // SIGINT and SIGTERM only set the stop flag while the daemon runs; the serve loop checks it
  // after every pass, so a signal takes effect within about 10 ms.
  const signal_flags::Flag stop = signal_flags::make_flag();
  signal_flags::Registration on_interrupt =
      TRY(signal_flags::set_on(SIGINT, stop), "register daemon signal handler");
  signal_flags::Registration on_terminate =
      TRY(signal_flags::set_on(SIGTERM, stop), "register daemon signal handler");
  return request_service::serve(paths.config_file, paths, *stop);
}

Result<void> run_request_worker(const TopCommand::RequestWorker& args) {
  return request_service::worker(args.spec);
}

Result<void> run_voice_playback(const TopCommand::VoicePlayback& args) {
  return request_service::voice_playback(args.output.string());
}

Result<void> run_audiocpp_worker(const TopCommand::AudioCppWorker& args) {
  return audio_cpp::run_worker(args.spec);
}

}  // namespace kestrune::cli
