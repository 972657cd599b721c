#pragma once
// The daemon: one thread that owns the listening socket, the connections still being read, a
// queue of admitted speech requests, at most one active request and one long-lived synthesis
// worker. It never blocks on any of them; it makes one pass over everything, waits until one of
// them has something for it or the nearest of their time limits comes, and goes again until it is
// told to stop. With nothing pending, an idle daemon sleeps until something happens.
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/self_exe.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "request_service/jobs.hpp"
#include "request_service/process_worker.hpp"

namespace kestrune::request_service {

// What tests may change. The program runs with the defaults.
struct ServeOptions {
  ServeLimits limits;
  // The executable started as the synthesis worker and the playback child.
  std::string self_program = self_exe;
  // The signals whose handlers set the stop flag. They are blocked while a pass runs and let
  // through only during the wait between passes and right after it, so that one arriving at any
  // moment ends the next wait at once and is seen by the pass that follows.
  std::vector<int> stop_signals{SIGINT, SIGTERM};
  // Called after each wait between passes, before a pending stop signal is let through (tests
  // count the passes, or act at a chosen point of the loop).
  std::function<void()> after_wait;
  // A descriptor whose readability ends the wait between passes (an eventfd or a pipe), for a
  // caller that sets the stop flag from another thread: it sets the flag, then makes this
  // readable. The loop reads and drops what it holds. -1: none; the program stops by signals.
  int wake_fd = -1;
};

// The daemon entry: loads the configuration, refuses a backend kind it cannot serve ("unsupported
// TTS backend") before it creates anything, claims the lock and the socket, runs the loop, and
// gives the socket and the lock back. Success after an orderly stop, and after a stop that came
// while it waited for its configuration (a FIFO's writer), before anything was created.
Result<void> serve(const std::string& config_file, const paths::AppPaths& paths,
                   const std::atomic<bool>& stop, const ServeOptions& options = {});

// The loop on a bound, non-blocking listener. Returns success after an orderly stop (the stop
// flag, or a shutdown request), or the error that ended it.
Result<void> serve_loop(const config::Config& config, const paths::AppPaths& paths, int listener,
                        const std::atomic<bool>& stop, const ServeOptions& options = {});

}  // namespace kestrune::request_service
