#pragma once
// The Kokoro speech backend: the Kokoro model in its OpenVINO form, run by OpenVINO GenAI inside
// a long-lived Python worker. The executable loads neither Python nor OpenVINO for it; it starts
// an interpreter with the worker program it carries, waits for the worker's ready line, and then
// exchanges one JSON request line and one reply (a JSON header line, then raw samples) per
// synthesis over the worker's standard input and output.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/backend.hpp"
#include "engine/backend_kind.hpp"

namespace kestrune::kokoro_genai {

inline constexpr std::string_view kModelName = "kokoro-82m-openvino";
// The oldest OpenVINO and OpenVINO GenAI the worker and the probe accept.
inline constexpr std::string_view kMinimumVersion = "2026.4.0";
inline constexpr std::int32_t kSampleRate = 24000;
inline constexpr std::int32_t kVoiceCount = 2;
// The largest audio reply: 2^29 bytes, 134,217,728 samples. It bounds what one reply allocates.
inline constexpr std::uint64_t kMaxPayloadBytes = std::uint64_t{1} << 29;
// Checked before the worker starts, in this order, relative to the model directory.
inline constexpr std::array<std::string_view, 5> kModelFiles = {
    "openvino_model.xml", "openvino_model.bin", "config.json", "voices/af_heart.bin",
    "voices/am_michael.bin"};

// The error of every call after the worker's stream fell out of step.
inline constexpr std::string_view kOutOfStep =
    "Kokoro worker stopped after an earlier protocol error; load the engine again";

// The interpreter to run: the backend option "python" unchanged, else KESTRUNE_KOKORO_PYTHON when
// it is set and valid UTF-8 (even when empty), else "python3" (found through PATH).
std::string python_command(const std::map<std::string, std::string>& options);

// The device for the worker and the probe: the configured one made canonical for `runtime`, in
// upper case; nothing when that is not exactly CPU, GPU or NPU. The canonical form's own error
// is returned as it is.
Result<std::optional<std::string>> explicit_device(backend::Runtime runtime,
                                                   std::string_view device);

// One header line as the worker wrote it (the line feed may be left on): it must be UTF-8
// ("stream did not contain valid UTF-8") and one JSON value (context "parse Kokoro worker
// response").
Result<json::Value> parse_header(std::string_view line);

// The ready line must say ready true, the integer sample rate 24000 and the requested device;
// otherwise "Kokoro worker did not confirm the requested device: <header>".
Result<void> check_ready(const json::Value& header, std::string_view device);

// What a reply header announces.
struct Reply {
  enum class Kind {
    Audio,       // `bytes` of samples follow
    Failed,      // the worker's own error: `error` is "Kokoro synthesis failed: <message>"
    Unexpected,  // neither: `error` is "unexpected Kokoro worker response: <header>"
    BadCount,    // an ok header whose byte count is refused (`error` says how); the stream is
                 // out of step since whatever follows cannot be skipped safely
  };
  Kind kind = Kind::Unexpected;
  std::uint64_t bytes = 0;
  std::string error;
};
Reply read_reply(const json::Value& header);

// The request line, without its line feed: {"speed":<speed>,"text":<text>,"voice":<voice>}, the
// speed widened to 64 bits (so 1.0 stays "1.0").
Result<std::string> request_line(std::string_view text, std::int32_t voice, float speed);

// Samples from their little-endian 32-bit form; `bytes` holds a multiple of 4.
std::vector<float> decode_samples(std::string_view bytes);

// The worker process and its two pipes: standard input for requests, standard output read through
// an 8,192-byte buffer. Releasing it kills and reaps the process.
class Worker {
 public:
  // Starts `interpreter -u -c <worker program> <model_dir> <device> 2026.4.0` with both pipes,
  // standard error inherited and SIGTERM as its parent-death signal. Failures: "start Kokoro
  // GenAI Python worker with <interpreter>" over the system error.
  static Result<Worker> start(const std::string& interpreter, const std::string& model_dir,
                              const std::string& device);

  // Reads one line (no length limit) and parses it; end of file before any byte is "Kokoro
  // worker exited before responding".
  Result<json::Value> read_header();
  // Writes the line and a line feed.
  Result<void> send_line(std::string_view line);
  // Reads exactly `bytes` (a multiple of 4), the buffer first; context "read Kokoro audio
  // payload".
  Result<std::vector<float>> read_samples(std::uint64_t bytes);
  // The same into `samples`, resized to exactly the payload and its capacity reused.
  Result<void> read_samples_into(std::uint64_t bytes, std::vector<float>& samples);

  // Kills (SIGKILL) and reaps the process; the pipes stay until the worker is released, so later
  // writes fail as writes to a closed pipe.
  void stop();
  bool stopped() const { return !child_.running(); }
  pid_t pid() const { return child_.pid(); }

 private:
  explicit Worker(process::Child child) : child_(std::move(child)) {}
  // Fills the buffer; 0 at end of file.
  Result<std::size_t> fill();

  process::Child child_;
  std::unique_ptr<std::array<char, 8192>> buffer_ = std::make_unique<std::array<char, 8192>>();
  std::size_t begin_ = 0, end_ = 0;
};

class KokoroGenAiBackend : public engine::TtsBackend {
 public:
  // Checks the model name, the model files and the device, then starts the worker and waits
  // (without a time limit: a device compile may take minutes) for its ready line. A worker that
  // started but failed is killed and reaped.
  static Result<std::unique_ptr<KokoroGenAiBackend>> create(const config::Config& config,
                                                            const paths::AppPaths& paths);
  // Kills and reaps the worker, whatever state the last call left it in.
  ~KokoroGenAiBackend() override;

  std::string_view kind() const override {
    return engine::traits(engine::BackendKind::KokoroGenai).reported;
  }
  std::int32_t sample_rate() const override { return kSampleRate; }
  std::int32_t num_voices() const override { return kVoiceCount; }
  Result<std::vector<float>> generate(std::string_view text, std::int32_t voice,
                                      float speed) const override;
  Result<void> generate_into(std::string_view text, std::int32_t voice, float speed,
                             std::vector<float>& out) const override;

  // The worker's process id (for tests).
  pid_t worker_pid() const;

 private:
  explicit KokoroGenAiBackend(Worker worker) : worker_(std::move(worker)) {}
  Result<void> generate_locked(std::string_view text, std::int32_t voice, float speed,
                               std::vector<float>& out) const;

  mutable std::mutex mutex_;
  // Set while a call runs and cleared when it returns: a call that ended abnormally leaves it set.
  mutable bool poisoned_ = false;
  // Set once the reply stream lost its framing; the worker is gone then.
  mutable bool out_of_step_ = false;
  mutable Worker worker_;
};

}  // namespace kestrune::kokoro_genai
