#pragma once
// A timer that cuts short a blocking write of the thread that made it. Its expiry sends that
// thread alone (SIGEV_THREAD_ID) a real-time signal whose handler does nothing and does not
// restart calls, so a write it lands in returns: with the count already written, or with EINTR
// when it wrote nothing. The signal is blocked on that thread while the timer lives, but for the
// write and the thread's waits that let signals through (which all look again after an
// interruption), so it cuts short no other call: one sent from outside meanwhile stays pending
// until such a call lets it through, and then only ends that call early. Threads started before
// the timer do not block it; the timer never sends it to them.
//
// For a descriptor that may block where stop signals must still be seen soon: a signal that comes
// between the last look at its flag and the call would otherwise wait for the write to end by
// itself, which a terminal that stopped reading never lets it do. Letting the stop signals through
// for the write alone cannot close that gap; a timer bounds it.
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace kestrune {

class InterruptTimer {
 public:
  // A timer for the calling thread, on the first real-time signal that has its default
  // disposition (nobody uses it), which it blocks on that thread; fails when none is left or the
  // system gives no timer.
  static Result<std::unique_ptr<InterruptTimer>> create();
  // On the thread that made it: deletes the timer, then puts back whether the signal was blocked
  // and the disposition found.
  ~InterruptTimer();
  InterruptTimer(const InterruptTimer&) = delete;
  InterruptTimer& operator=(const InterruptTimer&) = delete;

  int signal() const { return signal_; }

  // write(2) of `bytes` to `fd`, with the thread's signal mask `mask` (the timer's signal let
  // through as well) for its length, cut short after `limit` at the latest: the count written,
  // or -1 with errno set (EINTR when the time ran out, or a signal came, before any byte went).
  ssize_t write(int fd, std::string_view bytes, const sigset_t& mask,
                std::chrono::nanoseconds limit) const;

 private:
  InterruptTimer() = default;
  // Puts back the signal's mask state and disposition found.
  void give_back_signal();
  int signal_ = 0;
  bool was_blocked_ = false;
  timer_t timer_{};
  struct sigaction previous_ {};
};

}  // namespace kestrune
