/*
 * Blocks chosen signals for the calling thread and lets them through only inside ppoll waits.
 * BlockedSignals keeps the set it blocked, the mask it replaced, and wait_mask_, the replaced mask
 * without that set; its destructor restores the replaced mask. wait_events wraps ppoll, and
 * wait_ready_until repeats it until a descriptor is ready or a deadline passes.
 */
#include "base/wait.hpp"

#include <pthread.h>

#include <algorithm>

namespace kestrune {

BlockedSignals::BlockedSignals(std::initializer_list<int> signals) {
  block(signals.begin(), signals.end());
}

void BlockedSignals::apply(const sigset_t& set) {
  blocked_ = set;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  // Waiting with wait_mask_ keeps the earlier mask in force but unblocks this object's signals for
  // the wait's duration.
  wait_mask_ = previous_;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) == 1) sigdelset(&wait_mask_, sig);
  }
}

BlockedSignals::~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void BlockedSignals::let_pending_through() const {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  bool any = false;
  for (int sig = 1; sig < NSIG && !any; ++sig)
    any = sigismember(&blocked_, sig) == 1 && sigismember(&pending, sig) == 1;
  if (!any) return;
  // With no descriptor to report, the wait can only end by its time-out or by the signal: the
  // kernel delivers the pending signal as soon as the mask lets it through.
  const timespec now{};
  (void)::ppoll(nullptr, 0, &now, &wait_mask_);
}

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

Result<int> wait_events(std::span<pollfd> fds, std::chrono::nanoseconds timeout,
                        const sigset_t* mask) {
  for (pollfd& p : fds) p.revents = 0;
  timespec ts{};
  timespec* limit = nullptr;
  // A negative timeout passes no limit, so ppoll waits indefinitely.
  if (timeout >= std::chrono::nanoseconds::zero()) {
    ts = to_timespec(timeout);
    limit = &ts;
  }
  const int n = ::ppoll(fds.data(), fds.size(), limit, mask);
  if (n >= 0) return n;
  // A signal interrupting the wait is reported as zero ready descriptors, like a time-out.
  if (errno == EINTR) return 0;
  return fail_os("wait for descriptors");
}

Result<bool> wait_ready_until(int fd, short events,
                              std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // A zero result (time-out or signal) loops and recomputes the time left.
    if (TRY(wait_events({&p, 1}, left)) > 0) return true;
  }
}

}  // namespace kestrune
