/*
 * Drives the Python worker that runs the Kokoro model: it builds request lines, parses the
 * worker's JSON header lines and reads the raw sample payloads that follow audio headers. Worker
 * owns the child process and an 8,192-byte read buffer. Its begin_/end_ window is shared by
 * read_header and read_samples_into, so header bytes and payload bytes come from one stream in
 * order. KokoroGenAiBackend::create checks the model, its assets and the device, starts the Worker
 * and requires its ready line before any request. Each synthesis then runs under the mutex as
 * send_line, read_header, read_reply and, only for audio, read_samples_into; errors that leave the
 * framing unknown stop the worker for good.
 */
#include "backends/kokoro_genai/backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "base/embedded.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace kestrune::kokoro_genai {

namespace {

// Tags the end of the worker's output, which leaves nothing unread behind.
constexpr const char* kExitedKind = "kokoro_worker_exited";

// A header written back into a message. Parsed headers are UTF-8, so writing cannot fail.
std::string compact(const json::Value& header) {
  // write_compact returns a Result; the fallback keeps an error message printable even if writing
  // ever fails.
  auto text = json::write_compact(header);
  return text ? *text : std::string("<unprintable>");
}

// The error_code overload reports a missing or unreadable path as false instead of throwing.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string python_command(const std::map<std::string, std::string>& options) {
  // A present option wins even when empty; starting then fails with ENOENT rather than falling
  // back.
  if (auto it = options.find("python"); it != options.end()) return it->second;
  // An environment value that is not UTF-8 is skipped, not rejected, so the default below applies.
  if (const char* env = std::getenv("KESTRUNE_KOKORO_PYTHON"); env && text::is_valid_utf8(env))
    return env;
  return "python3";
}

Result<std::optional<std::string>> explicit_device(backend::Runtime runtime,
                                                   std::string_view device) {
  auto canonical = backend::canonical_device(runtime, device);
  if (!canonical) return fail(Error(canonical.error()));
  std::string upper = text::to_ascii_upper(*canonical);
  // Only these three spellings count as explicit; any other canonical form gives an empty
  // optional, which each caller turns into its own "explicit CPU, GPU, or NPU device" error.
  if (upper == "CPU" || upper == "GPU" || upper == "NPU") return upper;
  return std::optional<std::string>();
}

Result<json::Value> parse_header(std::string_view line) {
  // A header that is not UTF-8 is refused before json::parse sees it.
  if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return TRY(json::parse(line), "parse Kokoro worker response");
}

Result<void> check_ready(const json::Value& header, std::string_view device) {
  bool confirmed = false;
  if (header.is_object()) {
    const json::Value* ready = header.find("ready");
    const json::Value* rate = header.find("sample_rate");
    const json::Value* named = header.find("device");
    // Every member must check out: a missing member, a wrong type, a negative rate, a rate other
    // than 24000 or a device name differing in any character, case included, fails.
    confirmed = ready && ready->is_bool() && ready->as_bool() && rate && rate->is_integer() &&
                !rate->is_negative_integer() && rate->as_u64() == kSampleRate && named &&
                named->is_string() && named->as_string() == device;
  }
  if (!confirmed)
    return fail(
        fmt::format("Kokoro worker did not confirm the requested device: {}", compact(header)));
  return {};
}

Reply read_reply(const json::Value& header) {
  Reply reply;
  // A header that is not an object has neither member and so ends as Unexpected.
  const json::Value* error = header.is_object() ? header.find("error") : nullptr;
  const json::Value* ok = header.is_object() ? header.find("ok") : nullptr;
  // An error string wins even when "ok" is also true, and no payload is read after it.
  if (error && error->is_string()) {
    reply.kind = Reply::Kind::Failed;
    reply.error = fmt::format("Kokoro synthesis failed: {}", error->as_string());
    return reply;
  }
  if (ok && ok->is_bool() && ok->as_bool()) {
    // Set before the checks so that each early return below reports a refused count; only a count
    // that passes becomes Audio.
    reply.kind = Reply::Kind::BadCount;
    const json::Value* bytes = header.find("bytes");
    if (!bytes || !bytes->is_integer() || bytes->is_negative_integer()) {
      reply.error = "Kokoro response has no byte count";
      return reply;
    }
    const std::uint64_t count = bytes->as_u64();
    // A count must be whole 32-bit samples within the cap: 96000 passes as 24,000 samples, one
    // second at 24 kHz, while 0, 6 or anything above 2^29 is refused.
    if (count == 0 || count > kMaxPayloadBytes || count % 4 != 0) {
      reply.error = fmt::format("invalid Kokoro audio byte count {}", count);
      return reply;
    }
    reply.kind = Reply::Kind::Audio;
    reply.bytes = count;
    return reply;
  }
  reply.kind = Reply::Kind::Unexpected;
  reply.error = fmt::format("unexpected Kokoro worker response: {}", compact(header));
  return reply;
}

Result<std::string> request_line(std::string_view text, std::int32_t voice, float speed) {
  json::Value request = json::Value::object({
      {"speed", static_cast<double>(speed)},
      {"text", text},
      {"voice", voice},
  });
  // A failed write is returned before anything reaches the worker, so the stream stays in step.
  return json::write_compact(request);
}

std::vector<float> decode_samples(std::string_view bytes) {
  // The size is floored, so a trailing partial sample is ignored: 10 bytes give 2 samples.
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, bytes.data() + 4 * i, 4);
    // The payload is little-endian; only big-endian hosts swap before reinterpreting the bits.
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

// ---- Worker -----------------------------------------------------------------------------------

Result<Worker> Worker::start(const std::string& interpreter, const std::string& model_dir,
                             const std::string& device) {
  // Built first so that every failure below names the interpreter.
  const std::string context =
      fmt::format("start Kokoro GenAI Python worker with {}", text::lossy_utf8(interpreter));
  // An empty name names no program (searching PATH for it would find directories).
  if (interpreter.empty()) return fail(Error::os(context, ENOENT));
  const auto script = embedded::file("kokoro_genai/worker.py");
  if (!script) return fail(Error("the worker program is missing from this build").context(context));

  // -u keeps Python's standard output unbuffered, so each reply reaches the pipe when written;
  // model_dir, device and the minimum version become the program's arguments.
  process::Command cmd(interpreter, {"-u", "-c", std::string(*script), model_dir, device,
                                     std::string(kMinimumVersion)});
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  // Inherited standard error lets the worker's messages reach the user without this process
  // reading them.
  cmd.err = process::Stdio::Inherit;
  // SIGKILL, because a stopped process never acts on SIGTERM and the worker would outlive us;
  // it has nothing to tidy up that such a death would skip.
  cmd.hooks.push_back(process::parent_death_signal(SIGKILL));
  auto child = TRY(process::Child::start(cmd), context);
  if (!child.stdin_pipe()) return fail("Kokoro worker stdin is unavailable");
  if (!child.stdout_pipe()) return fail("Kokoro worker stdout is unavailable");
  // A minute of audio is megabytes through this pipe.
  // Room for 1 MiB lets the child write its samples in a few hand-overs rather than one per
  // 64 KiB, each a wait for the reader to be scheduled; where the system refuses (an
  // unprivileged user over the pipe limits), the pipe keeps its default size.
  (void)::fcntl(child.stdout_pipe().get(), F_SETPIPE_SZ, 1 << 20);
  return Worker(std::move(child));
}

Result<std::size_t> Worker::fill() {
  for (;;) {
    // Only called when begin_ == end_, so refilling from index 0 discards no unread bytes.
    ssize_t n = ::read(child_.stdout_pipe().get(), buffer_->data(), buffer_->size());
    if (n >= 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    // EINTR means a signal interrupted the read before any data, so it is retried; any other errno
    // is returned.
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<json::Value> Worker::read_header() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      const std::size_t got = TRY(fill());
      // End of file ends the line: with nothing collected this becomes the "exited" error below,
      // otherwise the partial line is parsed as it stands.
      if (got == 0) break;
    }
    const char* start = buffer_->data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    // Takes up to and including the line feed, or everything buffered when the line continues;
    // bytes after the line feed stay for the payload or the next header.
    const std::size_t take =
        newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
    line.append(start, take);
    begin_ += take;
    if (newline) break;
  }
  // kExitedKind lets generate_locked tell a worker that closed its output from a broken stream.
  if (line.empty())
    return fail(Error("Kokoro worker exited before responding").with_kind(kExitedKind));
  return parse_header(line);
}

Result<void> Worker::send_line(std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  // The line feed frames the request; compact JSON escapes line feeds inside strings, so the line
  // itself holds none.
  framed.append(line).push_back('\n');
  return write_all(child_.stdin_pipe().get(), framed);
}

Result<void> Worker::read_samples_into(std::uint64_t bytes, std::vector<float>& samples) {
  // The samples are read straight into the caller's buffer, whose capacity is reused.
  try {
    // read_reply only admits multiples of 4 up to 2^29, which bounds this allocation.
    samples.resize(bytes / 4);
  } catch (const std::bad_alloc&) {
    return fail(Error(fmt::format("cannot hold {} bytes of audio", bytes))
                    .context("read Kokoro audio payload"));
  }
  char* raw = reinterpret_cast<char*>(samples.data());
  const std::size_t size = samples.size() * 4;
  // Payload bytes already pulled into the buffer along with the header are copied first; only the
  // rest is read directly into the samples.
  std::size_t have = std::min(end_ - begin_, size);
  std::memcpy(raw, buffer_->data() + begin_, have);
  begin_ += have;
  while (have < size) {
    ssize_t n = ::read(child_.stdout_pipe().get(), raw + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().context("read Kokoro audio payload"));
    // End of file short of the count leaves the reply unfinished; the caller treats that as lost
    // framing.
    if (n == 0)
      return fail(Error("failed to fill whole buffer").context("read Kokoro audio payload"));
    have += static_cast<std::size_t>(n);
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (float& s : samples)
      s = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(s)));
  }
  return {};
}

Result<std::vector<float>> Worker::read_samples(std::uint64_t bytes) {
  std::vector<float> samples;
  TRY(read_samples_into(bytes, samples));
  return samples;
}

void Worker::stop() {
  // Only a running child is killed; resetting the window drops buffered bytes from the dead
  // stream.
  if (child_.running()) child_.kill_and_reap();
  begin_ = end_ = 0;
}

// ---- Backend ----------------------------------------------------------------------------------

Result<std::unique_ptr<KokoroGenAiBackend>> KokoroGenAiBackend::create(
    const config::Config& config, const paths::AppPaths& paths) {
  // Every configuration check comes before the worker starts, so a bad configuration never
  // launches Python.
  if (config.model.name != kModelName)
    return fail("kokoro-genai requires the pinned Kokoro OpenVINO model");
  const std::string model_dir = config.model_directory(paths);
  for (std::string_view file : kModelFiles) {
    const std::string path = paths::join(model_dir, file);
    if (!is_regular_file(path))
      return fail(fmt::format("Kokoro OpenVINO asset is missing: {}", text::lossy_utf8(path)));
  }
  const auto device = TRY(explicit_device(config.backend.runtime, config.backend.device));
  // An empty optional means the canonical device was something other than CPU, GPU or NPU.
  if (!device) return fail("Kokoro OpenVINO requires an explicit CPU, GPU, or NPU device");

  // From here on a failure releases `worker`, which kills and reaps the process.
  Worker worker = TRY(Worker::start(python_command(config.backend.options), model_dir, *device));
  const json::Value ready = TRY(worker.read_header(), "load Kokoro OpenVINO GenAI worker");
  // The first line must be the ready line; anything else fails creation and releases the worker.
  TRY(check_ready(ready, *device));
  return std::unique_ptr<KokoroGenAiBackend>(new KokoroGenAiBackend(std::move(worker)));
}

KokoroGenAiBackend::~KokoroGenAiBackend() {
  // Taking the lock waits for a running synthesis before the worker is killed.
  std::lock_guard lock(mutex_);
  worker_.stop();
}

pid_t KokoroGenAiBackend::worker_pid() const {
  std::lock_guard lock(mutex_);
  return worker_.pid();
}

Result<std::vector<float>> KokoroGenAiBackend::generate(std::string_view text, std::int32_t voice,
                                                        float speed) const {
  std::vector<float> samples;
  TRY(generate_into(text, voice, speed, samples));
  return samples;
}

Result<void> KokoroGenAiBackend::generate_into(std::string_view text, std::int32_t voice,
                                               float speed, std::vector<float>& out) const {
  std::lock_guard lock(mutex_);
  // An exception out of generate_locked skips the reset below, so every later call is refused
  // while the stream may be mid-reply.
  if (poisoned_) return fail("Kokoro worker lock was poisoned");
  poisoned_ = true;
  // Emptied before each call, so only its capacity carries over.
  out.clear();
  auto result = generate_locked(text, voice, speed, out);
  poisoned_ = false;
  return result;
}

Result<void> KokoroGenAiBackend::generate_locked(std::string_view text, std::int32_t voice,
                                                 float speed, std::vector<float>& out) const {
  // The worker was already stopped, so each later call fails at once instead of writing to a dead
  // pipe.
  if (out_of_step_) return fail(std::string(kOutOfStep));
  // Once the framing is lost, whatever the worker sends next cannot be told apart from a reply.
  auto lose_step = [this](Error error) {
    out_of_step_ = true;
    worker_.stop();
    return fail(std::move(error));
  };

  const std::string line = TRY(request_line(text, voice, speed), "send Kokoro synthesis request");
  TRY(worker_.send_line(line), "send Kokoro synthesis request");
  auto header = worker_.read_header();
  if (!header) {
    // End of file: the worker has gone; reap it. Anything else left bytes of unknown meaning.
    if (header.error().kind() == kExitedKind) {
      worker_.stop();
      return fail(std::move(header).error());
    }
    return lose_step(std::move(header).error());
  }
  Reply reply = read_reply(*header);
  switch (reply.kind) {
    // These headers carry no payload, so the next line is the next reply and the worker stays
    // usable.
    case Reply::Kind::Failed:
    case Reply::Kind::Unexpected:
      return fail(std::move(reply.error));
    // A refused count means unknown payload bytes may follow, so the worker is stopped and later
    // calls fail with kOutOfStep.
    case Reply::Kind::BadCount:
      return lose_step(Error(std::move(reply.error)));
    case Reply::Kind::Audio:
      break;
  }
  // A short or failed payload read leaves the stream mid-reply, hence lose_step.
  if (auto read = worker_.read_samples_into(reply.bytes, out); !read)
    return lose_step(std::move(read).error());
  // Checked after the whole payload was read, so the stream is still aligned and the worker stays
  // in use.
  for (float s : out)
    if (!std::isfinite(s)) return fail("Kokoro returned non-finite audio");
  return {};
}

}  // namespace kestrune::kokoro_genai
