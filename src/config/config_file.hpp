#pragma once
// How the configuration file itself is read and replaced, for the places that touch it besides
// Config::load and Config::save (the setup's tolerant reading and its snapshots), and for tests
// that need a short wait on another save.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/regular_file.hpp"
#include "config/config.hpp"

namespace kestrune::config {

// The largest configuration file read. A real one holds a few hundred bytes; a path that points
// at something endless (/dev/zero) must not take the program's memory.
inline constexpr std::uint64_t kConfigFileLimit = 4 * 1024 * 1024;

// How the configuration file is read wherever it is read: a dotfile manager's link, or a FIFO
// given with --config (a shell's process substitution), is what the user asked for. A device, a
// socket or a directory is refused.
inline constexpr FileRules kConfigFileRules{true, true, kConfigFileLimit};

// One command's reading of its configuration file. While a ReadOnce lives on a thread, the file
// at its path is read at most once: the first read keeps what it found (the bytes, or that the
// file was missing), later reads get that back, and a save or restore by this process keeps
// what it wrote instead. A FIFO can be read only once (a second read waits for a writer that
// never comes, or finds the end at once and the command silently runs on the defaults), and a
// regular file read twice could change in between, so that one command would act on two
// configurations. Scopes nest; the innermost one of the thread is the one used. Snapshots for a
// rollback do not go through it: they look at what stands at the path just before a change.
class ReadOnce {
 public:
  // `stop` ends a wait for a FIFO's writer (FileRules::stop).
  explicit ReadOnce(std::string path, StopCheck stop = nullptr);
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

 private:
  friend Result<std::string> read_config_file(const std::string& path);
  friend void config_file_written(const std::string& path, std::optional<std::string> contents);
  friend void config_file_replaced(const std::string& path);
  friend Result<std::optional<std::string>> hand_over_config_file(const std::string& path);
  friend Result<void> take_over_config_file(ReadOnce& once);

  std::string path_;
  StopCheck stop_;
  // Nothing until the first read; then the bytes, or nothing inside when the file was missing.
  std::optional<std::optional<std::string>> contents_;
  ReadOnce* previous_;
};

// The bytes of the configuration file under kConfigFileRules: what the thread's ReadOnce for
// `path` kept, or read now (and kept). A missing file fails with ENOENT as its os_error(), also
// when it is a ReadOnce that remembers it missing. Errors carry no path.
Result<std::string> read_config_file(const std::string& path);

// This process wrote `contents` to `path` (nothing: removed it); a ReadOnce for it keeps that.
void config_file_written(const std::string& path, std::optional<std::string> contents);
// This process put something at `path` whose bytes it does not hold (a link put back); a
// ReadOnce for it reads the file again when next asked.
void config_file_replaced(const std::string& path);

// A command that starts itself again (execve, for the loader path its native libraries need) is
// still one command: the bytes its first image read reach the new image in a memory file it
// inherits, named by this variable, instead of being read from the path a second time.
inline constexpr std::string_view kConfigHandoffVar = "KESTRUNE_CONFIG_HANDOFF_FD";

// Just before the execve: the bytes the thread's ReadOnce for `path` kept, in a memory file left
// open across exec; returns the value for kConfigHandoffVar. Nothing when no bytes were kept.
Result<std::optional<std::string>> hand_over_config_file(const std::string& path);

// In the new image: when kConfigHandoffVar names such a memory file, `once` takes its bytes as
// what it read. The variable leaves the environment and the descriptor is closed, so neither
// reaches a child. A value that names no such file is ignored: the path is read as usual.
Result<void> take_over_config_file(ReadOnce& once);

// Config::save, waiting at most `lock_wait` for another save into the same directory to finish.
// Saves are serialised so that two never interleave their bytes in the one temporary file.
Result<void> save_config(const Config& config, const std::string& path,
                         std::chrono::milliseconds lock_wait);

}  // namespace kestrune::config
