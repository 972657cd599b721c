#include "base/signal_flags.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace kestrune::signal_flags {
namespace {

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

}  // namespace
}  // namespace kestrune::signal_flags
