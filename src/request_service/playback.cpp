#include "request_service/playback.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/ids.hpp"
#include "base/socket.hpp"
#include "base/temp_file.hpp"
#include "base/wait.hpp"
#include "base/wav.hpp"
#include "request_service/child_control.hpp"

namespace kestrune::request_service {

namespace {

using Clock = std::chrono::steady_clock;
using wake_pause::WakePause;

constexpr const char* kNoWorkingPlayer = "no working WAV player found (tried pw-play and aplay)";
constexpr std::string_view kPipewirePrefix = "pipewire:";
// Keeps pw-play on the chosen node: no fallback to another sink, no reconnection, no moving.
constexpr const char* kPinnedProperties =
    "{ node.dont-fallback = true node.dont-reconnect = true node.dont-move = true }";

// The most of what the service sends after its acknowledgement that one look reads and drops.
constexpr std::size_t kDroppedPerLook = 8192;

// Whether the service has hung up the hold. Nothing is expected from it after its
// acknowledgement: what it sends anyway is dropped, so that it neither wakes every wait nor hides
// the end of the connection behind it, up to the limit `droppable` counts down; past that only
// the hang-up is watched.
bool hung_up(const WakePause& hold, std::size_t& droppable) {
  return hold.held() && drop_input_and_check_hang_up(hold.fd(), kDroppedPerLook, droppable);
}

process::Command player_command(const std::string& program, std::vector<std::string> args) {
  process::Command cmd(program, std::move(args));
  cmd.in = process::Stdio::Null;
  configure_child_parent_death(cmd);
  return cmd;
}

// Stops a running player after a hang-up or at a deadline. The outcome is always an error:
// the cancellation, or what went wrong while ending the player.
Error terminate_player(process::Child& player) {
  if (!player.running()) {
    // Already collected: the kill would be refused as invalid, so only the reaping is left.
    auto reaped = player.wait();
    if (!reaped) return std::move(reaped.error()).context("reap completed WAV player");
    return playback_cancelled();
  }
  if (::kill(player.pid(), SIGKILL) == 0) {
    auto reaped = player.wait();
    if (!reaped) return std::move(reaped.error()).context("reap cancelled WAV player");
    return playback_cancelled();
  }
  const int kill_errno = errno;
  auto rechecked = player.try_wait();
  if (!rechecked) {
    return std::move(rechecked.error()).context("recheck WAV player after failed termination");
  }
  if (*rechecked) return playback_cancelled();
  return Error::os("terminate cancelled WAV player", kill_errno);
}

// Watches a player on the default output: true when it exited with status 0, false when it
// exited otherwise; an error when it was cancelled or could not be watched. Each wait ends when
// the player exits or the service sends something or hangs up the hold, and has no time limit;
// only where the player has no exit descriptor does it look again every `poll`.
Result<bool> watch_player(process::Child& player, const WakePause& hold, std::size_t& droppable,
                          const PlaybackOptions& options) {
  for (;;) {
    auto polled = player.try_wait();
    if (!polled) return fail(std::move(polled.error()).context("wait for WAV player"));
    if (*polled) return (*polled)->success();
    if (hung_up(hold, droppable)) return fail(terminate_player(player));
    pollfd fds[2];
    std::size_t n = 0;
    // Without it (none from the kernel, or the player has ended but a tracer holds it) the
    // player is looked at every `poll`.
    const bool exit_watched = player.exit_fd() >= 0;
    if (exit_watched) fds[n++] = pollfd{player.exit_fd(), POLLIN, 0};
    if (hold.held()) fds[n++] = pollfd{hold.fd(), dropped_input_events(droppable), 0};
    const std::chrono::nanoseconds limit =
        exit_watched ? std::chrono::nanoseconds(-1) : options.poll;
    if (!wait_events({fds, n}, limit)) std::this_thread::sleep_for(options.poll);
    if (options.after_wait) options.after_wait();
  }
}

// The default output with a hold already taken (or none): pw-play, then aplay.
Result<void> play_default(const std::string& wav_path, const WakePause& hold,
                          const PlaybackOptions& options) {
  std::size_t droppable = kDroppedInputLimit;
  for (const char* program : {"pw-play", "aplay"}) {
    if (hung_up(hold, droppable)) return fail(playback_cancelled());
    process::Command cmd = player_command(program, {wav_path});
    if (hold.held()) hold.retain_in_player(cmd);
    // A player that cannot be started (missing, or a hook refused) is simply not working.
    auto started = process::Child::start(cmd);
    if (!started) continue;
    if (TRY(watch_player(*started, hold, droppable, options))) return {};
  }
  return fail(kNoWorkingPlayer);
}

Result<void> play_pinned(const std::string& wav_path, const std::string& selector,
                         const PlaybackOptions& options) {
  TRY(audio_devices::resolve(selector, "output", options.discovery));
  const std::string node = selector.substr(kPipewirePrefix.size());
  process::Command cmd =
      player_command("pw-play", {"--target", node, "--properties", kPinnedProperties, wav_path});
  auto started = process::Child::start(cmd);
  if (!started) return fail(std::move(started.error()).context("start pinned PipeWire playback"));
  process::Child& player = *started;

  // Measured after the start, so that a slow start does not eat into the file's own time.
  // A file whose length cannot be told gets the slack alone.
  if (options.before_length_read) options.before_length_read();
  const Result<wav::Header> header = wav::read_header_of(wav_path);
  const std::optional<double> duration = header ? header->seconds() : std::nullopt;
  const auto budget =
      std::chrono::duration<double>(std::max(duration.value_or(0.0), 0.0)) + options.pinned_slack;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);

  std::optional<Error> error;
  std::optional<process::ExitStatus> status;
  bool killed_at_deadline = false;
  // Ends when the player does, or at the deadline; it looks again every `poll` only where the
  // player's exit has no descriptor to wait on.
  auto polled = player.wait_for(deadline - Clock::now(), options.poll);
  if (!polled) {
    error = std::move(polled.error()).context("wait for WAV player");
  } else if (*polled) {
    status = **polled;
  } else {
    killed_at_deadline = true;
    error = terminate_player(player);
  }
  // Judged by what happened to the player, not by the clock: a player that finished well just
  // at the deadline has played the file.
  if (killed_at_deadline) {
    return fail(
        fmt::format("playback timed out on {}; the output may have disconnected", selector));
  }
  if (error) return fail(std::move(*error));
  if (!status || !status->success()) {
    return fail(fmt::format("playback failed on {}; no alternate output was used", selector));
  }
  return {};
}

std::string temp_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

Error playback_cancelled() {
  return Error("speech request cancelled").with_kind(kPlaybackCancelledKind);
}
bool is_playback_cancelled(const Error& error) { return error.kind() == kPlaybackCancelledKind; }

Error playback_failure(std::string text) {
  return Error(std::move(text)).with_kind(kPlaybackFailureKind);
}
bool is_playback_failure(const Error& error) { return error.kind() == kPlaybackFailureKind; }

Result<void> play_on(const std::string& wav_path, const std::string& selector) {
  return play_on(wav_path, selector, PlaybackOptions{});
}

Result<void> play_on(const std::string& wav_path, const std::string& selector,
                     const PlaybackOptions& options) {
  TRY(audio_devices::validate(selector, "output"));
  if (!audio_devices::is_default(selector)) return play_pinned(wav_path, selector, options);
  const WakePause hold = TRY(options.acquire_pause());
  return play_default(wav_path, hold, options);
}

Result<void> voice_playback(const std::string& wav_path) {
  return voice_playback(wav_path, PlaybackOptions{});
}

Result<void> voice_playback(const std::string& wav_path, const PlaybackOptions& options) {
  const WakePause hold = TRY(options.acquire_pause());
  return play_default(wav_path, hold, options);
}

std::vector<std::int16_t> device_test_tone() {
  constexpr int kSamples = 12000;
  constexpr float kRate = 24000.0f;
  constexpr float kFade = 480.0f;
  constexpr float kPeak = 2000.0f;
  constexpr float kTwoPi440 = 2764.6015625f;  // 2π·440 as a 32-bit float
  std::vector<std::int16_t> out(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const float fade_in = std::min(float(i) / kFade, 1.0f);
    const float fade_out = std::min(float(kSamples - i) / kFade, 1.0f);
    const float envelope = std::min(fade_in, fade_out) * kPeak;
    const float value = std::sin(float(i) * kTwoPi440 / kRate) * envelope;
    out[i] = std::int16_t(std::clamp(value, -32768.0f, 32767.0f));
  }
  return out;
}

Result<void> test_audio_device(const std::string& selector) {
  return test_audio_device(selector, PlaybackOptions{});
}

Result<void> test_audio_device(const std::string& selector, const PlaybackOptions& options) {
  const std::string path = temp_directory() + "/kestrune-audio-test-" + fresh_id() + ".wav";
  // Removed on every way out; a file of that name that already exists is not ours to write or
  // remove.
  TempFile tone = TRY(TempFile::create(path, 0666));
  TRY(write_all(tone.fd(), wav::encode(device_test_tone(), 24000)));
  tone.close();
  return play_on(tone.path(), selector, options);
}

}  // namespace kestrune::request_service
