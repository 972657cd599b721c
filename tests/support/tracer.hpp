#pragma once
// A real tracer, to hold a child's death as a debugger or strace would: once the traced process
// has ended, its parent cannot reap it until the tracer lets it go.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/fd.hpp"

namespace kestrune::testing {

// A process that traces `pid` and, once `pid` has ended, holds it unreapable for at most `hold`,
// or until release(), then lets it go to its parent. attached() is false, with why(), where
// tracing is not allowed here (the caller then skips).
class Tracer {
 public:
  Tracer(pid_t pid, std::chrono::milliseconds hold);
  ~Tracer();  // releases, and waits for the tracer to end
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  bool attached() const { return attached_; }
  const std::string& why() const { return why_; }
  // Lets the traced process go now (or as soon as it ends, if it has not yet).
  void release() { release_.reset(); }

 private:
  pid_t pid_ = -1;
  Fd release_;  // the tracer lets go once this closes
  bool attached_ = false;
  std::string why_ = "cannot start a tracer";
};

}  // namespace kestrune::testing
