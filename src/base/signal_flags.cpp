#include "base/signal_flags.hpp"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace kestrune::signal_flags {

namespace {

enum Kind : int { kSetFlag = 1, kDefaultWhile = 2 };

// A slot is free while `sig` is 0. The flag pointer is published before the signal number, so a
// handler that sees the number also sees the flag.
struct Slot {
  std::atomic<int> sig{0};
  std::atomic<int> kind{0};
  std::atomic<std::atomic<bool>*> flag{nullptr};
};

constexpr int kSlots = 64;
constexpr int kMaxSignal = 65;

std::array<Slot, kSlots> g_slots;
std::mutex g_mutex;                     // registration only, never in a handler
std::array<int, kMaxSignal> g_users{};  // live slots per signal
std::array<struct sigaction, kMaxSignal> g_previous{};

extern "C" void on_signal(int sig) {
  const int saved_errno = errno;
  bool take_default = false;
  for (Slot& slot : g_slots) {
    if (slot.sig.load(std::memory_order_acquire) != sig) continue;
    std::atomic<bool>* flag = slot.flag.load(std::memory_order_acquire);
    if (flag == nullptr) continue;
    if (slot.kind.load(std::memory_order_relaxed) == kSetFlag) {
      flag->store(true, std::memory_order_relaxed);
    } else if (flag->load(std::memory_order_relaxed)) {
      take_default = true;
    }
  }
  if (take_default) {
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

void release_slot(int index) {
  std::lock_guard lock(g_mutex);
  Slot& slot = g_slots[static_cast<size_t>(index)];
  const int sig = slot.sig.exchange(0, std::memory_order_acq_rel);
  slot.flag.store(nullptr, std::memory_order_release);
  if (sig <= 0 || sig >= kMaxSignal) return;
  if (--g_users[static_cast<size_t>(sig)] == 0) {
    ::sigaction(sig, &g_previous[static_cast<size_t>(sig)], nullptr);
  }
}

}  // namespace

Result<Registration> register_slot(int sig, int kind, Flag flag) {
  if (sig <= 0 || sig >= kMaxSignal || !flag) return fail(Error::os(EINVAL));
  std::lock_guard lock(g_mutex);
  int index = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[static_cast<size_t>(i)].sig.load(std::memory_order_relaxed) == 0 &&
        g_slots[static_cast<size_t>(i)].flag.load(std::memory_order_relaxed) == nullptr) {
      index = i;
      break;
    }
  }
  if (index < 0) return fail(Error::os(ENOSPC));
  if (g_users[static_cast<size_t>(sig)] == 0) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call that a signal interrupts returns, so its caller can look
    // at the flag at once.
    action.sa_flags = 0;
    if (::sigaction(sig, &action, &g_previous[static_cast<size_t>(sig)]) != 0)
      return fail(Error::last_os());
  }
  ++g_users[static_cast<size_t>(sig)];
  Slot& slot = g_slots[static_cast<size_t>(index)];
  slot.kind.store(kind, std::memory_order_relaxed);
  slot.flag.store(flag.get(), std::memory_order_release);
  slot.sig.store(sig, std::memory_order_release);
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
  if (slot_ >= 0) release_slot(std::exchange(slot_, -1));
  flag_.reset();
}

Result<Registration> set_on(int sig, Flag flag) {
  return register_slot(sig, kSetFlag, std::move(flag));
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

}  // namespace kestrune::signal_flags
