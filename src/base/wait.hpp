#pragma once
// Waiting for descriptors with an upper bound. A wait ends as soon as one of its descriptors is
// ready, at its time-out, or when a signal arrives; callers then look at everything again, so an
// early end is never wrong, only a late one would be.
//
// For stop signals that a handler turns into a flag, BlockedSignals closes the gap between
// checking the flag and going to sleep: the signals stay blocked while the caller works and are
// let through only inside the wait (ppoll's mask), so one that arrives after the check ends the
// wait at once instead of being noticed one interval late. A wait that ends because a descriptor
// is ready puts the blocked mask back without letting a pending signal through, so after every
// wait the caller lets such a signal through itself (let_pending_through) before it looks at the
// flag.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <initializer_list>
#include <span>

#include "base/error.hpp"

namespace kestrune {

// Blocks `signals` on the calling thread for its lifetime and restores the mask found.
class BlockedSignals {
 public:
  explicit BlockedSignals(std::initializer_list<int> signals);
  template <typename Range>
  explicit BlockedSignals(const Range& signals) {
    block(signals.begin(), signals.end());
  }
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

  // The mask to wait under: the one found, with the blocked signals let through.
  const sigset_t* wait_mask() const { return &wait_mask_; }

  // Runs the handlers of those of the signals that are pending now (a zero time-out wait under
  // wait_mask()), so that what they set is seen by the next look at it. Does nothing when none is
  // pending.
  void let_pending_through() const;

 private:
  template <typename It>
  void block(It first, It last) {
    sigset_t set;
    sigemptyset(&set);
    for (; first != last; ++first) sigaddset(&set, *first);
    apply(set);
  }
  void apply(const sigset_t& set);
  sigset_t blocked_;
  sigset_t previous_;
  sigset_t wait_mask_;
};

// `d` (not negative) as the kernel's calls take a time.
timespec to_timespec(std::chrono::nanoseconds d);

// Waits until one of `fds` has an event (its revents are set), `timeout` passes or a signal
// arrives. `mask`, when given, is the signal mask during the wait (ppoll). Returns the number of
// descriptors with events (0 at the time-out or after a signal). A negative time-out waits
// without limit.
Result<int> wait_events(std::span<pollfd> fds, std::chrono::nanoseconds timeout,
                        const sigset_t* mask = nullptr);

// Waits for `events` on one descriptor until `deadline`, looking again after a signal. True when
// the descriptor reported an event (hang-ups and errors included), false at the deadline.
Result<bool> wait_ready_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace kestrune
