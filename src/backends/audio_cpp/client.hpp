#pragma once
// The parent's handle on one audio.cpp worker process: starts it and insists on a correct
// start-up frame, moves frames through pipes on which every wait is bounded, stops the worker
// exactly once by escalating from a polite request to SIGKILL, and keeps the tail of the worker's
// standard error so that failures can be reported with the worker's exit status and last words.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/audio_cpp/protocol.hpp"
#include "backends/audio_cpp/worker.hpp"
#include "base/child.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/self_exe.hpp"

namespace kestrune::audio_cpp {

using Duration = std::chrono::nanoseconds;

// Limits of the conversation; tests shorten them, the program uses the defaults.
inline constexpr Duration worker_io_timeout = std::chrono::seconds(300);
inline constexpr Duration worker_stop_timeout = std::chrono::seconds(1);

enum class IoEvent { Readable, Writable };

// Waits until `fd` is ready for `event`; "audio.cpp worker IPC timed out" after `timeout`, and
// "audio.cpp worker IPC descriptor is invalid" for a descriptor poll does not know.
Result<void> wait_for_io(int fd, IoEvent event, Duration timeout);

// One pipe end whose every wait is bounded by its time-out.
class TimedReader : public ByteSource {
 public:
  TimedReader(Fd fd, Duration timeout) : fd_(std::move(fd)), timeout_(timeout) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override;
  void set_timeout(Duration timeout) { timeout_ = timeout; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  Duration timeout_;
};

class TimedWriter : public ByteSink {
 public:
  // The descriptor becomes non-blocking: a write larger than the room left in the pipe then
  // returns what fitted instead of waiting, without a bound, for a reader that has stalled.
  TimedWriter(Fd fd, Duration timeout);
  Result<std::size_t> write_some(const char* data, std::size_t size) override;
  void set_timeout(Duration timeout) { timeout_ = timeout; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  Duration timeout_;
};

// The last bytes a worker wrote to standard error.
class BoundedDiagnostics {
 public:
  static constexpr std::size_t limit = 16384;
  void append(std::string_view chunk);
  // Lossy UTF-8, control characters other than tab and line breaks removed, trimmed; prefixed
  // with "[earlier output truncated] " once bytes were dropped. Empty when nothing is left.
  std::string render() const;
  bool truncated() const { return truncated_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  bool truncated_ = false;
};

// A thread draining a worker's standard error into a shared bounded buffer.
class WorkerDiagnostics {
 public:
  WorkerDiagnostics() = default;
  WorkerDiagnostics(WorkerDiagnostics&&) = default;
  // A capture thread being replaced is left to end on its own, like one never joined.
  WorkerDiagnostics& operator=(WorkerDiagnostics&& other) noexcept;
  ~WorkerDiagnostics();

  // The thread owns `stderr_read` from now on.
  static WorkerDiagnostics capture(Fd stderr_read);
  // Joins the thread when it has not been joined yet.
  void finish();
  std::string render() const;

 private:
  struct Shared {
    std::mutex mutex;
    BoundedDiagnostics buffer;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

struct WorkerLaunch {
  // The program that plays the worker role: the running executable's own image by default.
  std::string program = self_exe;
  Duration io_timeout = worker_io_timeout;
  Duration stop_timeout = worker_stop_timeout;
};

class WorkerClient {
 public:
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;
  ~WorkerClient();

  // Starts a worker for `spec` and returns once it has announced the expected sample rate and
  // voice count; a failed start leaves no worker behind.
  static Result<std::unique_ptr<WorkerClient>> launch(const WorkerSpec& spec,
                                                      const WorkerLaunch& options = {});

  Result<void> write_request(const WorkerRequest& request);
  Result<WorkerResponse> read_response();
  // The samples after an "audio" response, checked against the rate fixed at launch.
  Result<std::vector<float>> read_audio(const AudioResponse& frame);
  // The same into the caller's buffer, whose capacity is reused.
  Result<void> read_audio_into(const AudioResponse& frame, std::vector<float>& out);

  // Ends the worker; only the first call does anything.
  Result<void> stop();
  bool stopped() const { return stopped_; }

  // `error`'s whole chain as one message, followed by the diagnostic suffix.
  Error with_diagnostics(const Error& error);
  // "; worker exited with <status>" and "; native stderr: <text>", each when there is something
  // to show.
  std::string diagnostic_suffix();

  pid_t pid() const { return child_.pid(); }
  // How the worker ended, once a stop or a diagnosis has seen it exit.
  const std::optional<process::ExitStatus>& exit_status() const { return exit_status_; }
  std::int32_t expected_sample_rate() const { return expected_rate_; }

 private:
  WorkerClient() = default;

  std::optional<TimedWriter> requests_;
  std::optional<TimedReader> responses_;
  process::Child child_;
  WorkerDiagnostics diagnostics_;
  std::optional<process::ExitStatus> exit_status_;
  std::int32_t expected_rate_ = 0;
  Duration stop_timeout_ = worker_stop_timeout;
  bool stopped_ = false;
};

}  // namespace kestrune::audio_cpp
