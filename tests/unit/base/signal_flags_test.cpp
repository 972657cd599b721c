#include "base/signal_flags.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/child.hpp"

namespace kestrune::signal_flags {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a run that works; the waits below end as soon as what they
// wait for happens.
constexpr auto kBound = 10s;

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::steady_clock::duration bound = kBound) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Blocks `sig` on the calling thread for the scope's life.
class Blocked {
 public:
  explicit Blocked(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~Blocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

TEST(SignalFlagsTest, EveryRegisteredFlagIsSetUntilItsRegistrationEnds) {
  Flag a = make_flag();
  Flag b = make_flag();
  Registration on_a = *set_on(SIGUSR1, a);
  {
    Registration on_b = *set_on(SIGUSR1, b);
    ::raise(SIGUSR1);
    EXPECT_TRUE(a->load());
    EXPECT_TRUE(b->load());
  }
  a->store(false);
  b->store(false);
  ::raise(SIGUSR1);
  EXPECT_TRUE(a->load());
  EXPECT_FALSE(b->load());
}

TEST(SignalFlagsTest, TheDefaultActionFollowsItsCondition) {
  EXPECT_EXIT(
      {
        Flag idle = make_flag(false);
        Registration r = *default_while(SIGTERM, idle);
        ::raise(SIGTERM);  // not idle: ignored
        idle->store(true);
        ::raise(SIGTERM);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalFlagsTest, TheDispositionFoundBeforeIsPutBack) {
  EXPECT_EXIT(
      {
        {
          Flag f = make_flag();
          Registration r = *set_on(SIGUSR2, f);
          ::raise(SIGUSR2);
          if (!f->load()) std::_Exit(4);
        }
        ::raise(SIGUSR2);  // the default again: terminates
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGUSR2), "");
}

// Flags are cells of a fixed table: a released one is handed out again, cleared.
TEST(SignalFlagsTest, FlagsAreSharedHandlesOnCellsThatGoBackWhenTheLastOneEnds) {
  Flag a = make_flag(true);
  std::atomic<bool>* cell = a.get();
  Flag copy = a;
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_TRUE(copy->load());
  EXPECT_NE(make_flag(false).get(), nullptr);
  copy.reset();
  std::vector<Flag> all;
  while (Flag f = make_flag(false)) all.push_back(std::move(f));
  EXPECT_LE(all.size(), kFlagCells);
  bool handed_out_again = false;
  for (const Flag& f : all) {
    handed_out_again = handed_out_again || f.get() == cell;
    EXPECT_FALSE(f->load());
  }
  EXPECT_TRUE(handed_out_again);
  // A full table gives a handle on nothing, which cannot be registered.
  Result<Registration> r = set_on(SIGUSR1, make_flag());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "Invalid argument (os error 22)");
}

// The handler runs on whichever thread the kernel picks: here the only one that does not block
// the signal.
TEST(SignalFlagsTest, AnotherThreadMayTakeTheSignal) {
  Flag flag = make_flag();
  Registration r = *set_on(SIGUSR1, flag);
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  std::thread taker([&] {
    ready = true;
    wait_until([&] { return done.load(); });
  });
  {
    Blocked blocked(SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return ready.load(); }));
    ::kill(::getpid(), SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return flag->load(); }));
    done = true;
    taker.join();
  }
}

// A handler is held on another thread after it has loaded the flag of a slot, while this
// thread unregisters that slot, drops the flag and makes a new one. Once the handler goes on,
// what it writes must not land in the new flag.
std::atomic<bool> g_held{false};
std::atomic<bool> g_go_on{false};

void hold(int) {
  g_held = true;
  const timespec step{0, 1000000};
  for (int i = 0; i < 10000 && !g_go_on.load(); ++i) ::nanosleep(&step, nullptr);
}

TEST(SignalFlagsTest, AHandlerHeldAfterItsLoadNeverWritesToAFlagMadeAfterwards) {
  g_held = false;
  g_go_on = false;
  std::optional<Flag> first = make_flag();
  std::optional<Registration> registration = *set_on(SIGUSR1, *first);
  set_handler_pause_for_testing(hold);
  std::thread taker([] { ::raise(SIGUSR1); });
  ASSERT_TRUE(wait_until([] { return g_held.load(); }));

  Flag second;
  std::atomic<bool> reset_returned{false};
  std::thread resetter([&] {
    registration.reset();
    first.reset();
    second = make_flag(false);
    reset_returned = true;
  });
  // Unregistering waits for the held handler; without that wait it would be done by now.
  const bool returned_while_held = wait_until([&] { return reset_returned.load(); }, 300ms);
  g_go_on = true;
  taker.join();
  resetter.join();
  set_handler_pause_for_testing(nullptr);
  EXPECT_FALSE(returned_while_held);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->load());
}

// A signal ignored when we come to register it stays ignored: no handler of ours, whether it
// sets a flag or takes the default action, and children inherit the ignore.
struct IgnoredCase {
  const char* name;
  bool default_action;
};

class IgnoredSignal : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(IgnoredSignal, StaysIgnoredAndChildrenInheritIt) {
  EXPECT_EXIT(
      {
        ::signal(SIGUSR1, SIG_IGN);
        Flag flag = make_flag(GetParam().default_action);
        Registration r =
            GetParam().default_action ? *default_while(SIGUSR1, flag) : *set_on(SIGUSR1, flag);
        ::raise(SIGUSR1);
        if (!GetParam().default_action && flag->load()) std::_Exit(10);
        struct sigaction now {};
        ::sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler != SIG_IGN) std::_Exit(11);
        process::Command grep("/bin/grep", {"^SigIgn:", "/proc/self/status"});
        grep.out = process::Stdio::Pipe;
        Result<process::Child> child = process::Child::start(grep);
        if (!child) std::_Exit(12);
        Result<process::CaptureOutcome> seen = process::capture(*child, kBound);
        if (!seen || !seen->status || !seen->status->success()) std::_Exit(13);
        const unsigned long long mask =
            std::strtoull(seen->out.data.substr(seen->out.data.find(':') + 1).c_str(), nullptr, 16);
        if (!(mask & (1ull << (SIGUSR1 - 1)))) std::_Exit(14);
        r.reset();
        ::sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler != SIG_IGN) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Handlers, IgnoredSignal,
                         ::testing::Values(IgnoredCase{"SetsAFlag", false},
                                           IgnoredCase{"TakesTheDefaultAction", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::signal_flags
