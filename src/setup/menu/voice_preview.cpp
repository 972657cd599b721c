// The voice sample: its job, the child that synthesises it and the preview object of the menu.
#include "setup/menu/voice_preview.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backends/audio_cpp/worker.hpp"
#include "backends/factory.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "engine/engine.hpp"
#include "request_service/child_control.hpp"
#include "request_service/request_handling.hpp"
#include "request_service/socket.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::voice_preview {

namespace fs = std::filesystem;

namespace {

// Message for a child that exited unsuccessfully, whether it was synthesising or playing; poll
// hands it back as an error for the menu to show.
constexpr std::string_view kFailed =
    "Voice sample failed; check the model, runtime and audio output with setup check.";

// Nanoseconds since the Unix epoch, 0 before it.
std::int64_t epoch_nanos() {
  // The wall clock serves here only as a name suffix for the sample directory; a negative count
  // from a clock set before 1970 is clamped to 0 by the return below.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

}  // namespace

// Each part is serialised by its own to_json_value, and AsStored writes the keys in the order
// given here: config, paths, output.
Result<std::string> Job::to_json() const {
  json::Value c = TRY(config.to_json_value());
  json::Value p = TRY(paths.to_json_value());
  json::Value job =
      json::Value::object({{"config", std::move(c)}, {"paths", std::move(p)}, {"output", output}});
  return json::write_compact(job, json::Order::AsStored);
}

// ObjectReader collects the three required fields, and finish reports a missing or duplicate key
// before config and paths are rebuilt, so a partial job never reaches the engine.
Result<Job> Job::from_json_text(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  json::Value config_value;
  json::Value paths_value;
  std::string output;
  json::ObjectReader in(value, "struct Job");
  in.required("config", config_value).required("paths", paths_value).required("output", output);
  TRY(in.finish());
  config::Config config = TRY(config::Config::from_json(config_value));
  paths::AppPaths paths = TRY(paths::AppPaths::from_json(paths_value));
  return Job{std::move(config), std::move(paths), std::move(output)};
}

// Core dumps are turned off before the model loads; the config already names one voice id (set in
// start), which resolve_selection turns into the engine's voice number before kSampleText is
// written to job.output.
Result<void> worker(std::string_view job_text) {
  const Job job = TRY(Job::from_json_text(job_text));
  TRY(audio_cpp::disable_core_dumps());
  const engine::Engine engine =
      TRY(engine::Engine::load(job.config, job.paths, backends::build_backend));
  const std::int32_t voice =
      TRY(request_service::resolve_selection(job.config, job.config.model.voice));
  TRY(engine.synthesize(kSampleText, voice, job.output, 1.0F));
  return {};
}

VoicePreview::VoicePreview(config::Config config, paths::AppPaths paths,
                           std::vector<std::int32_t> voices, bool model_installed, Hooks hooks)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      voices_(std::move(voices)),
      model_installed_(model_installed),
      hooks_(std::move(hooks)) {}

// Each step checks its own state, so stop may run after a partial start, repeatedly, from poll and
// toggle, and from the destructor; an error while removing the directory is dropped through ec.
void VoicePreview::stop() {
  if (child_) {
    child_->kill_and_reap();
    child_.reset();
  }
  if (sample_dir_) {
    std::error_code ec;
    fs::remove_all(*sample_dir_, ec);
    sample_dir_.reset();
  }
  playing_ = false;
}

// Any running child, whether synthesising or playing, means Space stops it; otherwise a new sample
// starts, and a failed start is undone by stop so no directory or child is left behind.
Result<std::string> VoicePreview::toggle(size_t index) {
  if (child_) {
    stop();
    return std::string("Sample stopped \u00b7 Space to replay");
  }
  Result<std::string> r = start(index);
  if (!r) stop();
  return r;
}

Result<std::string> VoicePreview::start(size_t index) {
  if (!model_installed_) return fail("Install this model first to preview its voices.");
  if (index >= voices_.size()) return fail("unknown preview voice");
  const std::int32_t voice = voices_[index];

  // The runtime directory is the daemon's: it must be ours and private before a sample goes in.
  const std::string& runtime_dir = paths_.runtime_dir;
  // The 0700 mkdir is tried first; if it fails for a reason other than EEXIST, such as missing
  // parents, create_directories and chmod are tried instead; check_runtime_directory then judges
  // the result whether it was just made or already existed.
  if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec) return fail(Error::os(ec.value()));
    (void)::chmod(runtime_dir.c_str(), 0700);
  }
  TRY(request_service::check_runtime_directory(runtime_dir));
  // For pid 4242 the name looks like runtime_dir + "/voice-preview-4242-" followed by the
  // nanosecond count; this mkdir has no EEXIST allowance, so an existing name fails the start.
  const std::string dir = runtime_dir + "/voice-preview-" + std::to_string(::getpid()) + "-" +
                          std::to_string(epoch_nanos());
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Error::last_os());
  sample_dir_ = dir;

  // The job works on a copy, so config_ keeps its stored voice for later toggles; only the copy is
  // pinned to the chosen id and given the Error fallback.
  Job job{config_, paths_, dir + "/sample.wav"};
  job.config.model.voice = voices::VoiceSelection::id(voice);
  job.config.backend.fallback = backend::Fallback::Error;
  const std::string text = TRY(job.to_json());

  // The whole job travels as the child's second argument, and all three standard streams go to
  // null so nothing the child prints lands on the menu frame.
  process::Command cmd(hooks_.executable, {"__voice-preview", text});
  cmd.in = cmd.out = cmd.err = process::Stdio::Null;
  cmd.own_process_group = true;
  // Only non-audiocpp backends get the discovered loader path, passed under kLoaderPathVar; when
  // discovery reports none, the child's environment is left as it is.
  if (job.config.backend.kind != "audiocpp") {
    const runtime::LibraryPathReport report =
        runtime::discover(runtime::LibrarySettings::from(job.config.backend), job.paths.config_file,
                          runtime::ProcessInputs::from_process());
    if (auto loader = TRY(runtime::reexec_loader_path(report)))
      cmd.env[std::string(runtime::kLoaderPathVar)] = *loader;
  }
  request_service::configure_child_parent_death(cmd);
  child_ = TRY(process::Child::start(cmd), "start voice sample synthesis");
  // started_ is set here and not in start_playback, so the limit in poll is counted from the start
  // of synthesis through to the end of playback.
  playing_ = false;
  started_ = hooks_.now();
  return std::string("Preparing sample \u00b7 Space to stop");
}

// Called by poll only after synthesis succeeded; playing_ set to true tells the next poll that the
// child which ended was the player.
Result<std::string> VoicePreview::start_playback() {
  if (!sample_dir_) return fail("missing sample directory");
  process::Command cmd(hooks_.executable, {"__voice-playback", *sample_dir_ + "/sample.wav"});
  cmd.in = cmd.out = cmd.err = process::Stdio::Null;
  cmd.own_process_group = true;
  request_service::configure_child_parent_death(cmd);
  child_ = TRY(process::Child::start(cmd), "Start voice sample playback worker");
  playing_ = true;
  return std::string("Preparing playback \u00b7 Space to stop");
}

Result<std::optional<std::string>> VoicePreview::poll() {
  if (!child_) return std::optional<std::string>();
  // Time is checked before the exit status; with the default 120 s limit, a poll at 120.1 s stops
  // the child even if it was about to finish.
  if (hooks_.now() - started_ > hooks_.limit) {
    stop();
    return fail("Voice sample timed out; check the selected runtime.");
  }
  Result<std::optional<process::ExitStatus>> ended = child_->try_wait();
  if (!ended) {
    stop();
    return fail(std::move(ended.error()));
  }
  // Still running: no new message, and the menu keeps showing the last one.
  if (!*ended) return std::optional<std::string>();
  // The group may hold what the child started; it goes with the child.
  child_->kill_and_reap();
  child_.reset();
  if (!(*ended)->success()) {
    stop();
    return fail(std::string(kFailed));
  }
  // Playback has ended: stop deletes the sample directory, so the next Space synthesises a fresh
  // sample instead of replaying the old file.
  if (playing_) {
    stop();
    return std::optional<std::string>("Sample finished \u00b7 Space to replay");
  }
  // Synthesis has ended: the written sample.wav is handed to a playback child and its message
  // replaces the current one.
  Result<std::string> started = start_playback();
  if (!started) {
    stop();
    return fail(std::move(started.error()));
  }
  return std::optional<std::string>(std::move(*started));
}

}  // namespace kestrune::voice_preview
