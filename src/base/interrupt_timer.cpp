#include "base/interrupt_timer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/wait.hpp"

namespace kestrune {

namespace {

// Being there is all it is for: a handler without SA_RESTART makes the blocking call it
// interrupts return.
extern "C" void on_expiry(int) {}

// An expiry that falls in the instant between arming the timer and the write going to sleep
// interrupts nothing; the timer fires again this much later, so that the write is still cut short
// close to its limit.
constexpr std::chrono::milliseconds kRepeat{1};

// The first real-time signal with its default disposition, now handled by on_expiry; 0 when
// there is none. Real-time signals below SIGRTMIN belong to the C library.
int take_free_signal(struct sigaction& previous) {
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    struct sigaction found {};
    if (::sigaction(sig, nullptr, &found) != 0) continue;
    if ((found.sa_flags & SA_SIGINFO) != 0 || found.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_expiry;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: that is the point
    if (::sigaction(sig, &action, &previous) == 0) return sig;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<InterruptTimer>> InterruptTimer::create() {
  std::unique_ptr<InterruptTimer> timer(new InterruptTimer());
  timer->signal_ = take_free_signal(timer->previous_);
  if (timer->signal_ == 0) return fail(Error::os(EAGAIN));
  // Blocked before the timer can send it; each write lets it through.
  sigset_t signal;
  sigemptyset(&signal);
  sigaddset(&signal, timer->signal_);
  sigset_t found;
  ::pthread_sigmask(SIG_BLOCK, &signal, &found);
  timer->was_blocked_ = sigismember(&found, timer->signal_) == 1;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = timer->signal_;
  // The C library names no field for the thread; this is the kernel's.
  event._sigev_un._tid = ::gettid();
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer->timer_) != 0) {
    const int err = errno;
    timer->give_back_signal();
    return fail(Error::os(err));
  }
  return timer;
}

InterruptTimer::~InterruptTimer() {
  if (signal_ == 0) return;
  // Disarmed after every write, while its signal was still let through: none of it is pending.
  ::timer_delete(timer_);
  give_back_signal();
}

void InterruptTimer::give_back_signal() {
  // The mask first: one sent from outside and still pending meets the empty handler, not a
  // default disposition that would end the process.
  if (!was_blocked_) {
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, signal_);
    ::pthread_sigmask(SIG_UNBLOCK, &signal, nullptr);
  }
  ::sigaction(signal_, &previous_, nullptr);
  signal_ = 0;
}

ssize_t InterruptTimer::write(int fd, std::string_view bytes, const sigset_t& mask,
                              std::chrono::nanoseconds limit) const {
  sigset_t during = mask;
  sigdelset(&during, signal_);
  sigset_t found;
  ::pthread_sigmask(SIG_SETMASK, &during, &found);
  itimerspec armed{};
  armed.it_value = to_timespec(std::max(limit, std::chrono::nanoseconds(1)));
  armed.it_interval = to_timespec(kRepeat);
  ssize_t n = -1;
  if (::timer_settime(timer_, 0, &armed, nullptr) == 0) n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  // Disarmed before the mask comes back: an expiry up to here is delivered, to the empty
  // handler, on the way out of this call, and none is left pending to cut short a later call.
  const itimerspec off{};
  ::timer_settime(timer_, 0, &off, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &found, nullptr);
  errno = err;
  return n;
}

}  // namespace kestrune
