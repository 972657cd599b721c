#pragma once
// Replacing a file by writing a temporary file beside it and renaming it over the target, so a
// reader sees either the old contents or the new, never a half-written file.
//
// The temporary name is fixed (other code knows it and cleans it up), so two processes saving
// the same file would share it. Every replacement therefore holds an flock(2) on the target's
// directory from the moment it clears the temporary name until the rename: two saves never
// interleave their bytes, and the later one wins whole. The lock is on the directory because the
// temporary file itself is renamed away from under anyone waiting on it, and a lock file would be
// one more file in the user's directory. Whatever stood at the temporary name (a link, a hard
// link to another file, a FIFO) is unlinked first and a fresh file created, so nothing is ever
// written through it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kestrune {

// The directory part of `path`: "" for a bare name, "/" for a name in the root.
std::string parent_directory(const std::string& path);

// Creates the directory that holds `path`, with its missing ancestors (default permissions,
// less the umask); nothing for a bare name. Fails with "create directory <dir>" over the cause.
Result<void> create_parent_directories(const std::string& path);

// The kind() of the error returned when every byte was written but the final rename failed.
inline constexpr std::string_view kRenameFailed = "rename";
// The kind() of the error returned when the directory stayed locked by someone else.
inline constexpr std::string_view kDirectoryLockTimedOut = "directory-lock";

// How long a save waits for another to finish. Saves take milliseconds; anyone can lock a shared
// directory such as /tmp, so the wait must end.
inline constexpr std::chrono::milliseconds kDirectoryLockWait = std::chrono::seconds(10);

// The exclusive lock on a directory that serialises replacements of its files. Empty where the
// directory cannot be opened or its file system refuses locks on directories: saving then goes
// on unlocked, as it would without the lock.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  // Locks the directory that holds `path`, waiting at most `wait`. Fails, with a message that
  // names `path`, only when someone else kept it locked for the whole wait.
  static Result<DirectoryLock> of_file(const std::string& path,
                                       std::chrono::milliseconds wait = kDirectoryLockWait);
  bool held() const { return fd_.valid(); }

 private:
  explicit DirectoryLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

struct ReplaceOptions {
  int mode = 0644;  // for the new file, less the umask
  std::chrono::milliseconds lock_wait = kDirectoryLockWait;
  // Permission bits the new file gets exactly, the umask aside (putting back a file as it was).
  std::optional<mode_t> exact_mode = std::nullopt;
};

// Under the directory lock: unlinks `temp_path`, creates it afresh (O_EXCL|O_NOFOLLOW), writes
// `contents`, flushes it to disk and renames it onto `target`. `temp_path` must lie in the
// target's directory. On a failed write the temporary file is left where it is, partly written;
// on a failed rename (kind kRenameFailed) it is left complete. Callers that must not leave it
// behind remove it themselves.
Result<void> replace_file_via(const std::string& target, const std::string& temp_path,
                              std::string_view contents, const ReplaceOptions& options = {});

// An error of replace_file_via or replace_with_link_via with the file it concerns named:
// "rename <temp> to <target>" for the rename, "write <temp>" for everything before it. The
// directory lock's time-out names its directory already and is returned as it is.
Error name_replacement_failure(Error error, const std::string& target,
                               const std::string& temp_path);

// The same for a symbolic link: under the directory lock, whatever stands at `temp_path` goes, a
// link holding `link_text` is made there and renamed onto `target`. Nothing is followed.
Result<void> replace_with_link_via(const std::string& target, const std::string& temp_path,
                                   const std::string& link_text,
                                   std::chrono::milliseconds lock_wait = kDirectoryLockWait);

}  // namespace kestrune
