// The stop signals a menu takes over while it holds the terminal: a signal that came before the
// wait still ends it, an ignored one stays ignored, and one never reported is handed on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/signal_flags.hpp"
#include "base/terminal.hpp"

namespace kestrune::terminal {
namespace {

using namespace std::chrono_literals;

struct StopCase {
  const char* name;
  int sig;
  std::string message;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWait : public ::testing::TestWithParam<StopCase> {};

// The signal comes while it is blocked, before the wait begins: the wait must still end at once
// with it (the bound only keeps a broken build from hanging).
TEST_P(StopWait, EndsTheWaitForAKey) {
  const StopCase& c = GetParam();
  Result<std::unique_ptr<StopSignals>> stops = StopSignals::watch();
  ASSERT_TRUE(stops) << stops.error().render();
  ASSERT_EQ(::raise(c.sig), 0);
  const Result<std::optional<Event>> r = read_event(-1, 10s, stops->get());
  ASSERT_FALSE(r) << "the wait went on";
  EXPECT_EQ(signal_flags::stop_signal(r.error()), c.sig);
  EXPECT_EQ(r.error().render(), c.message);
  // Contexts added on the way up keep the signal.
  Error wrapped = r.error();
  wrapped.context("read terminal input");
  EXPECT_EQ(signal_flags::stop_signal(wrapped), c.sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWait,
                         ::testing::Values(StopCase{"Term", SIGTERM, "interrupted by SIGTERM"},
                                           StopCase{"Hup", SIGHUP, "interrupted by SIGHUP"},
                                           StopCase{"Int", SIGINT, "interrupted by SIGINT"},
                                           StopCase{"Quit", SIGQUIT, "interrupted by SIGQUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StopSignals, OtherErrorsCarryNoSignal) {
  EXPECT_EQ(signal_flags::stop_signal(Error("read terminal input")), 0);
}

TEST(StopSignals, AnIgnoredSignalStaysIgnored) {
  ASSERT_NE(::signal(SIGHUP, SIG_IGN), SIG_ERR);
  {
    Result<std::unique_ptr<StopSignals>> stops = StopSignals::watch();
    ASSERT_TRUE(stops) << stops.error().render();
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ((*stops)->arrived(), 0);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_NE(::signal(SIGHUP, SIG_DFL), SIG_ERR);
}

TEST(StopSignals, OneNeverReportedReachesTheHandlerFoundAfter) {
  signal_flags::Flag outer = signal_flags::make_flag(false);
  Result<signal_flags::Registration> registration = signal_flags::set_on(SIGTERM, outer);
  ASSERT_TRUE(registration) << registration.error().render();
  {
    Result<std::unique_ptr<StopSignals>> stops = StopSignals::watch();
    ASSERT_TRUE(stops) << stops.error().render();
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_FALSE(outer->load());
  }
  EXPECT_TRUE(outer->load());
}

}  // namespace
}  // namespace kestrune::terminal
