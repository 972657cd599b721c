#pragma once
// Signal handlers that only touch atomics. A handler either sets a flag, or performs the signal's
// default action (terminating the process) while a condition flag is true. Several handlers may
// share one signal; each registration is undone when its Registration goes away, and once the
// last one of a signal is gone the disposition we found is put back.
//
// The handlers take no locks and allocate nothing: they walk a fixed table of atomic slots.
// Registration and unregistration lock a mutex and belong on the thread that takes the signals
// (the program's main thread).
#include <atomic>
#include <memory>

#include "base/error.hpp"

namespace kestrune::signal_flags {

// A flag shared between the code that polls it and the handlers that set or read it.
using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  bool active() const { return slot_ >= 0; }
  // Unregisters now; never fails.
  void reset();

 private:
  friend Result<Registration> register_slot(int sig, int kind, Flag flag);
  Registration(int slot, Flag flag) : slot_(slot), flag_(std::move(flag)) {}
  int slot_ = -1;
  Flag flag_;  // kept alive for as long as a handler may read it
};

// `sig` sets `flag`.
Result<Registration> set_on(int sig, Flag flag);
// `sig` takes its default action when `condition` is true at the moment it arrives, and is
// otherwise ignored by this handler.
Result<Registration> default_while(int sig, Flag condition);

// Ends the process by `sig`: its default disposition comes back, it is unblocked and raised, so
// the parent sees death by that signal. Exits with 128 + sig should the signal not end us.
[[noreturn]] void die_by(int sig);

}  // namespace kestrune::signal_flags
