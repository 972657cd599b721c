// The daemon command and the hidden worker roles. Each role only decodes its argument and hands
// over to the module that owns it.
#include <signal.h>

#include <atomic>

#include "backends/audio_cpp/worker.hpp"
#include "cli/dispatch_arms.hpp"
#include "request_service/playback.hpp"
#include "request_service/process_worker.hpp"
#include "request_service/serve.hpp"

namespace kestrune::cli {

namespace {

// Set by SIGINT and SIGTERM while the daemon runs; never cleared. The daemon checks it after every
// pass, so a signal takes effect within about 10 ms.
std::atomic<bool> daemon_stop{false};

extern "C" void set_daemon_stop(int) { daemon_stop.store(true, std::memory_order_relaxed); }

Result<void> set_stop_on(int sig) {
  struct sigaction action {};
  action.sa_handler = set_daemon_stop;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, nullptr) != 0) return fail_os("register daemon signal handler");
  return {};
}

}  // namespace

Result<void> run_daemon(const paths::AppPaths& paths) {
  TRY(set_stop_on(SIGINT));
  TRY(set_stop_on(SIGTERM));
  return request_service::serve(paths.config_file, paths, daemon_stop);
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
