#pragma once
// How the configuration file itself is read and replaced, for the places that touch it besides
// Config::load and Config::save (the setup's tolerant reading and its snapshots), and for tests
// that need a short wait on another save.
#include <sys/types.h>

#include <atomic>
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

// One command's reading of its configuration file, for the one kind of file that cannot be read
// twice. A regular file (a link to one included), or nothing at the path, is read from disk
// every time it is asked for, so that a change another command saved meanwhile is seen, and not
// saved over with an older copy. A FIFO (a shell's process substitution) can be read only once:
// a second read waits for a writer that never comes, or finds the end at once and the command
// silently runs on the defaults. So while a ReadOnce lives on a thread, the first read of a FIFO
// at its path keeps the bytes, and later reads get them back for as long as that same FIFO
// stands at the path. What stands there is looked at on each read: once something else does
// (the command's own save put a regular file in the FIFO's place), it is read as it stands.
// Scopes nest; the innermost one of the thread is the one used. Snapshots for a rollback do not
// go through it: they look at what stands at the path just before a change. Within it, a
// HoldReads makes one step of the command work from one read, whatever kind of file it is.
class ReadOnce {
 public:
  // `stop` ends a wait for a FIFO's writer (FileRules::stop).
  explicit ReadOnce(std::string path, StopCheck stop = nullptr);
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

 private:
  friend class HoldReads;
  friend Result<std::string> read_config_file(const std::string& path);
  friend Result<std::optional<std::string>> hand_over_config_file(const std::string& path);
  friend Result<void> take_over_config_file(ReadOnce& once);

  // A FIFO that was read, known by what stat(2) says of it, and the bytes it gave.
  struct Kept {
    dev_t device;
    ino_t inode;
    std::string bytes;
  };
  // The kept bytes when the FIFO they came from still stands at the path; else nothing.
  const std::string* kept_bytes() const;
  // What a read that no hold answers gave, and whether it came from a FIFO (known by the
  // descriptor read), which cannot give it again.
  struct Unheld {
    std::string bytes;
    bool from_fifo;
  };
  // A read that no hold answers: the kept bytes, or the path read now (a FIFO's bytes kept).
  Result<Unheld> read_unheld(const FileRules& rules);
  // The stop check of every configuration read on the thread: a StopReadingOn's flag, then the
  // innermost ReadOnce's own check.
  static Result<void> check_stop();

  std::string path_;
  StopCheck stop_;
  std::optional<Kept> kept_;
  // While reads are held (HoldReads, take_over_config_file): nothing until the first read, then
  // what it gave, bytes or failure, which every later read gets without looking at the path.
  bool holding_ = false;
  std::optional<Result<std::string>> held_;
  // Whether the path gives the held bytes again when read a second time, short of a change in
  // between: they came from a regular file. Not from a FIFO, nor from a hand-over.
  bool held_readable_again_ = false;
  ReadOnce* previous_;
};

// One step that must work from one configuration: while one lives, every read of `path` on this
// thread gives what the first read in its scope gave, whatever kind of file stands there and
// whatever stands there by then. The step that computes the loader path for a re-execution is
// one: the new image is handed exactly the bytes that path was computed from. Ending, it lets the
// reads go to the path again (a FIFO's bytes stay kept), unless they were held when it began.
// It acts on the thread's innermost ReadOnce when that one is for `path`; otherwise on nothing.
class HoldReads {
 public:
  explicit HoldReads(const std::string& path);
  ~HoldReads();
  HoldReads(const HoldReads&) = delete;
  HoldReads& operator=(const HoldReads&) = delete;

 private:
  ReadOnce* once_ = nullptr;
};

// The bytes of the configuration file under kConfigFileRules, read now; only a FIFO that the
// thread's ReadOnce for `path` has read already gives back what it gave then, and held reads give
// back what the first of them gave. A missing file fails with ENOENT as its os_error(). Errors
// carry no path.
Result<std::string> read_config_file(const std::string& path);

// The error of a configuration read whose wait a StopReadingOn ended.
inline constexpr std::string_view kConfigReadStopped =
    "stopped while waiting for the configuration";

// While one lives, a wait of this thread for the configuration FIFO's writer also ends, with
// kConfigReadStopped, once `flag` is set. For a command whose stop signals only set a flag of
// its own (the daemon's), which its ReadOnce's check does not look at: a writer that never comes
// must not keep it from stopping.
class StopReadingOn {
 public:
  explicit StopReadingOn(const std::atomic<bool>& flag);
  ~StopReadingOn();
  StopReadingOn(const StopReadingOn&) = delete;
  StopReadingOn& operator=(const StopReadingOn&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// A command that starts itself again (execve, for the loader path its native libraries need) is
// still one command: the bytes from which its first image computed that path reach the new image
// in a memory file it inherits, named by this variable. The new image works from them and does
// not read the path at all: a file changed in between would give it another loader path (and its
// guard would refuse it), or another configuration, and a FIFO could not be read a second time.
inline constexpr std::string_view kConfigHandoffVar = "KESTRUNE_CONFIG_HANDOFF_FD";

// Just before the execve: the bytes the thread's ReadOnce for `path` holds (what the first read
// under a HoldReads gave), or failing that the bytes it kept of the FIFO that still stands there,
// in a memory file left open across exec; returns the value for kConfigHandoffVar. Nothing is
// read here. Nothing is handed over when no bytes are held or kept: a read that found no file
// gave the defaults, which never need a re-execution.
// The hand-over needs a memory file (a seccomp filter may refuse memfd_create) and a descriptor
// the new image can spare: once it is made, a descriptor below the soft RLIMIT_NOFILE must stay
// free across the exec, or the new image's loader cannot open its libraries. Where either is
// missing, bytes that a regular file gave are not handed over (the new image reads the file
// again, as a start without a hand-over does); bytes of a FIFO, which cannot be read again, fail
// the hand-over with the system's error (EMFILE when no descriptor is left).
Result<std::optional<std::string>> hand_over_config_file(const std::string& path);

// In the new image: when kConfigHandoffVar names such a memory file, `once` holds its bytes for
// the rest of the command, as if its first read had given them, whatever stands at the path now.
// The variable leaves the environment and the descriptor is closed, so neither reaches a child.
// A value that names no such file is ignored: the path is read as usual.
Result<void> take_over_config_file(ReadOnce& once);

// In any image that is not one a re-execution started: kConfigHandoffVar leaves the environment,
// so that no child takes it for its own, and the descriptor it names is left as the caller gave
// it. Such a command reads its configuration file itself; bytes that did not come from the file
// must never be saved over it.
void ignore_config_handoff();

// Config::save, waiting at most `lock_wait` for another save into the same directory to finish.
// Saves are serialised so that two never interleave their bytes in the one temporary file.
Result<void> save_config(const Config& config, const std::string& path,
                         std::chrono::milliseconds lock_wait);

}  // namespace kestrune::config
