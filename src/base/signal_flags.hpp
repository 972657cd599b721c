#pragma once
// Signal handlers that only touch atomics in static storage. A handler either sets a flag, or
// performs the signal's default action (terminating the process) while a condition flag is true.
// Several handlers may share one signal; each registration is undone when its Registration goes
// away, and once the last one of a signal is gone the disposition we found is put back.
//
// A handler may run on any thread that does not block the signal, at any moment. So everything
// it reads or writes lives in static storage and is a lock-free atomic: the table of slots, and
// the flags themselves, which are cells of a fixed table handed out by make_flag. It takes no
// lock and allocates nothing. Unregistering waits for the handlers already running, so none of
// them can write to a flag after its registration has gone and the cell has been handed out
// again.
//
// A signal that was ignored when we first came to register it (a script's background job runs
// with SIGINT ignored) stays ignored: no handler is installed for it, so a registration for it
// never fires, and children inherit the ignore.
//
// Registration and unregistration lock a mutex and belong on the thread that takes the signals
// (the program's main thread).
#include <atomic>
#include <cstddef>

#include "base/error.hpp"

namespace kestrune::signal_flags {

// How many flags may exist at once.
inline constexpr std::size_t kFlagCells = 128;

// A flag shared between the code that polls it and the handlers that set or read it: a counted
// handle on one cell of the static table. The cell goes back to the table when the last handle
// (the registrations included) goes away.
class Flag {
 public:
  Flag() = default;
  Flag(const Flag& o) noexcept;
  Flag(Flag&& o) noexcept;
  Flag& operator=(const Flag& o) noexcept;
  Flag& operator=(Flag&& o) noexcept;
  ~Flag() { reset(); }

  // False for a handle on no flag (default-constructed, moved from, or from a full table).
  explicit operator bool() const { return cell_ != nullptr; }
  std::atomic<bool>& operator*() const { return *cell_; }
  std::atomic<bool>* operator->() const { return cell_; }
  std::atomic<bool>* get() const { return cell_; }
  void reset() noexcept;

 private:
  friend Flag make_flag(bool value);
  explicit Flag(std::atomic<bool>* cell) : cell_(cell) {}
  std::atomic<bool>* cell_ = nullptr;
};

// A new flag holding `value`; a handle on no flag when all kFlagCells are in use (registering
// it then fails).
Flag make_flag(bool value = false);

class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  bool active() const { return slot_ >= 0; }
  // Unregisters now, once no handler is still reading the slot; never fails.
  void reset();

 private:
  friend Result<Registration> register_slot(int sig, int kind, Flag flag);
  Registration(int slot, Flag flag) : slot_(slot), flag_(std::move(flag)) {}
  int slot_ = -1;
  Flag flag_;  // kept for as long as a handler may write to it
};

// `sig` sets `flag`.
Result<Registration> set_on(int sig, Flag flag);
// `sig` sets `flag`, and while this registration lives no default_while handler takes the
// default action for it: for code that must clean up before the process ends by the signal (a
// menu putting the terminal back), which then hands the signal on itself.
Result<Registration> take_over(int sig, Flag flag);
// `sig` takes its default action when `condition` is true at the moment it arrives, and is
// otherwise ignored by this handler.
Result<Registration> default_while(int sig, Flag condition);

// Ends the process by `sig`: its default disposition comes back, it is unblocked and raised, so
// the parent sees death by that signal. Exits with 128 + sig should the signal not end us.
[[noreturn]] void die_by(int sig);

// An error that carries a stop signal up to the entry ("interrupted by SIGTERM"): code that took
// the signal over to clean up first (a menu putting the terminal back) returns it, every frame on
// the way runs its destructors, and the entry then ends the process by `sig` with die_by.
Error stopped_by(int sig);
// The signal of an error made by stopped_by, whatever contexts were added since; 0 for any other.
int stop_signal(const Error& error);

// Test seam: `hook` (when set) is called before every registration and after every
// unregistration, so a test can send a signal at each edge of what registers handlers.
void set_registration_hook_for_testing(void (*hook)());

// Test seam: the handlers call `pause` (when set) with the signal number between loading a
// slot's flag and using it, so a test can hold a handler there while another thread goes on.
// It runs inside the handler: it must be async-signal-safe.
void set_handler_pause_for_testing(void (*pause)(int sig));

}  // namespace kestrune::signal_flags
