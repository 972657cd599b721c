#include "request_service/playback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/ids.hpp"
#include "base/socket.hpp"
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

bool hung_up(const WakePause& hold) { return hold.held() && socket_peer_disconnected(hold.fd()); }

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
// exited otherwise; an error when it was cancelled or could not be watched.
Result<bool> watch_player(process::Child& player, const WakePause& hold,
                          std::chrono::milliseconds poll) {
  for (;;) {
    auto polled = player.try_wait();
    if (!polled) return fail(std::move(polled.error()).context("wait for WAV player"));
    if (*polled) return (*polled)->success();
    if (hung_up(hold)) return fail(terminate_player(player));
    std::this_thread::sleep_for(poll);
  }
}

// The default output with a hold already taken (or none): pw-play, then aplay.
Result<void> play_default(const std::string& wav_path, const WakePause& hold,
                          std::chrono::milliseconds poll) {
  for (const char* program : {"pw-play", "aplay"}) {
    if (hung_up(hold)) return fail(playback_cancelled());
    process::Command cmd = player_command(program, {wav_path});
    if (hold.held()) hold.retain_in_player(cmd);
    // A player that cannot be started (missing, or a hook refused) is simply not working.
    auto started = process::Child::start(cmd);
    if (!started) continue;
    if (TRY(watch_player(*started, hold, poll))) return {};
  }
  return fail(kNoWorkingPlayer);
}

// Reads exactly `n` bytes; false on a short read or an error.
bool read_exact(int fd, unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// Seconds of audio in a WAV file, from its header alone (speech files can be long): sample frames
// over the sample rate. Nothing when the file is not a PCM WAV or its rate is 0. Chunks other
// than "fmt " and "data" are skipped.
std::optional<double> wav_duration_seconds(const std::string& path) {
  auto opened = Fd::open(path, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  unsigned char riff[12];
  if (!read_exact(fd, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  for (;;) {
    unsigned char chunk[8];
    if (!read_exact(fd, chunk, sizeof chunk)) return std::nullopt;
    const std::uint32_t size = le32(chunk + 4);
    const off_t padded = off_t(size) + (size & 1);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < sizeof fmt || !read_exact(fd, fmt, sizeof fmt)) return std::nullopt;
      if (le16(fmt) != 1) return std::nullopt;  // PCM only
      channels = le16(fmt + 2);
      rate = le32(fmt + 4);
      bits = le16(fmt + 14);
      if (::lseek(fd, padded - off_t(sizeof fmt), SEEK_CUR) < 0) return std::nullopt;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) return std::nullopt;
      const std::uint64_t frames = size / (bits / 8) / channels;
      return double(frames) / double(rate);
    } else if (::lseek(fd, padded, SEEK_CUR) < 0) {
      return std::nullopt;
    }
  }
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
  const auto duration = wav_duration_seconds(wav_path);
  const auto budget =
      std::chrono::duration<double>(std::max(duration.value_or(0.0), 0.0)) + options.pinned_slack;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);

  std::optional<Error> error;
  std::optional<process::ExitStatus> status;
  bool killed_at_deadline = false;
  for (;;) {
    auto polled = player.try_wait();
    if (!polled) {
      error = std::move(polled.error()).context("wait for WAV player");
      break;
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (Clock::now() >= deadline) {
      killed_at_deadline = true;
      error = terminate_player(player);
      break;
    }
    std::this_thread::sleep_for(options.poll);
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

// The tone file's bytes: RIFF WAV, PCM, 16-bit, mono. The samples are already integers, so they
// are written as they are rather than through the float conversion of synthesis.
std::string encode_pcm16_mono(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  std::string out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t data_bytes = std::uint32_t(samples.size() * 2);
  out += "RIFF";
  put(36 + data_bytes, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // one channel
  put(rate, 4);
  put(rate * 2, 4);  // bytes per second
  put(2, 2);         // bytes per frame
  put(16, 2);        // bits per sample
  out += "data";
  put(data_bytes, 4);
  for (std::int16_t s : samples) put(std::uint16_t(s), 2);
  return out;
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
  return play_default(wav_path, hold, options.poll);
}

Result<void> voice_playback(const std::string& wav_path) {
  return voice_playback(wav_path, PlaybackOptions{});
}

Result<void> voice_playback(const std::string& wav_path, const PlaybackOptions& options) {
  const WakePause hold = TRY(options.acquire_pause());
  return play_default(wav_path, hold, options.poll);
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
  // Exclusive creation: a file of that name that already exists is not ours to write or remove.
  auto created = TRY(Fd::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666));
  auto written = write_all(created.get(), encode_pcm16_mono(device_test_tone(), 24000));
  created.reset();
  if (!written) {
    ::unlink(path.c_str());
    return fail(std::move(written.error()));
  }
  auto played = play_on(path, selector, options);
  ::unlink(path.c_str());
  return played;
}

}  // namespace kestrune::request_service
