#pragma once
// Helpers for the daemon-side tests: environment edits undone at scope end, a private directory of
// fake players first on PATH, the fake pause service, and checks that nothing was left running.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {

// Sets or unsets environment variables for the life of the object, restoring them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A directory holding only the chosen fakes from tests/fakes/bin (e.g. {"pw-play", "aplay"}),
// made the whole of PATH for the scope, so that real players are never found.
class FakeBin {
 public:
  explicit FakeBin(const std::vector<std::string>& programs);
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// For its lifetime, every reap of a child in this process (or of `only` that child) is held until
// `release`, or until release() is called: a non-blocking reap answers "not yet" and a blocking
// one waits, as while a tracer holds a child that has ended. The reaps tried are counted.
class HeldReaps {
 public:
  explicit HeldReaps(std::chrono::steady_clock::time_point release,
                     std::optional<pid_t> only = std::nullopt);
  ~HeldReaps();
  HeldReaps(const HeldReaps&) = delete;
  HeldReaps& operator=(const HeldReaps&) = delete;
  long tried() const { return state_->tried; }
  void release() { state_->until = std::chrono::steady_clock::time_point::min(); }

 private:
  struct State {
    std::atomic<long> tried{0};
    std::atomic<std::chrono::steady_clock::time_point> until;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The fake pause service, listening at `socket_path` in the given mode until destroyed.
class FakeBrevask {
 public:
  // `run_as`: a user id to serve as (needs root), to stand for someone else's service.
  FakeBrevask(const std::string& socket_path, const std::string& mode,
              const std::vector<std::string>& extra_args = {},
              std::optional<uid_t> run_as = std::nullopt);
  const std::string& log_path() const { return log_; }
  pid_t pid() const { return child_.pid(); }
  std::vector<std::string> log_lines() const;
  // The monotonic time (seconds, same clock as steady_clock) of the first logged `event`.
  std::optional<double> event_time(const std::string& event) const;
  // Waits at most `bound` for `event` to be logged; true once it is.
  bool wait_for_event(const std::string& event, std::chrono::milliseconds bound) const;

 private:
  TempDir dir_;
  std::string log_;
  process::Child child_;
};

std::vector<std::string> read_lines(const std::string& path);
// Splits on tabs.
std::vector<std::string> split_tabs(const std::string& line);

// Pids of the live (not yet reaped) children of this process.
std::vector<pid_t> child_pids();
// Whether `pid` is a zombie child of this process: dead, and not yet reaped.
bool our_zombie(pid_t pid);
// Waits at most `limit` for `pid` to be our_zombie(); true once it is.
bool wait_our_zombie(pid_t pid, std::chrono::milliseconds limit);
// Reaps `pid`, a child of this process, here, waiting at most `limit` for it to become reapable.
bool reap_within(pid_t pid, std::chrono::milliseconds limit);
// True once `pid` is gone or a zombie of someone else, waiting at most `limit`.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
// Seconds on the steady clock, comparable with the fake service's log times.
double monotonic_seconds();

}  // namespace kestrune::testing
