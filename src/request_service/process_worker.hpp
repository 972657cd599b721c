#pragma once
// The daemon's synthesis worker: one long-lived child (this executable as `__request-worker`) that
// loads the engine once, announces itself with a "ready" status line and then turns each request
// line on its standard input into one reply line on its standard output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/child.hpp"
#include "base/error.hpp"
#include "base/self_exe.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "request_service/jobs.hpp"

namespace kestrune::request_service {

// The daemon's configuration and paths, frozen for the worker's lifetime.
struct WorkerConfig {
  config::Config config;
  paths::AppPaths paths;

  // {"config":...,"paths":...}, compact.
  Result<std::string> to_json() const;
  // Both members required, once each; others ignored; nothing but whitespace after the object.
  static Result<WorkerConfig> from_json_text(std::string_view text);
};

// The daemon's handle on its worker. Releasing it kills the worker's process group and reaps it.
class ProcessWorker {
 public:
  // Starts `program` (this executable unless a test names another build of it) in a process
  // group of its own with piped, non-blocking standard input and output. Returns as soon as the
  // child runs; it is not ready until the serve loop has read its "ready" line.
  static Result<ProcessWorker> start(const config::Config& config, const paths::AppPaths& paths,
                                     const std::string& program = self_exe);

  ProcessWorker(ProcessWorker&&) = default;
  ProcessWorker& operator=(ProcessWorker&&) = default;
  ~ProcessWorker();

  process::Child child;
  std::string incoming;  // reply bytes not yet consumed
  std::string outgoing;  // the request line being sent
  std::size_t sent = 0;
  Clock::time_point started;
  bool ready = false;
  // Set once its output has closed or it has exited: the failure to report, unless it turns out
  // to have died of a stop signal that ours follows within the grace that ends at `grace_until`.
  // From then on it has failed: it is neither watched through its pipes nor given work, and
  // status shows no ready worker. When its death is reported, the requests queued up to
  // `last_queued` (the loop's count of queued requests when it saw the death) get its error; the
  // ones queued after wait for the next worker.
  struct Death {
    Error error;
    Clock::time_point grace_until;
    std::uint64_t last_queued;
  };
  std::optional<Death> death;

  int input() { return child.stdin_pipe().get(); }
  int output() { return child.stdout_pipe().get(); }

 private:
  ProcessWorker() = default;
};

// The `__request-worker` role: decodes the frozen configuration, loads the engine, writes the
// "ready" line and serves file-synthesis requests until shutdown or the end of its input.
Result<void> worker(std::string_view spec_text);

}  // namespace kestrune::request_service
