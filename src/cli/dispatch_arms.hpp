#pragma once
// The arms of the dispatcher, one per command, grouped by the files that hold them.
#include <string>

#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "config/paths.hpp"

namespace kestrune::cli {

// The client commands and listings (commands/: say, status, voices, audio_devices, and control
// for stop and cancel).
Result<void> run_say(const SayArgs& args, const paths::AppPaths& paths);
Result<void> run_status(const TopCommand::Status& args, const paths::AppPaths& paths);
Result<void> run_stop(const paths::AppPaths& paths);
Result<void> run_cancel(const TopCommand::Cancel& args, const paths::AppPaths& paths);
Result<void> run_voices(const TopCommand::Voices& args, const paths::AppPaths& paths);
Result<void> run_audio_devices(const TopCommand::AudioDevices& args, const paths::AppPaths& paths);

// The daemon and the worker roles (dispatch_roles.cpp).
Result<void> run_daemon(const paths::AppPaths& paths);
Result<void> run_request_worker(const TopCommand::RequestWorker& args);
Result<void> run_voice_playback(const TopCommand::VoicePlayback& args);
Result<void> run_audiocpp_worker(const TopCommand::AudioCppWorker& args);

// The native-library preparation of `say` and `benchmark` (dispatch_reexec.cpp): returns to go
// on in this process, or does not return at all when the process image is replaced.
Result<void> prepare_native_library_path(const std::string& config_file);

// Test seam: `hook` (when set) runs in the first image after the configuration was handed over,
// just before the image is replaced, so a test can change the file between the two images.
void set_before_reexec_for_testing(void (*hook)());

}  // namespace kestrune::cli
