#include "backends/audio_cpp/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/text.hpp"

namespace kestrune::audio_cpp {

namespace {

using Clock = std::chrono::steady_clock;

int poll_timeout_ms(Duration remaining) {
  if (remaining <= Duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  if (ms < 1) ms = 1;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// An I/O error that keeps the errno (so EINTR is retried) under the pipe's phrase.
Error io_error(Error inner, std::string_view phrase) {
  return std::move(inner).context(std::string(phrase));
}

bool is_blank_or_control(char32_t c) {
  return (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) && c != '\t' && c != '\n' && c != '\r';
}

std::string join_library_dirs(const std::vector<std::string>& dirs, Error* error) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& d = dirs[i];
    if (d.find(':') != std::string::npos) {
      *error = Error(fmt::format("library directory {} contains the path separator \":\"", d));
      return {};
    }
    // A relative or empty entry would make the loader search the working directory.
    if (d.empty() || d.front() != '/') {
      *error = Error(fmt::format("library directory \"{}\" is not absolute", d));
      return {};
    }
    if (i) out += ':';
    out += d;
  }
  return out;
}

}  // namespace

Result<void> wait_for_io(int fd, IoEvent event, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, static_cast<short>(event == IoEvent::Readable ? POLLIN : POLLOUT), 0};
    int r = ::poll(&p, 1, poll_timeout_ms(deadline - Clock::now()));
    if (r > 0) {
      if (p.revents & POLLNVAL)
        return fail(Error("audio.cpp worker IPC descriptor is invalid").with_kind("invalid_input"));
      return {};
    }
    if (r == 0) return fail(Error("audio.cpp worker IPC timed out").with_kind("timed_out"));
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<std::size_t> TimedReader::read_some(char* data, std::size_t size) {
  if (auto ready = wait_for_io(fd_.get(), IoEvent::Readable, timeout_); !ready)
    return fail(io_error(std::move(ready).error(), "wait for audio.cpp worker IPC read"));
  ssize_t n = ::read(fd_.get(), data, size);
  if (n < 0) return fail(io_error(Error::last_os(), "read audio.cpp worker IPC pipe"));
  return static_cast<std::size_t>(n);
}

TimedWriter::TimedWriter(Fd fd, Duration timeout) : fd_(std::move(fd)), timeout_(timeout) {
  // Should this fail, writes still work; they are just no longer bounded when a write is larger
  // than the room the stalled reader left.
  if (fd_.valid()) (void)set_nonblocking(fd_.get(), true);
}

Result<std::size_t> TimedWriter::write_some(const char* data, std::size_t size) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    if (auto ready = wait_for_io(fd_.get(), IoEvent::Writable, deadline - Clock::now()); !ready)
      return fail(io_error(std::move(ready).error(), "wait for audio.cpp worker IPC write"));
    ssize_t n = ::write(fd_.get(), data, size);
    // Writable, yet too little room for a small write that must go in whole: wait again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return fail(io_error(Error::last_os(), "write audio.cpp worker IPC pipe"));
    return static_cast<std::size_t>(n);
  }
}

void BoundedDiagnostics::append(std::string_view chunk) {
  // Only dropping bytes makes the text truncated: filling the buffer exactly does not.
  if (bytes_.size() + chunk.size() <= limit) {
    bytes_.append(chunk);
    return;
  }
  truncated_ = true;
  if (chunk.size() >= limit) {
    bytes_.assign(chunk.substr(chunk.size() - limit));
    return;
  }
  bytes_.erase(0, bytes_.size() + chunk.size() - limit);
  bytes_.append(chunk);
}

std::string BoundedDiagnostics::render() const {
  std::string decoded = text::lossy_utf8(bytes_);
  std::string kept;
  kept.reserve(decoded.size());
  for (std::size_t pos = 0; pos < decoded.size();) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(decoded, pos);
    if (!is_blank_or_control(c)) kept.append(decoded, start, pos - start);
  }
  std::string trimmed(text::trim(kept));
  if (trimmed.empty()) return {};
  return truncated_ ? "[earlier output truncated] " + trimmed : trimmed;
}

WorkerDiagnostics::~WorkerDiagnostics() {
  // A thread that was never joined ends by itself when the worker's standard error closes.
  if (thread_.joinable()) thread_.detach();
}

WorkerDiagnostics& WorkerDiagnostics::operator=(WorkerDiagnostics&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerDiagnostics WorkerDiagnostics::capture(Fd stderr_read) {
  WorkerDiagnostics d;
  d.shared_ = std::make_shared<Shared>();
  // Without a thread the worker still runs and its failures are reported without its last words.
  // The pipe then closes here: a worker that writes to it fails rather than blocking forever on
  // a full pipe nobody drains.
  try {
    d.thread_ = std::thread([shared = d.shared_, fd = std::move(stderr_read)]() mutable {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(shared->mutex);
        shared->buffer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    });
  } catch (const std::system_error&) {
  }
  return d;
}

void WorkerDiagnostics::finish() {
  if (thread_.joinable()) thread_.join();
}

std::string WorkerDiagnostics::render() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return shared_->buffer.render();
}

Result<std::unique_ptr<WorkerClient>> WorkerClient::launch(const WorkerSpec& spec,
                                                           const WorkerLaunch& options) {
  const FamilyInfo* family = family_info(spec.family);
  if (!family)
    return fail(fmt::format("unsupported audio.cpp model family {}", text::quoted(spec.family)));
  if (options.program.empty())
    return fail(Error("no program to start").context("locate Kestrune executable"));
  std::string spec_json = TRY(encode_spec(spec), "encode audio.cpp worker configuration");

  process::Command cmd(options.program, {"__audiocpp-worker", "--spec", spec_json});
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  Error join_error;
  std::string library_path = join_library_dirs(spec.library_dirs, &join_error);
  if (!join_error.chain().empty())
    return fail(std::move(join_error).context("encode audio.cpp worker native library path"));
  cmd.env["LD_LIBRARY_PATH"] = library_path;
  if (family->family == "kokoro") {
    auto slash = spec.model.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : spec.model.substr(0, slash);
      cmd.env["AUDIOCPP_ESPEAK_DATA"] =
          dir == "/" ? "/espeak-ng-data.bin" : dir + "/espeak-ng-data.bin";
    }
  }
  // The worker must not outlive us, nor start at all when we died while it was being created.
  cmd.hooks.push_back(process::parent_death_signal(SIGKILL));
  cmd.hooks.push_back(process::parent_still_alive("audio.cpp parent exited during spawn"));

  std::unique_ptr<WorkerClient> client(new WorkerClient());
  client->child_ = TRY(process::Child::start(cmd), "start supervised audio.cpp worker");
  Fd in = std::move(client->child_.stdin_pipe());
  Fd out = std::move(client->child_.stdout_pipe());
  Fd err = std::move(client->child_.stderr_pipe());
  if (!in.valid()) return fail("audio.cpp worker stdin is unavailable");
  if (!out.valid()) return fail("audio.cpp worker stdout is unavailable");
  if (!err.valid()) return fail("audio.cpp worker stderr is unavailable");
  // A minute of audio is ten megabytes through this pipe.
  // Room for 1 MiB lets the child write its samples in a few hand-overs rather than one per
  // 64 KiB, each a wait for the reader to be scheduled; where the system refuses (an
  // unprivileged user over the pipe limits), the pipe keeps its default size.
  (void)::fcntl(out.get(), F_SETPIPE_SZ, 1 << 20);
  client->diagnostics_ = WorkerDiagnostics::capture(std::move(err));
  client->requests_.emplace(std::move(in), options.io_timeout);
  client->responses_.emplace(std::move(out), options.io_timeout);
  client->expected_rate_ = family->sample_rate;
  client->stop_timeout_ = options.stop_timeout;

  auto first = client->read_response();
  if (!first) {
    (void)client->stop();
    return fail(
        client->with_diagnostics(first.error()).context("read audio.cpp worker startup response"));
  }
  if (auto* ready = std::get_if<ReadyResponse>(&*first);
      ready && ready->sample_rate == family->sample_rate && ready->voices == family->voices) {
    return client;
  }
  (void)client->stop();
  if (auto* error = std::get_if<ErrorResponse>(&*first)) {
    return fail(fmt::format("audio.cpp worker initialization failed: {}{}", error->message,
                            client->diagnostic_suffix()));
  }
  return fail(fmt::format("audio.cpp worker returned invalid startup response {}{}",
                          describe(*first), client->diagnostic_suffix()));
}

WorkerClient::~WorkerClient() {
  (void)stop();
  requests_.reset();
  responses_.reset();
}

Result<void> WorkerClient::write_request(const WorkerRequest& request) {
  if (!requests_) return fail("audio.cpp worker input is closed");
  return write_request_frame(*requests_, request);
}

Result<WorkerResponse> WorkerClient::read_response() {
  if (!responses_) return fail("audio.cpp worker output is closed");
  return read_response_frame(*responses_);
}

Result<std::vector<float>> WorkerClient::read_audio(const AudioResponse& frame) {
  if (!responses_) return fail("audio.cpp worker output is closed");
  return read_audio_payload(*responses_, frame, expected_rate_);
}

Result<void> WorkerClient::read_audio_into(const AudioResponse& frame, std::vector<float>& out) {
  if (!responses_) return fail("audio.cpp worker output is closed");
  return read_audio_payload_into(*responses_, frame, expected_rate_, out);
}

Result<void> WorkerClient::stop() {
  if (stopped_) return {};
  stopped_ = true;
  if (requests_) requests_->set_timeout(stop_timeout_);
  if (responses_) responses_->set_timeout(stop_timeout_);

  auto exited = [&]() -> Result<void> {
    exit_status_ = child_.status();
    diagnostics_.finish();
    return {};
  };

  // Each step gives the worker stop_timeout_ to exit: asked to shut down, then with its pipes
  // closed, then killed.
  auto ended = [&]() -> Result<bool> {
    return TRY(child_.wait_for(stop_timeout_), "reap audio.cpp worker").has_value();
  };
  (void)write_request(ShutdownRequest{});
  auto reply = read_response();
  if (reply && std::holds_alternative<ShutdownResponse>(*reply)) {
    if (TRY(ended())) return exited();
  }
  requests_.reset();
  responses_.reset();
  if (TRY(ended())) return exited();
  child_.signal(SIGKILL);
  if (TRY(ended())) return exited();
  child_.signal(SIGKILL);
  return fail("audio.cpp worker did not exit after termination; refusing to start a replacement");
}

std::string WorkerClient::diagnostic_suffix() {
  if (!exit_status_) {
    auto status = child_.try_wait();
    if (status && *status) {
      exit_status_ = **status;
      diagnostics_.finish();
    }
  }
  std::string suffix;
  if (exit_status_) suffix += "; worker exited with " + exit_status_->describe();
  std::string text = diagnostics_.render();
  if (!text.empty()) suffix += "; native stderr: " + text;
  return suffix;
}

Error WorkerClient::with_diagnostics(const Error& error) {
  return Error(error.render() + diagnostic_suffix());
}

}  // namespace kestrune::audio_cpp
