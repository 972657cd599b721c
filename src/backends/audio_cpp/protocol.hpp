#pragma once
// The framed conversation between the parent and its audio.cpp worker: each frame is a 32-bit
// little-endian length and a compact JSON body; an "audio" response is followed by its raw
// little-endian f32 samples on the same pipe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestrune::audio_cpp {

inline constexpr std::uint32_t max_frame_bytes = 1'048'576;
inline constexpr std::uint64_t max_pcm_samples = 67'108'864;
// Samples move in slices of this many values through one reused buffer.
inline constexpr std::size_t payload_slice_samples = 4096;

struct ShutdownRequest {
  bool operator==(const ShutdownRequest&) const = default;
};
struct GenerateRequest {
  std::string text;
  float speed = 1.0f;
  std::int32_t voice = 0;
  bool operator==(const GenerateRequest&) const = default;
};
using WorkerRequest = std::variant<ShutdownRequest, GenerateRequest>;

struct ReadyResponse {
  std::int32_t sample_rate = 0;
  std::int32_t voices = 0;
  bool operator==(const ReadyResponse&) const = default;
};
struct AudioResponse {
  std::int32_t sample_rate = 0;
  std::uint64_t samples = 0;
  bool operator==(const AudioResponse&) const = default;
};
struct ErrorResponse {
  std::string message;
  bool operator==(const ErrorResponse&) const = default;
};
struct ShutdownResponse {
  bool operator==(const ShutdownResponse&) const = default;
};
using WorkerResponse = std::variant<ReadyResponse, AudioResponse, ErrorResponse, ShutdownResponse>;

// Message bodies. Encoding fails only on text that is not UTF-8; decoding applies the strict
// reading rules (unknown keys skipped, repeated keys and missing fields refused).
Result<std::string> encode_request(const WorkerRequest& request);
Result<WorkerRequest> decode_request(std::string_view body);
Result<std::string> encode_response(const WorkerResponse& response);
Result<WorkerResponse> decode_response(std::string_view body);

// The text form used in messages: `Ready { sample_rate: 44100, voices: 10 }`, `Shutdown`.
std::string describe(const WorkerResponse& response);

// Where bytes come from and go to. An error with os_error() EINTR is retried by the loops below.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `size` bytes; 0 means end of stream.
  virtual Result<std::size_t> read_some(char* data, std::size_t size) = 0;
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<std::size_t> write_some(const char* data, std::size_t size) = 0;
};

// A plain blocking descriptor (the worker's own standard streams).
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override;

 private:
  int fd_;
};
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<std::size_t> write_some(const char* data, std::size_t size) override;

 private:
  int fd_;
};

// Exactly `size` bytes; "failed to fill whole buffer" when the stream ends first.
Result<void> read_exact(ByteSource& in, char* data, std::size_t size);
// All of `data`; "failed to write whole buffer" when a write accepts nothing.
Result<void> write_whole(ByteSink& out, std::string_view data);

// The kind of the error that refuses a frame over the limit: nothing was written, so the peer
// is still in step.
inline constexpr std::string_view kFrameRefused = "frame_refused";
// One frame: refuses a body over the limit before writing anything.
Result<void> write_frame(ByteSink& out, std::string_view body);
// One frame body: refuses a declared length over the limit before reading any body byte.
Result<std::string> read_frame(ByteSource& in);

// Worker side: encodes and writes one response frame.
Result<void> write_json_frame(ByteSink& out, const WorkerResponse& response);
// Client side: encodes and writes one request frame.
Result<void> write_request_frame(ByteSink& out, const WorkerRequest& request);
// Reads and decodes one frame of each direction ("decode audio.cpp worker frame" on bad bodies).
Result<WorkerResponse> read_response_frame(ByteSource& in);
Result<WorkerRequest> read_request_frame(ByteSource& in);

// Worker side: the samples after an "audio" frame, in slices through one buffer.
Result<void> write_audio_payload(ByteSink& out, std::span<const float> samples);
// Client side: checks the frame's rate against `expected_rate`, then the count, then reads the
// samples slice by slice; the first non-finite value ends the read and leaves the rest unread.
Result<std::vector<float>> read_audio_payload(ByteSource& in, const AudioResponse& frame,
                                              std::int32_t expected_rate);
// The same into `out`, whose earlier contents are dropped and whose capacity is reused; on
// failure `out` is left empty.
Result<void> read_audio_payload_into(ByteSource& in, const AudioResponse& frame,
                                     std::int32_t expected_rate, std::vector<float>& out);

}  // namespace kestrune::audio_cpp
