#pragma once
// Just enough WAV for playback: the length of a file from its header (for the pinned-output
// deadline) and the bytes of a 16-bit mono file (for the device-test tone).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::request_service {

// Duration in seconds: sample frames (data bytes / sample bytes / channels) over the sample rate.
// Nothing when the file cannot be read as WAV or its sample rate is 0.
std::optional<double> wav_duration_seconds(const std::string& path);

// A complete RIFF WAV file: PCM, 16-bit, one channel.
std::string encode_pcm16_mono(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate);

}  // namespace kestrune::request_service
