// The edges of an interrupt scope and of an install guard: a signal that arrives while their
// handlers are being registered or unregistered. Run with the signal-flag tests, under every
// sanitizer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/signal_flags.hpp"
#include "base/terminal.hpp"
#include "setup/install/install_guard.hpp"
#include "support/harness.hpp"

namespace kestrune::setup::install_guard {
namespace {

using testing::TempDir;

// A signal that comes at any edge of an interrupt scope or an install guard, while the handlers
// are being registered or unregistered, is never dropped: it is recorded (the scope then ends the
// process by it; the guard's installation sees the cancellation), or it ends the process at once
// as it does outside any scope.
constexpr int kNeverSent = 3;  // the run had fewer edges than the case counts
constexpr int kCancelSeen = 4;
constexpr int kLost = 5;

std::atomic<int> g_edges_before_signal{0};
std::atomic<int> g_edge_signal{0};

void signal_at_edge() {
  if (g_edges_before_signal.fetch_sub(1) == 0) ::raise(g_edge_signal.load());
}

struct EdgeCase {
  bool guard;  // else an interrupt scope
  int signal;
  int edge;  // how many registration edges pass before the signal comes
};

class SignalAtAnEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SignalAtAnEdge, IsNeverDropped) {
  const EdgeCase c = GetParam();
  const auto ended_by_it = [c](int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ||
           (WIFEXITED(status) &&
            (WEXITSTATUS(status) == kNeverSent || (c.guard && WEXITSTATUS(status) == kCancelSeen)));
  };
  EXPECT_EXIT(
      {
        TempDir dir;
        g_edge_signal = c.signal;
        g_edges_before_signal = c.edge;
        signal_flags::set_registration_hook_for_testing(signal_at_edge);
        bool cancel_seen = false;
        if (c.guard) {
          InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
          cancel_seen = !check_cancelled();
        } else {
          InterruptScope scope = *InterruptScope::enter();
          scope.end_if_interrupted();
        }
        signal_flags::set_registration_hook_for_testing(nullptr);
        if (g_edges_before_signal.load() >= 0) std::_Exit(kNeverSent);
        std::_Exit(cancel_seen ? kCancelSeen : kLost);
      },
      ended_by_it, "");
}

std::vector<EdgeCase> edge_cases() {
  std::vector<EdgeCase> cases;
  for (bool guard : {false, true})
    for (int sig : {SIGINT, SIGTERM})
      for (int edge = 0; edge < 6; ++edge) cases.push_back({guard, sig, edge});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Edges, SignalAtAnEdge, ::testing::ValuesIn(edge_cases()),
                         [](const auto& info) {
                           const EdgeCase& c = info.param;
                           return std::string(c.guard ? "Guard" : "Scope") +
                                  (c.signal == SIGINT ? "Interrupt" : "Terminate") + "AtEdge" +
                                  std::to_string(c.edge);
                         });

// Once an interrupt scope or an install guard has ended, SIGINT and SIGTERM end the process again
// wherever nobody took them over. A menu shown afterwards takes them over all the same: they end
// its wait for a key and nothing else, so that it can put the terminal back and hand the signal up
// to the entry, through every destructor on the way, before the program ends by it.
struct AfterCase {
  bool guard;  // else an interrupt scope
  int signal;
};

class MenuAfterAnEndedScope : public ::testing::TestWithParam<AfterCase> {};

constexpr int kWaitEndedBySignal = 0;
constexpr int kWaitWentOn = 6;

TEST_P(MenuAfterAnEndedScope, StillTakesTheStopSignalsOver) {
  const AfterCase c = GetParam();
  EXPECT_EXIT(
      {
        TempDir dir;
        if (c.guard) {
          InstallGuard guard = *InstallGuard::acquire(dir.path(), "tiny");
        } else {
          InterruptScope scope = *InterruptScope::enter();
        }
        std::unique_ptr<terminal::StopSignals> stops = *terminal::StopSignals::watch();
        ::raise(c.signal);
        const Result<std::optional<terminal::Event>> r =
            terminal::read_event(-1, std::chrono::seconds(10), stops.get());
        // Reported, the signal is the menu's to hand on: the watch's end must not end the process
        // by it, so that the destructors on the way up to the entry still run.
        stops.reset();
        std::_Exit(!r && signal_flags::stop_signal(r.error()) == c.signal ? kWaitEndedBySignal
                                                                          : kWaitWentOn);
      },
      ::testing::ExitedWithCode(kWaitEndedBySignal), "");
}

INSTANTIATE_TEST_SUITE_P(Ended, MenuAfterAnEndedScope,
                         ::testing::Values(AfterCase{false, SIGINT}, AfterCase{false, SIGTERM},
                                           AfterCase{true, SIGINT}, AfterCase{true, SIGTERM}),
                         [](const auto& info) {
                           const AfterCase& c = info.param;
                           return std::string(c.guard ? "Guard" : "Scope") +
                                  (c.signal == SIGINT ? "Interrupt" : "Terminate");
                         });

}  // namespace
}  // namespace kestrune::setup::install_guard
