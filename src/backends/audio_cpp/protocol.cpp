/*
 * Encodes and decodes the JSON messages exchanged with the audio.cpp worker and moves them over
 * byte streams as length-prefixed frames. Requests use an externally tagged shape, a bare
 * "Shutdown" string or a one-member object keyed by the variant, while responses are tagged by a
 * `type` field inside the object. The frame functions sit on read_exact and write_whole, which
 * loop over ByteSource and ByteSink, retry EINTR and treat a zero-length transfer as failure.
 * After an "audio" response frame the raw samples follow on the same stream, so
 * read_response_frame and then read_audio_payload_into must run in that order with no other read
 * between them.
 */
#include "backends/audio_cpp/protocol.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace kestrune::audio_cpp {

namespace {

// Overload set for std::visit: it inherits each lambda's call operator, and the deduction guide
// lets Overloaded{...} be built without naming the lambda types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Variant names listed in unknown-variant error messages.
constexpr std::array<std::string_view, 2> request_variants = {"Shutdown", "Generate"};
constexpr std::array<std::string_view, 4> response_variants = {"ready", "audio", "error",
                                                               "shutdown"};

Result<GenerateRequest> read_generate(const json::Value& v) {
  GenerateRequest g;
  json::ObjectReader in(v, "struct variant WorkerRequest::Generate");
  in.required("text", g.text).required("speed", g.speed).required("voice", g.voice);
  TRY(in.finish());
  return g;
}

Result<WorkerRequest> read_request(const json::Value& v) {
  // A bare string is the unit form: "Shutdown" is accepted, while "Generate" is refused as the
  // wrong type because it needs its fields.
  if (v.is_string()) {
    if (v.as_string() == "Shutdown") return ShutdownRequest{};
    if (v.as_string() == "Generate")
      return fail(json::invalid_type(v, "struct variant WorkerRequest::Generate"));
    return fail(json::error_at(v, json::unknown_variant_message(v.as_string(), request_variants)));
  }
  // The tagged form is an object with exactly one member, e.g.
  // {"Generate":{"text":"hi","speed":1.0,"voice":0}}; objects with zero or two members are
  // rejected.
  if (!v.is_object() || v.members().size() != 1)
    return fail(json::invalid_type(v, "enum WorkerRequest"));
  const json::Member& m = v.members().front();
  if (m.key == "Shutdown") {
    // {"Shutdown":null} is the only object form the unit variant accepts.
    if (!m.value.is_null()) return fail(json::invalid_type(m.value, "unit variant"));
    return ShutdownRequest{};
  }
  if (m.key == "Generate") return TRY(read_generate(m.value));
  // The error is placed at the end of the unknown key.
  return fail(json::error_at(m.key_end, json::unknown_variant_message(m.key, request_variants)));
}

Result<WorkerResponse> read_response(const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum WorkerResponse"));
  // Every member is scanned rather than stopping at the first `type`, so a repeated `type` is
  // refused even when the first copy is valid.
  const json::Member* type = nullptr;
  for (const json::Member& m : v.members()) {
    if (m.key != "type") continue;
    if (type) return fail(json::error_at(m.key_end, "duplicate field `type`"));
    type = &m;
  }
  if (!type) return fail(json::error_at(v, "missing field `type`"));
  if (!type->value.is_string()) return fail(json::invalid_type(type->value, "variant identifier"));
  const std::string& name = type->value.as_string();
  // Each variant's fields are read from the same object that carries `type`.
  if (name == "ready") {
    ReadyResponse r;
    json::ObjectReader in(v, "struct variant WorkerResponse::Ready");
    in.required("sample_rate", r.sample_rate).required("voices", r.voices);
    TRY(in.finish());
    return r;
  }
  if (name == "audio") {
    AudioResponse r;
    json::ObjectReader in(v, "struct variant WorkerResponse::Audio");
    in.required("sample_rate", r.sample_rate).required("samples", r.samples);
    TRY(in.finish());
    return r;
  }
  if (name == "error") {
    ErrorResponse r;
    json::ObjectReader in(v, "struct variant WorkerResponse::Error");
    in.required("message", r.message);
    TRY(in.finish());
    return r;
  }
  // Shutdown carries no fields, and members beside `type` are not examined.
  if (name == "shutdown") return ShutdownResponse{};
  return fail(json::error_at(type->value, json::unknown_variant_message(name, response_variants)));
}

// EINTR means a signal interrupted the call, so the loops below retry it instead of failing.
bool is_interrupted(const Error& e) { return e.os_error() == EINTR; }

// Assembles four little-endian bytes into the float's bit pattern regardless of host order.
// Example: bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
float decode_f32(const char* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(p[i]);
  return std::bit_cast<float>(bits);
}

// Inverse of decode_f32: the least significant byte is written first.
void encode_f32(char* p, float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
}

}  // namespace

// Shutdown is written as the bare string "Shutdown", a form read_request accepts; Generate becomes
// an object whose single member holds its fields.
Result<std::string> encode_request(const WorkerRequest& request) {
  return std::visit(
      Overloaded{
          [](const ShutdownRequest&) -> Result<std::string> {
            return json::write_compact(json::Value("Shutdown"));
          },
          [](const GenerateRequest& g) -> Result<std::string> {
            json::Value fields = json::Value::object({{"text", json::Value(g.text)},
                                                      {"speed", json::Value(g.speed)},
                                                      {"voice", json::Value(g.voice)}});
            return json::write_compact(json::Value::object({{"Generate", std::move(fields)}}));
          },
      },
      request);
}

Result<WorkerRequest> decode_request(std::string_view body) {
  json::Value v = TRY(json::parse(body));
  return read_request(v);
}

// Every response puts `type` first, followed by the variant's fields, the shape read_response
// reads.
Result<std::string> encode_response(const WorkerResponse& response) {
  json::Value v =
      std::visit(Overloaded{
                     [](const ReadyResponse& r) {
                       return json::Value::object({{"type", json::Value("ready")},
                                                   {"sample_rate", json::Value(r.sample_rate)},
                                                   {"voices", json::Value(r.voices)}});
                     },
                     [](const AudioResponse& r) {
                       return json::Value::object({{"type", json::Value("audio")},
                                                   {"sample_rate", json::Value(r.sample_rate)},
                                                   {"samples", json::Value(r.samples)}});
                     },
                     [](const ErrorResponse& r) {
                       return json::Value::object(
                           {{"type", json::Value("error")}, {"message", json::Value(r.message)}});
                     },
                     [](const ShutdownResponse&) {
                       return json::Value::object({{"type", json::Value("shutdown")}});
                     },
                 },
                 response);
  return json::write_compact(v);
}

Result<WorkerResponse> decode_response(std::string_view body) {
  json::Value v = TRY(json::parse(body));
  return read_response(v);
}

std::string describe(const WorkerResponse& response) {
  return std::visit(Overloaded{
                        [](const ReadyResponse& r) {
                          // Doubled braces are literal braces in fmt format strings.
                          return fmt::format("Ready {{ sample_rate: {}, voices: {} }}",
                                             r.sample_rate, r.voices);
                        },
                        [](const AudioResponse& r) {
                          return fmt::format("Audio {{ sample_rate: {}, samples: {} }}",
                                             r.sample_rate, r.samples);
                        },
                        [](const ErrorResponse& r) {
                          return fmt::format("Error {{ message: {} }}", text::quoted(r.message));
                        },
                        [](const ShutdownResponse&) { return std::string("Shutdown"); },
                    },
                    response);
}

Result<std::size_t> FdSource::read_some(char* data, std::size_t size) {
  // A negative return becomes the OS error; 0 is passed through as end of stream for read_exact to
  // handle.
  ssize_t n = ::read(fd_, data, size);
  if (n < 0) return fail(Error::last_os());
  return static_cast<std::size_t>(n);
}

Result<std::size_t> FdSink::write_some(const char* data, std::size_t size) {
  ssize_t n = ::write(fd_, data, size);
  if (n < 0) return fail(Error::last_os());
  return static_cast<std::size_t>(n);
}

// A size of 0 returns success without reading.
Result<void> read_exact(ByteSource& in, char* data, std::size_t size) {
  while (size > 0) {
    auto n = in.read_some(data, size);
    if (!n) {
      // Interrupted reads are retried with the same pointer and size.
      if (is_interrupted(n.error())) continue;
      return fail(std::move(n).error());
    }
    // The stream ended early; bytes already read stay in `data`, but the call fails.
    if (*n == 0) return fail("failed to fill whole buffer");
    data += *n;
    size -= *n;
  }
  return {};
}

Result<void> write_whole(ByteSink& out, std::string_view data) {
  while (!data.empty()) {
    auto n = out.write_some(data.data(), data.size());
    if (!n) {
      if (is_interrupted(n.error())) continue;
      return fail(std::move(n).error());
    }
    // A sink that accepts zero bytes would otherwise make this loop spin forever.
    if (*n == 0) return fail("failed to write whole buffer");
    // Partial writes advance the view, and the remainder goes out on the next pass.
    data.remove_prefix(*n);
  }
  return {};
}

Result<void> write_frame(ByteSink& out, std::string_view body) {
  if (body.size() > max_frame_bytes)
    return fail(Error(fmt::format("audio.cpp worker frame exceeds {} bytes", max_frame_bytes))
                    .with_kind(std::string(kFrameRefused)));
  char length[4];
  // The cast cannot truncate because the body is at most max_frame_bytes. Example: a 300-byte body
  // is 0x12C, written as bytes 2C 01 00 00.
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  // Header and body go out in separate calls; a failure during the body leaves a partial frame on
  // the stream.
  TRY(write_whole(out, std::string_view(length, 4)));
  return write_whole(out, body);
}

Result<std::string> read_frame(ByteSource& in) {
  char length[4];
  TRY(read_exact(in, length, 4));
  std::uint32_t n = 0;
  // The prefix is decoded little-endian, matching write_frame; checking it before allocating keeps
  // a bad prefix from reserving up to 4 GiB.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(length[i]);
  if (n > max_frame_bytes)
    return fail(
        fmt::format("audio.cpp worker frame declares {} bytes; limit is {}", n, max_frame_bytes));
  // A declared length of 0 yields an empty body without reading further.
  std::string body(n, '\0');
  TRY(read_exact(in, body.data(), n));
  return body;
}

Result<void> write_json_frame(ByteSink& out, const WorkerResponse& response) {
  std::string body = TRY(encode_response(response), "encode audio.cpp worker frame");
  return write_frame(out, body);
}

Result<void> write_request_frame(ByteSink& out, const WorkerRequest& request) {
  std::string body = TRY(encode_request(request), "encode audio.cpp worker frame");
  return write_frame(out, body);
}

Result<WorkerResponse> read_response_frame(ByteSource& in) {
  std::string body = TRY(read_frame(in));
  // Framing and transport failures pass through unlabeled; only a body that fails to decode gets
  // the "decode" label.
  return TRY(decode_response(body), "decode audio.cpp worker frame");
}

Result<WorkerRequest> read_request_frame(ByteSource& in) {
  std::string body = TRY(read_frame(in));
  return TRY(decode_request(body), "decode audio.cpp worker frame");
}

Result<void> write_audio_payload(ByteSink& out, std::span<const float> samples) {
  // On a little-endian host the samples in memory already are their wire form: the slices go
  // out straight from the caller's buffer.
  std::vector<char> buffer;
  // On little-endian hosts no buffer is allocated; elsewhere one buffer sized for a single slice
  // is reused for every slice.
  if constexpr (std::endian::native != std::endian::little)
    buffer.resize(std::min(samples.size(), payload_slice_samples) * 4);
  while (!samples.empty()) {
    std::size_t n = std::min(samples.size(), payload_slice_samples);
    // The in-memory bytes are the wire form only on little-endian hosts; other hosts replace this
    // pointer with the encoded buffer below.
    const char* bytes = reinterpret_cast<const char*>(samples.data());
    if constexpr (std::endian::native != std::endian::little) {
      for (std::size_t i = 0; i < n; ++i) encode_f32(buffer.data() + 4 * i, samples[i]);
      bytes = buffer.data();
    }
    TRY(write_whole(out, std::string_view(bytes, n * 4)));
    // Example: 10000 samples go out as slices of 4096, 4096 and 1808 values, that is 16384, 16384
    // and 7232 bytes.
    samples = samples.subspan(n);
  }
  return {};
}

Result<void> read_audio_payload_into(ByteSource& in, const AudioResponse& frame,
                                     std::int32_t expected_rate, std::vector<float>& out) {
  out.clear();
  // Both this check and the count check run before any sample byte is read, so on either failure
  // the whole payload is still on the stream.
  if (frame.sample_rate != expected_rate)
    return fail(
        fmt::format("audio.cpp worker returned unexpected sample rate {}", frame.sample_rate));
  // A declared count of 0 is refused along with counts above max_pcm_samples, which also bounds
  // the reserve below.
  if (frame.samples == 0 || frame.samples > max_pcm_samples)
    return fail(fmt::format("audio.cpp worker declared {} PCM samples; limit is {}", frame.samples,
                            max_pcm_samples));
  // Each slice is read straight into its place and checked there; `out` only grows, so a
  // buffer kept from an earlier reply is filled again without being touched afresh.
  out.reserve(frame.samples);
  std::size_t have = 0;
  while (have < frame.samples) {
    // Example: 10000 samples are read in three passes of 4096, 4096 and 1808; `out` is resized
    // before each so the slice lands in its final place.
    std::size_t n = std::min<std::uint64_t>(frame.samples - have, payload_slice_samples);
    out.resize(have + n);
    char* slice = reinterpret_cast<char*>(out.data() + have);
    TRY(read_exact(in, slice, n * 4));
    for (std::size_t i = have; i < have + n; ++i) {
      if constexpr (std::endian::native != std::endian::little)
        out[i] = decode_f32(reinterpret_cast<const char*>(&out[i]));
      if (!std::isfinite(out[i])) {
        // Clearing keeps `out` empty on failure; any later slices stay unread in the stream.
        out.clear();
        return fail("audio.cpp worker returned non-finite PCM");
      }
    }
    have += n;
  }
  return {};
}

Result<std::vector<float>> read_audio_payload(ByteSource& in, const AudioResponse& frame,
                                              std::int32_t expected_rate) {
  std::vector<float> out;
  TRY(read_audio_payload_into(in, frame, expected_rate, out));
  return out;
}

}  // namespace kestrune::audio_cpp
