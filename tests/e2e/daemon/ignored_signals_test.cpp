// A stop signal the daemon was started with ignored (as a script's background job runs) stays
// ignored: the daemon installs no handler for it and keeps serving through it, and the worker it
// starts inherits the ignore. The other stop signal still stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "e2e/daemon/serve_fixture.hpp"

namespace kestrune::testing {
namespace {

// Whether `sig` is among the signals process `pid` ignores.
bool ignores(pid_t pid, int sig) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nSigIgn:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

struct IgnoredCase {
  const char* name;
  int ignored;
  int stop;
};

class DaemonIgnoredSignal : public ServeTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(DaemonIgnoredSignal, StaysIgnoredAndItsWorkerInheritsIt) {
  const IgnoredCase& c = GetParam();
  daemon_ = std::make_unique<Daemon>(*home_, true, std::vector<int>{c.ignored});
  const std::optional<pid_t> worker = daemon_->worker_pid();
  ASSERT_TRUE(worker);
  EXPECT_TRUE(ignores(daemon_->pid(), c.ignored));
  EXPECT_TRUE(ignores(*worker, c.ignored));
  EXPECT_FALSE(ignores(daemon_->pid(), c.stop));

  ASSERT_EQ(::kill(daemon_->pid(), c.ignored), 0);
  const auto status = parse(round_trip(socket(), status_line("after")));
  EXPECT_EQ(status["id"], "after");
  EXPECT_EQ(daemon_->worker_pid(), worker);
  EXPECT_EQ(daemon_->signal_and_wait(c.stop), 0) << daemon_->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonIgnoredSignal,
                         ::testing::Values(IgnoredCase{"Interrupt", SIGINT, SIGTERM},
                                           IgnoredCase{"Terminate", SIGTERM, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
