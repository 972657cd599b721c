#pragma once
// The install guard: every model installation runs inside one. It gives the installation
//   - exclusion: an exclusive flock on models/.locks/<id>.lock, taken without waiting;
//   - clean-up: the staging directory it was given is removed when the guard ends;
//   - cancellation: while any guard lives, SIGINT and SIGTERM only set the cancellation flag of
//     every live guard; the installation notices it at its next cancellation test. Once the last
//     guard of the process has ended, both signals terminate the process again.
// The module also holds the disk-space preflight and the cancellable copy used to place files.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/signal_flags.hpp"

namespace kestrune::setup::install_guard {

inline constexpr std::string_view kCancelled =
    "model installation cancelled; active model was not replaced";
inline constexpr std::string_view kBusy =
    "model installation is busy; retry after the other installer finishes";
inline constexpr std::string_view kSizeOverflow = "installation size overflow";
// Kept free on every filesystem an installation writes to, beyond the bytes it places.
inline constexpr std::uint64_t kReserveBytes = 16ull * 1024 * 1024;
inline constexpr std::size_t kChunkBytes = 131072;

// Letters, digits, "-", "." and "_", not empty, and neither "." nor "..".
bool valid_model_id(std::string_view id);

class InstallGuard {
 public:
  static Result<InstallGuard> acquire(const std::filesystem::path& data_dir, std::string_view id);

  InstallGuard(InstallGuard&& o) noexcept;
  InstallGuard& operator=(InstallGuard&&) = delete;
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  ~InstallGuard() { release(); }

  // The directory removed when the guard ends (replacing any earlier one).
  void staging(std::filesystem::path dir) { staging_ = std::move(dir); }

 private:
  InstallGuard() = default;
  void release();

  bool live_ = false;
  bool in_scope_ = false;  // counted among the live users of the shared signal state
  Fd lock_;
  signal_flags::Registration on_interrupt_;
  signal_flags::Registration on_terminate_;
  signal_flags::Flag previous_cancel_;
  std::optional<std::filesystem::path> staging_;
};

// Fails with the cancellation error when this thread's current guard was cancelled.
Result<void> check_cancelled();

// A setup transaction's interrupt scope. While one lives, SIGINT and SIGTERM no more end the
// process than during an installation: they are recorded (and cancel every live install guard),
// the transaction tests for them between its steps, rolls back what it changed as after a failed
// step, and ends with `end_if_interrupted`, which ends the process by the signal. A second signal
// during the rollback is held that way until the rollback is done. Scopes nest; the innermost one
// of the thread is the one the tests below read. No signal is dropped at a scope's edges: one that
// arrives after the transaction's last look is raised again as the scope ends, for the enclosing
// scope or the default action to take.
struct InterruptFlags {
  signal_flags::Flag interrupt;  // set by SIGINT
  signal_flags::Flag terminate;  // set by SIGTERM
  // The signal the transaction first noticed; later ones do not replace it.
  std::shared_ptr<std::atomic<int>> noticed;
  // SIGINT or SIGTERM once one arrived (SIGINT when both arrived before either was noticed),
  // else 0.
  int arrived() const;
};

class InterruptScope {
 public:
  static Result<InterruptScope> enter();

  InterruptScope(InterruptScope&& o) noexcept;
  InterruptScope& operator=(InterruptScope&&) = delete;
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope() { release(); }

  // The signal that interrupted the scope, or 0.
  int signal() const { return flags_.arrived(); }

  // Returns when no signal arrived. Otherwise writes "kestrune: <error>" on standard error for an
  // error that says more than the interruption itself (the cancelled installation, an incomplete
  // rollback), then ends the process by the signal.
  void end_if_interrupted(const Error* error = nullptr);

 private:
  InterruptScope() = default;
  void release();

  bool live_ = false;
  bool in_scope_ = false;
  InterruptFlags flags_;
  signal_flags::Registration on_interrupt_;
  signal_flags::Registration on_terminate_;
  InterruptFlags previous_;  // the thread's current flags before this scope
};

// Whether a signal arrived in this thread's current interrupt scope.
bool interrupted();
// Fails with "setup interrupted by <signal name>" when one did.
Result<void> check_interrupted();

// Bytes available to an unprivileged user on the filesystem holding `dir`.
Result<std::uint64_t> available_bytes(const std::filesystem::path& dir);

// What the preflight asks of the system; tests put in their own answers.
struct SpaceProbes {
  std::function<Result<dev_t>(const std::filesystem::path&)> device;
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> available;
  static SpaceProbes system();
};

// Creates the download directory, makes sure `total` bytes fit under the models directory and
// `download` bytes under the download directory (each with the reserve; both on one filesystem
// when they share it), then tests for cancellation.
Result<void> preflight(const std::filesystem::path& models_dir,
                       const std::filesystem::path& download_dir, std::uint64_t total,
                       std::uint64_t download, const SpaceProbes& probes = SpaceProbes::system());

// Copies `source` to `destination` in chunks, testing for cancellation before each, and forces
// the copy to disk. The source must be an ordinary file (a link to one is followed): anything
// else fails with "not a regular file". The destination is created afresh (O_EXCL, never through a
// link); a partly written destination is left for the caller to remove.
Result<void> copy(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace kestrune::setup::install_guard
