#include "base/signal_flags.hpp"

#include <sched.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/child.hpp"

namespace kestrune::signal_flags {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<void (*)(int)>::is_always_lock_free);

namespace {

enum Kind : int { kSetFlag = 1, kDefaultWhile = 2, kTakeOver = 3 };

// The flags. A cell is free while its count of handles is 0.
std::array<std::atomic<bool>, kFlagCells> g_cells{};
std::array<std::atomic<int>, kFlagCells> g_handles{};

std::size_t cell_index(const std::atomic<bool>* cell) {
  return static_cast<std::size_t>(cell - g_cells.data());
}

// A slot is free while `sig` is 0. The cell is published before the signal number, so a handler
// that sees the number also sees the cell.
struct Slot {
  std::atomic<int> sig{0};
  std::atomic<int> kind{0};
  std::atomic<int> cell{-1};
};

constexpr int kSlots = 64;
constexpr int kMaxSignal = 65;

std::array<Slot, kSlots> g_slots;

// Handlers in flight, counted by the epoch they began in. Unregistering flips the epoch and waits
// for the old one to drain, twice, so it waits for every handler that may have seen the slot
// before it was cleared, and never for one that began afterwards (a stream of signals cannot
// hold it up for ever).
std::atomic<unsigned> g_epoch{0};
std::array<std::atomic<int>, 2> g_in_flight{};

std::atomic<void (*)(int)> g_pause{nullptr};
std::atomic<void (*)()> g_registration_hook{nullptr};

void call_registration_hook() {
  if (void (*hook)() = g_registration_hook.load(); hook != nullptr) hook();
}

// Registration only, never in a handler.
std::mutex g_mutex;
std::array<int, kMaxSignal> g_users{};     // live slots per signal
std::array<bool, kMaxSignal> g_ignored{};  // found ignored: no handler of ours installed
std::array<struct sigaction, kMaxSignal> g_previous{};

extern "C" void on_signal(int sig) {
  const int saved_errno = errno;
  const unsigned epoch = g_epoch.load() & 1u;
  g_in_flight[epoch].fetch_add(1);
  bool take_default = false;
  bool taken_over = false;
  for (Slot& slot : g_slots) {
    if (slot.sig.load() != sig) continue;
    const int index = slot.cell.load();
    if (index < 0) continue;
    if (void (*pause)(int) = g_pause.load(); pause != nullptr) pause(sig);
    std::atomic<bool>& flag = g_cells[static_cast<std::size_t>(index)];
    const int kind = slot.kind.load(std::memory_order_relaxed);
    if (kind == kSetFlag || kind == kTakeOver) {
      flag.store(true);
      taken_over = taken_over || kind == kTakeOver;
    } else if (flag.load()) {
      take_default = true;
    }
  }
  g_in_flight[epoch].fetch_sub(1);
  if (take_default && !taken_over) {
    // The signal is blocked while we run; raised again under the default disposition it ends the
    // process as soon as this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
  }
  errno = saved_errno;
}

// Returns once every handler that began before the call has ended.
void wait_for_handlers() {
  for (int round = 0; round < 2; ++round) {
    const unsigned old = g_epoch.fetch_add(1) & 1u;
    while (g_in_flight[old].load() != 0) ::sched_yield();
  }
}

void release_slot(int index) {
  std::lock_guard lock(g_mutex);
  Slot& slot = g_slots[static_cast<std::size_t>(index)];
  const int sig = slot.sig.exchange(0);
  slot.cell.store(-1);
  wait_for_handlers();
  if (sig <= 0 || sig >= kMaxSignal) return;
  const auto s = static_cast<std::size_t>(sig);
  if (--g_users[s] == 0 && !g_ignored[s]) ::sigaction(sig, &g_previous[s], nullptr);
}

}  // namespace

Flag::Flag(const Flag& o) noexcept : cell_(o.cell_) {
  if (cell_ != nullptr) g_handles[cell_index(cell_)].fetch_add(1);
}

Flag::Flag(Flag&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}

Flag& Flag::operator=(const Flag& o) noexcept {
  if (this != &o) {
    Flag copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Flag& Flag::operator=(Flag&& o) noexcept {
  if (this != &o) {
    reset();
    cell_ = std::exchange(o.cell_, nullptr);
  }
  return *this;
}

void Flag::reset() noexcept {
  if (cell_ != nullptr) g_handles[cell_index(std::exchange(cell_, nullptr))].fetch_sub(1);
}

Flag make_flag(bool value) {
  for (std::size_t i = 0; i < kFlagCells; ++i) {
    int free = 0;
    if (g_handles[i].compare_exchange_strong(free, 1)) {
      // No slot refers to a free cell, so no handler can write to it now.
      g_cells[i].store(value);
      return Flag(&g_cells[i]);
    }
  }
  return Flag();
}

Result<Registration> register_slot(int sig, int kind, Flag flag) {
  if (sig <= 0 || sig >= kMaxSignal || !flag) return fail(Error::os(EINVAL));
  call_registration_hook();
  std::lock_guard lock(g_mutex);
  int index = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[static_cast<std::size_t>(i)].sig.load() == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) return fail(Error::os(ENOSPC));
  const auto s = static_cast<std::size_t>(sig);
  if (g_users[s] == 0) {
    struct sigaction found {};
    if (::sigaction(sig, nullptr, &found) != 0) return fail(Error::last_os());
    g_ignored[s] = !(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN;
    if (!g_ignored[s]) {
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      // No SA_RESTART: a blocking call that a signal interrupts returns, so its caller can look
      // at the flag at once.
      action.sa_flags = 0;
      if (::sigaction(sig, &action, &g_previous[s]) != 0) return fail(Error::last_os());
    }
  }
  ++g_users[s];
  Slot& slot = g_slots[static_cast<std::size_t>(index)];
  slot.kind.store(kind, std::memory_order_relaxed);
  slot.cell.store(static_cast<int>(cell_index(flag.get())));
  slot.sig.store(sig);
  return Registration(index, std::move(flag));
}

Registration::Registration(Registration&& o) noexcept
    : slot_(std::exchange(o.slot_, -1)), flag_(std::move(o.flag_)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    slot_ = std::exchange(o.slot_, -1);
    flag_ = std::move(o.flag_);
  }
  return *this;
}

void Registration::reset() {
  if (slot_ < 0) return;
  release_slot(std::exchange(slot_, -1));
  flag_.reset();
  call_registration_hook();
}

Result<Registration> set_on(int sig, Flag flag) {
  return register_slot(sig, kSetFlag, std::move(flag));
}

Result<Registration> take_over(int sig, Flag flag) {
  return register_slot(sig, kTakeOver, std::move(flag));
}

Result<Registration> default_while(int sig, Flag condition) {
  return register_slot(sig, kDefaultWhile, std::move(condition));
}

void die_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

namespace {
constexpr std::string_view kStoppedKind = "stopped-by-signal ";
}  // namespace

Error stopped_by(int sig) {
  return Error(std::string("interrupted by ") + process::signal_name(sig))
      .with_kind(std::string(kStoppedKind) + std::to_string(sig));
}

int stop_signal(const Error& error) {
  const std::string& kind = error.kind();
  if (!kind.starts_with(kStoppedKind)) return 0;
  return std::atoi(kind.c_str() + kStoppedKind.size());
}

void set_registration_hook_for_testing(void (*hook)()) { g_registration_hook.store(hook); }

void set_handler_pause_for_testing(void (*pause)(int sig)) { g_pause.store(pause); }

}  // namespace kestrune::signal_flags
