#pragma once
// Helpers for the daemon's end-to-end tests: a private home configured for the audio.cpp
// stand-in with the fake players first on PATH, a daemon running in the background, raw protocol
// clients, and the checks that a test left nothing behind.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "base/fd.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {

// A TempHome whose config.toml selects the audio.cpp stand-in, with a model file holding
// `directives` (one per line) and tests/fakes/bin first on PATH.
class ServeHome : public TempHome {
 public:
  explicit ServeHome(const std::string& directives = "", const std::string& extra_toml = "");
  std::string model_file() const { return root() + "/model/model.gguf"; }
  std::string socket_path() const { return runtime_dir() + "/control.sock"; }
  // Rewrites the model file; a worker started afterwards reads the new directives.
  void set_directives(const std::string& directives) const;
  // Writes config.toml: the stand-in backend, the model, then `extra_toml`.
  void write_config(const std::string& extra_toml, const std::string& kind = "audiocpp") const;
};

// `kestrune daemon` in the background, its standard error collected in a file.
class Daemon {
 public:
  // Starts the daemon; with `wait_ready` waits until a status request shows its worker ready.
  // SIGINT and SIGTERM start at their defaults, but for the `ignored` signals, which start
  // ignored (as in a script's background job); `descriptor_limit` is the soft limit it starts
  // with.
  explicit Daemon(const ServeHome& home, bool wait_ready = true, std::vector<int> ignored = {},
                  std::optional<rlim_t> descriptor_limit = std::nullopt);
  ~Daemon();  // SIGKILL to what is left, then reaps
  pid_t pid() const { return child_.pid(); }
  // Sends `sig` and waits for the exit status (128 + signal when it died of one).
  int signal_and_wait(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the daemon to exit by itself.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string stderr_text() const;
  // The pid of the synthesis worker (nothing when none runs).
  std::optional<pid_t> worker_pid() const;

 private:
  const ServeHome& home_;
  std::string err_path_;
  process::Child child_;
};

// A raw connection to the control socket.
Fd connect_raw(const std::string& socket_path);
void send_all(int fd, const std::string& bytes);
// Reads one reply line (without its newline) within `limit`; nothing on timeout or end of stream.
std::optional<std::string> read_line(int fd,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
// connect, send `line` + "\n", read the reply.
std::optional<std::string> round_trip(const std::string& socket_path, const std::string& line);

// Compact request lines.
std::string say_line(const std::string& id, const std::string& text, bool no_play = true,
                     const std::optional<std::string>& output = std::nullopt);
std::string status_line(const std::string& id = "status-1");
std::string cancel_line(const std::string& id, const std::optional<std::string>& target);

// Polls a status request until `predicate` holds for the reply text, within `limit`.
bool wait_for_status(const std::string& socket_path,
                     const std::function<bool(const std::string&)>& predicate,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Processes (other than zombies) whose command line mentions `needle`.
std::vector<pid_t> processes_mentioning(const std::string& needle);
// Waits until no process mentions `needle`; true when none is left.
bool wait_no_process_mentioning(const std::string& needle,
                                std::chrono::milliseconds limit = std::chrono::seconds(5));
// Zombie children of `parent`.
std::vector<pid_t> zombie_children(pid_t parent);
// Files named .kestrune-*.wav below `dir`, recursively.
std::vector<std::string> staged_files(const std::string& dir);

}  // namespace kestrune::testing
