#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.hpp"

namespace kestrune {
namespace {

// The directory that holds `path`: "." for a bare name.
std::string directory_of(const std::string& path) {
  std::string parent = parent_directory(path);
  return parent.empty() ? "." : parent;
}

Error lock_timed_out(const std::string& path) {
  return Error("timed out waiting for another process to release the lock on the directory of " +
               text::lossy_utf8(path))
      .with_kind(std::string(kDirectoryLockTimedOut));
}

}  // namespace

std::string parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> create_parent_directories(const std::string& path) {
  const std::string parent = parent_directory(path);
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error::os("create directory " + text::lossy_utf8(parent), ec.value()));
  return {};
}

Error name_replacement_failure(Error error, const std::string& target,
                               const std::string& temp_path) {
  if (error.kind() == kDirectoryLockTimedOut) return error;
  if (error.kind() == kRenameFailed) {
    return std::move(error).context("rename " + text::lossy_utf8(temp_path) + " to " +
                                    text::lossy_utf8(target));
  }
  return std::move(error).context("write " + text::lossy_utf8(temp_path));
}

Result<DirectoryLock> DirectoryLock::of_file(const std::string& path,
                                             std::chrono::milliseconds wait) {
  Result<Fd> dir = Fd::open(directory_of(path), O_RDONLY | O_DIRECTORY);
  // A directory we cannot open is one we cannot save into either; the save's own steps report
  // that with their usual messages.
  if (!dir) return DirectoryLock();

  // flock(2) cannot wait with a time-out, so a refused attempt is retried, at first quickly (the
  // usual holder is another save, done within milliseconds), then more calmly.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(dir->get(), LOCK_EX | LOCK_NB) == 0) return DirectoryLock(std::move(*dir));
    if (errno == EINTR) continue;
    // Some file systems refuse locks on directories: the save goes on as it would unlocked.
    if (errno != EWOULDBLOCK) return DirectoryLock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(lock_timed_out(path));
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

Result<void> replace_file_via(const std::string& target, const std::string& temp_path,
                              std::string_view contents, const ReplaceOptions& options) {
  const DirectoryLock lock = TRY(DirectoryLock::of_file(target, options.lock_wait));
  // Whatever stands at the temporary name goes, so that a link, a hard link or a FIFO there is
  // never written through; O_EXCL then guarantees the file written is the one just created.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  Fd fd = TRY(Fd::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode));
  if (options.exact_mode && ::fchmod(fd.get(), *options.exact_mode & 07777) != 0)
    return fail(Error::last_os());
  TRY(write_all(fd.get(), contents));
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  fd.reset();
  if (::rename(temp_path.c_str(), target.c_str()) != 0)
    return fail(Error::last_os().with_kind(std::string(kRenameFailed)));
  return {};
}

Result<void> replace_with_link_via(const std::string& target, const std::string& temp_path,
                                   const std::string& link_text,
                                   std::chrono::milliseconds lock_wait) {
  const DirectoryLock lock = TRY(DirectoryLock::of_file(target, lock_wait));
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  if (::symlink(link_text.c_str(), temp_path.c_str()) != 0) return fail(Error::last_os());
  if (::rename(temp_path.c_str(), target.c_str()) != 0)
    return fail(Error::last_os().with_kind(std::string(kRenameFailed)));
  return {};
}

}  // namespace kestrune
