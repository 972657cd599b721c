// A blocking write that a timer cuts short: it returns by its limit with what the descriptor took,
// leaves no tick of the timer behind, on a signal nobody else handles that stays blocked outside
// the write while the timer lives, and leaves the signal mask and dispositions as it found them.
#include "base/interrupt_timer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <string>

#include "base/fd.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

constexpr int kAsExpected = 0;
constexpr int kOtherwise = 1;

// A pipe nobody reads with `room` bytes left, its write end blocking.
Pipe pipe_with_room(size_t room) {
  Result<Pipe> p = Pipe::create(O_NONBLOCK);
  if (!p) std::_Exit(20);
  const std::string block(4096, 'x');
  while (::write(p->write.get(), block.data(), block.size()) > 0) {
  }
  // A pipe's room comes back a page at a time as it is read.
  std::string taken(room, '\0');
  if (room > 0 && ::read(p->read.get(), taken.data(), room) != static_cast<ssize_t>(room))
    std::_Exit(21);
  if (!set_nonblocking(p->write.get(), false)) std::_Exit(22);
  return std::move(*p);
}

struct CutCase {
  const char* name;
  size_t room;
  size_t size;
  ssize_t written;  // -1: nothing, with EINTR
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class InterruptTimerWrite : public ::testing::TestWithParam<CutCase> {};

// In a child of its own, under an alarm that ends a write that is never cut short.
TEST_P(InterruptTimerWrite, ReturnsByItsLimitWithWhatTheDescriptorTook) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        const CutCase& c = GetParam();
        const Pipe p = pipe_with_room(c.room);
        std::unique_ptr<InterruptTimer> timer = *InterruptTimer::create();
        sigset_t before;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
        const std::string bytes(c.size, 'y');
        const ssize_t n = timer->write(p.write.get(), bytes, before, 20ms);
        const bool interrupted = n >= 0 || errno == EINTR;
        sigset_t after;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
        const bool same_mask =
            sigismember(&after, timer->signal()) == sigismember(&before, timer->signal()) &&
            sigismember(&after, SIGTERM) == sigismember(&before, SIGTERM);
        std::_Exit(n == c.written && interrupted && same_mask ? kAsExpected : kOtherwise);
      },
      ::testing::ExitedWithCode(kAsExpected), "");
}

// After the write, its signal is not pending, and let through, nothing comes for a sleep that is
// long against the timer's limit: the timer was disarmed.
TEST_P(InterruptTimerWrite, LeavesNoTickBehind) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        const CutCase& c = GetParam();
        const Pipe p = pipe_with_room(c.room);
        std::unique_ptr<InterruptTimer> timer = *InterruptTimer::create();
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        (void)timer->write(p.write.get(), std::string(c.size, 'y'), mask, 20ms);
        sigset_t pending;
        sigpending(&pending);
        sigset_t own;
        sigemptyset(&own);
        sigaddset(&own, timer->signal());
        ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
        timespec sleep{};
        sleep.tv_nsec = 50'000'000;
        const bool slept = ::nanosleep(&sleep, nullptr) == 0;
        std::_Exit(sigismember(&pending, timer->signal()) == 0 && slept ? kAsExpected : kOtherwise);
      },
      ::testing::ExitedWithCode(kAsExpected), "");
}

INSTANTIATE_TEST_SUITE_P(Pipes, InterruptTimerWrite,
                         ::testing::Values(CutCase{"RoomForAll", 65536, 100, 100},
                                           CutCase{"RoomForPart", 4096, 65536, 4096},
                                           CutCase{"NoRoom", 0, 100, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InterruptTimer, TakesASignalNobodyHandlesAndPutsBackWhatItFound) {
  EXPECT_EXIT(
      {
        // The first real-time signal is taken by someone else already.
        ::signal(SIGRTMIN, SIG_IGN);
        int taken = 0;
        {
          std::unique_ptr<InterruptTimer> timer = *InterruptTimer::create();
          taken = timer->signal();
          struct sigaction during {};
          ::sigaction(taken, nullptr, &during);
          if (during.sa_handler == SIG_DFL || (during.sa_flags & SA_RESTART) != 0)
            std::_Exit(kOtherwise);
        }
        struct sigaction first {};
        struct sigaction after {};
        ::sigaction(SIGRTMIN, nullptr, &first);
        ::sigaction(taken, nullptr, &after);
        std::_Exit(taken > SIGRTMIN && first.sa_handler == SIG_IGN && after.sa_handler == SIG_DFL
                       ? kAsExpected
                       : kOtherwise);
      },
      ::testing::ExitedWithCode(kAsExpected), "");
}

// Whether the calling thread blocks `sig`.
bool blocked(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

struct MaskCase {
  const char* name;
  bool blocked_before;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class InterruptTimerMask : public ::testing::TestWithParam<MaskCase> {};

// Its signal is blocked while the timer lives, so that one sent from outside cuts short nothing
// but a write; afterwards it is blocked or not as it was found.
TEST_P(InterruptTimerMask, BlocksItsSignalWhileItLivesAndPutsTheMaskBack) {
  EXPECT_EXIT(
      {
        const MaskCase& c = GetParam();
        sigset_t all_real_time;
        sigemptyset(&all_real_time);
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&all_real_time, sig);
        ::pthread_sigmask(c.blocked_before ? SIG_BLOCK : SIG_UNBLOCK, &all_real_time, nullptr);
        int taken = 0;
        bool blocked_during = false;
        {
          std::unique_ptr<InterruptTimer> timer = *InterruptTimer::create();
          taken = timer->signal();
          blocked_during = blocked(taken);
        }
        std::_Exit(blocked_during && blocked(taken) == c.blocked_before ? kAsExpected : kOtherwise);
      },
      ::testing::ExitedWithCode(kAsExpected), "");
}

INSTANTIATE_TEST_SUITE_P(Masks, InterruptTimerMask,
                         ::testing::Values(MaskCase{"FoundLetThrough", false},
                                           MaskCase{"FoundBlocked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
