#pragma once
// WAV playback through an outside player child (`pw-play`, or `aplay` as the fallback), watched
// until it exits: each wait ends on the player's exit, on the pause service's hang-up or at a
// deadline. The default output takes the Brevask pause hold and stops when the service hangs it
// up; a pinned PipeWire output plays on exactly its node, bounded by the file's length + 5 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio_devices/audio_devices.hpp"
#include "base/error.hpp"
#include "wake_pause/wake_pause.hpp"

namespace kestrune::request_service {

// Error kinds that request handling answers with their own codes ("cancelled", "audio").
inline constexpr const char* kPlaybackCancelledKind = "playback_cancelled";
inline constexpr const char* kPlaybackFailureKind = "playback_failure";

// The playback was abandoned because the pause service hung up its hold:
// "speech request cancelled", with no cause beneath it.
Error playback_cancelled();
bool is_playback_cancelled(const Error& error);
// A playback failure as request handling reports it: `text` unchanged, no cause beneath it.
Error playback_failure(std::string text);
bool is_playback_failure(const Error& error);

// What tests may change; the program uses the defaults.
struct PlaybackOptions {
  std::function<Result<wake_pause::WakePause>()> acquire_pause = [] {
    return wake_pause::WakePause::acquire();
  };
  // How often a player is looked at where the kernel gives no descriptor for its exit.
  std::chrono::milliseconds poll{10};
  std::chrono::duration<double> pinned_slack{5.0};
  audio_devices::DiscoveryOptions discovery;
  // Called on a pinned output after the player started, just before the file's length is read
  // for its deadline (a test holds the reading there until the player has ended).
  std::function<void()> before_length_read = {};
  // Called after each wait on a player on the default output (a test counts the waits).
  std::function<void()> after_wait = {};
};

// Plays `wav_path` on the output `selector` ("", "default", or "pipewire:<node.name>") and blocks
// until it was played, was cancelled (playback_cancelled()) or failed.
Result<void> play_on(const std::string& wav_path, const std::string& selector);
Result<void> play_on(const std::string& wav_path, const std::string& selector,
                     const PlaybackOptions& options);

// The `__voice-playback` role: plays `wav_path` on the default output with the pause hold, as the
// daemon's playback child (the daemon stops it by killing its process group).
Result<void> voice_playback(const std::string& wav_path);
Result<void> voice_playback(const std::string& wav_path, const PlaybackOptions& options);

// Writes a 0.5 s 440 Hz tone to a fresh file in the temporary directory, plays it on `selector`
// the way speech is played, and removes the file again on every path.
Result<void> test_audio_device(const std::string& selector);
Result<void> test_audio_device(const std::string& selector, const PlaybackOptions& options);

// The device-test tone: 12,000 16-bit samples at 24 kHz with 20 ms fades, peak 2000.
std::vector<std::int16_t> device_test_tone();

}  // namespace kestrune::request_service
