#pragma once
// A file descriptor that closes itself, and an flock(2) lock that unlocks when it goes away.
// Every descriptor of the program is opened close-on-exec; one reaches a child only on purpose.
#include <string>
#include <utility>

#include "base/error.hpp"

namespace kestrune {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // open(2) with O_CLOEXEC added.
  static Result<Fd> open(const std::string& path, int flags, int mode = 0644);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
  static Result<Pipe> create(int extra_flags = 0);
};

// Writes all of `data`, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view data);
// Sends all of `data` on a socket with MSG_NOSIGNAL: a peer that has gone gives an error value
// (EPIPE), never a signal, even where SIGPIPE is not ignored.
Result<void> send_all(int fd, std::string_view data);
// Reads until end of file.
Result<std::string> read_all(int fd);
// Sets or clears O_NONBLOCK.
Result<void> set_nonblocking(int fd, bool on);

// For a process whose standard output carries a protocol: returns a private close-on-exec
// duplicate of descriptor 1 for the protocol and points descriptor 1 at standard error, so that
// anything loaded code prints cannot corrupt the stream.
Result<Fd> take_standard_output();

// Whether a program this process starts with execve finds a descriptor free to open: one below
// the soft RLIMIT_NOFILE that is not open here, or open only until the exec (close-on-exec). A
// descriptor left open on purpose for the new image may take the last such slot, and then its
// loader cannot open even its libraries.
bool descriptor_free_after_exec();

// An exclusive flock(2) on an open descriptor, released when destroyed (by closing the
// descriptor, which also releases it in the kernel).
class FileLock {
 public:
  FileLock() = default;
  // Opens (creating with `mode` if needed) and locks `path`. With `blocking` false a lock held
  // elsewhere gives an error whose os_error() is EWOULDBLOCK.
  static Result<FileLock> acquire(const std::string& path, bool blocking, int mode = 0600);
  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void release() { fd_.reset(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace kestrune
