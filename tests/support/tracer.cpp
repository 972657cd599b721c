#include "support/tracer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kestrune::testing {

namespace {

// Closes every descriptor from 3 up but `a` and `b`. Async-signal-safe.
void close_all_but(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low > 3) ::syscall(SYS_close_range, 3u, low - 1, 0u);
  if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0u);
  ::syscall(SYS_close_range, high + 1, ~0u, 0u);
}

}  // namespace

Tracer::Tracer(pid_t pid, std::chrono::milliseconds hold) {
  Pipe ready = Pipe::create().value();
  Pipe release = Pipe::create().value();
  const int hold_ms = static_cast<int>(std::min<long long>(hold.count(), INT_MAX));
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only what runs safely after a fork in a process with threads. Nothing of the test's is kept
    // open here: the traced process's input must end when the test closes it.
    const int told = ready.write.get();
    const int let_go = release.read.get();
    close_all_but(told, let_go);
    int err = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : errno;
    (void)!::write(told, &err, sizeof err);
    if (err != 0) ::_exit(1);
    siginfo_t info{};
    // Seen here first, and left in place: the traced process's parent cannot reap it meanwhile.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | __WALL) != 0 &&
           errno == EINTR) {
    }
    pollfd until_released{let_go, POLLIN, 0};
    while (::poll(&until_released, 1, hold_ms) < 0 && errno == EINTR) {
    }
    int status = 0;
    (void)::waitpid(pid, &status, __WALL);  // lets it go to its parent
    ::_exit(0);
  }
  ready.write.reset();
  release.read.reset();
  release_ = std::move(release.write);
  int err = EIO;
  if (pid_ > 0 && ::read(ready.read.get(), &err, sizeof err) == sizeof err && err == 0) {
    attached_ = true;
  } else {
    why_ = std::string("ptrace is not allowed here: ") + ::strerror(err);
  }
}

Tracer::~Tracer() {
  release();
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace kestrune::testing
