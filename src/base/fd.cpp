/*
 * Thin wrappers over POSIX descriptor calls that return Result instead of -1 and errno. Opens and
 * pipes are made close-on-exec. The open, read, write, send and flock loops retry on EINTR, and
 * any other failure becomes an Error carrying the errno. FileLock::acquire opens through Fd::open,
 * so its descriptor is close-on-exec too.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace kestrune {

// Closes the descriptor it holds before taking the new one; the default -1 leaves it empty.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Fd> Fd::open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return Fd(fd);
}

Result<Pipe> Pipe::create(int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return fail(Error::last_os());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // A short write only advances the view, and the loop writes the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Zero bytes means end of file, so an empty stream gives an empty string.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(Error::last_os());
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail(Error::last_os());
  return {};
}

bool descriptor_free_after_exec() {
  rlimit limit{};
  // When the limit cannot be read, the answer is yes rather than an error.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  // Stops at the first free slot: the descriptors looked at before it are all open, so the walk
  // is never longer than the process's own descriptors, whatever the limit.
  for (rlim_t fd = 0; fd < limit.rlim_cur && fd <= INT_MAX; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // A failing F_GETFD means the slot is not open; a close-on-exec one is freed by the exec.
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) return true;
  }
  // Each slot below the limit is open and survives exec: with a limit of 3 and descriptors 0, 1
  // and 2 all inherited, nothing is free.
  return false;
}

Result<Fd> take_standard_output() {
  // Duplicating at 3 or above keeps the private copy off the standard descriptors.
  Fd kept(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!kept) return fail_os("duplicate standard output");
  // The copy must be taken first, because this call overwrites descriptor 1.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return fail_os("redirect standard output");
  return kept;
}

Result<FileLock> FileLock::acquire(const std::string& path, bool blocking, int mode) {
  auto fd = TRY(Fd::open(path, O_RDWR | O_CREAT, mode));
  int rc;
  do {
    // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK; otherwise the call waits.
    rc = ::flock(fd.get(), LOCK_EX | (blocking ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
  return FileLock(std::move(fd));
}

}  // namespace kestrune
