// Waits on a child end when the child does, however long the interval between looks; where the
// kernel offers no pidfd they still end, one interval later.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/child.hpp"
#include "base/wait.hpp"
#include "support/daemon_support.hpp"
#include "support/tracer.hpp"

namespace kestrune::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any child here lives: a wait that only ends at its next look fails the check
// that it ended within half of it.
constexpr std::chrono::milliseconds kLongInterval = 20s;

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct WaitCase {
  const char* name;
  std::string script;
  Stdio streams;  // of standard output and error
  int code;
  std::string out;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

// How a wait is made: Child::wait_for, or capture of the child's output.
enum class Waiter { WaitFor, Capture };

Result<std::optional<ExitStatus>> wait_with(Waiter waiter, Child& child, std::string& out) {
  if (waiter == Waiter::WaitFor) return child.wait_for(2 * kLongInterval, kLongInterval);
  CaptureOutcome got = TRY(capture(child, 2 * kLongInterval, {}, {}, kLongInterval));
  out = got.out.data;
  return got.status;
}

class ChildWaits : public ::testing::TestWithParam<std::tuple<WaitCase, Waiter>> {};

TEST_P(ChildWaits, EndWhenTheChildEnds) {
  const auto& [c, waiter] = GetParam();
  Command cmd = sh(c.script);
  cmd.out = c.streams;
  cmd.err = c.streams;
  auto child = Child::start(cmd);
  ASSERT_TRUE(child) << child.error().render();
  EXPECT_GE(child->exit_fd(), 0);
  const auto start = Clock::now();
  std::string out;
  auto status = wait_with(waiter, *child, out);
  const double waited = seconds_since(start);
  ASSERT_TRUE(status) << status.error().render();
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->code(), c.code);
  if (waiter == Waiter::Capture) {
    EXPECT_EQ(out, c.out);
  }
  EXPECT_LT(waited, kLongInterval.count() / 2000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildWaits,
    ::testing::Combine(
        ::testing::Values(
            WaitCase{"ExitsAtOnce", "exit 3", Stdio::Null, 3, ""},
            WaitCase{"ExitsAfterAWhile", "sleep 0.2; exit 0", Stdio::Null, 0, ""},
            // Its output reaches its end while it still runs: only its exit can end the wait.
            WaitCase{"ClosesItsOutputThenLingers", "echo said; exec >&- 2>&-; sleep 0.3; exit 4",
                     Stdio::Pipe, 4, "said\n"},
            WaitCase{"WritesAndExits", "echo said; exit 5", Stdio::Pipe, 5, "said\n"}),
        ::testing::Values(Waiter::WaitFor, Waiter::Capture)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Waiter::WaitFor ? "_wait_for" : "_capture");
    });

TEST(ChildWaits, ALimitShorterThanTheIntervalStillHolds) {
  auto child = Child::start(sh("exec sleep 30"));
  ASSERT_TRUE(child) << child.error().render();
  const auto start = Clock::now();
  auto status = child->wait_for(200ms, kLongInterval);
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_FALSE(*status);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(seconds_since(start), kLongInterval.count() / 2000.0);
}

// A child that has ended but cannot be reaped yet (a tracer holds it) has an exit descriptor
// that stays readable: the waits then look at it every interval instead, until it is reaped, and
// then return its status. The hold lasts a number of intervals; a wait that spun on the
// descriptor would look thousands of times meanwhile. The hold comes from the test's seam in the
// reap, or from a real tracer.
constexpr int kHeldIntervals = 10;
constexpr auto kPoll = 30ms;

enum class Hold { Seam, Tracer };

using kestrune::testing::Tracer;

class HeldChildWaits : public ::testing::TestWithParam<std::tuple<Hold, Waiter>> {};

TEST_P(HeldChildWaits, LookAgainEveryIntervalUntilTheChildIsReaped) {
  const auto& [hold, waiter] = GetParam();
  // It ends once its input does, so that a tracer can attach first.
  Command cmd = sh("read line; exit 3");
  cmd.in = Stdio::Pipe;
  auto child = Child::start(cmd);
  ASSERT_TRUE(child) << child.error().render();
  ASSERT_GE(child->exit_fd(), 0);
  const auto held_for = kHeldIntervals * kPoll;
  std::optional<Tracer> tracer;
  if (hold == Hold::Tracer) {
    tracer.emplace(child->pid(), held_for);
    if (!tracer->attached()) {
      child->kill_and_reap();
      GTEST_SKIP() << tracer->why();
    }
  }
  std::optional<Result<std::optional<ExitStatus>>> status;
  long tried = 0;
  {
    // With a tracer, the seam holds nothing and only counts the looks.
    kestrune::testing::HeldReaps held(Clock::now() + (hold == Hold::Seam ? held_for : 0ms));
    child->stdin_pipe().reset();
    if (waiter == Waiter::WaitFor) {
      status = child->wait_for(kLongInterval, kPoll);
    } else {
      auto got = capture(*child, kLongInterval, {}, {}, kPoll);
      status = got ? Result<std::optional<ExitStatus>>(got->status) : fail(got.error());
    }
    tried = held.tried();
  }
  ASSERT_TRUE(*status) << status->error().render();
  ASSERT_TRUE(**status);
  EXPECT_EQ((**status)->code(), 3);
  EXPECT_LE(tried, kHeldIntervals + 5);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldChildWaits,
                         ::testing::Combine(::testing::Values(Hold::Seam, Hold::Tracer),
                                            ::testing::Values(Waiter::WaitFor, Waiter::Capture)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Hold::Seam ? "Seam"
                                                                                    : "Tracer") +
                                  (std::get<1>(info.param) == Waiter::WaitFor ? "_wait_for"
                                                                              : "_capture");
                         });

// ---- ending a child whose reap is held ------------------------------------------------------

// Far longer than any of these tests: a hold only ends sooner when the test lets go.
constexpr auto kHeldUntilReleased = 60s;
constexpr auto kBound = 10s;

// Outside a reap list, ending a child waits for its reap, however long a tracer holds it.
TEST(ReapHolds, EndingAChildWithoutAReapListWaitsForItsReap) {
  auto child = Child::start(sh("exec sleep 30"));
  ASSERT_TRUE(child) << child.error().render();
  kestrune::testing::HeldReaps held(Clock::now() + 300ms, child->pid());
  child->kill_and_reap();
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  EXPECT_GT(held.tried(), 1);
}

// How a child is ended on a thread with a reap list.
enum class Ended { Destroyed, KillAndReap, MovedOver };

class ReapLists : public ::testing::TestWithParam<Ended> {};

// The child is killed, with its group, and what cannot be reaped at once is kept on the list until
// it can be: the end itself never waits.
TEST_P(ReapLists, KeepWhatTheyCannotReapAtOnce) {
  ReapList list(kBound, kPoll);
  // Its group holds one more process, which must go with it.
  Command cmd = sh("sleep 30 & echo $!; exec sleep 30 >&-");
  cmd.out = Stdio::Pipe;
  cmd.own_process_group = true;
  auto started = Child::start(cmd);
  ASSERT_TRUE(started) << started.error().render();
  const pid_t pid = started->pid();
  std::string line;
  char c;
  while (::read(started->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t in_group = static_cast<pid_t>(std::stoi(line));
  kestrune::testing::HeldReaps held(Clock::now() + kHeldUntilReleased, pid);
  {
    std::optional<Child> child(std::move(*started));
    switch (GetParam()) {
      case Ended::Destroyed:
        child.reset();
        break;
      case Ended::KillAndReap:
        child->kill_and_reap();
        EXPECT_EQ(child->pid(), -1);
        EXPECT_FALSE(child->status());
        break;
      case Ended::MovedOver:
        *child = Child();
        break;
    }
  }
  ASSERT_EQ(list.children().size(), 1u);
  EXPECT_EQ(list.children().front().pid(), pid);
  EXPECT_TRUE(kestrune::testing::wait_our_zombie(pid, kBound));
  EXPECT_TRUE(kestrune::testing::wait_gone(in_group, kBound)) << "the group outlived its leader";
  list.reap();
  EXPECT_EQ(list.children().size(), 1u);
  EXPECT_EQ(list.children().front().exit_fd(), -1) << "a held child's descriptor ends every wait";
  held.release();
  const auto limit = Clock::now() + kBound;
  while (!list.children().empty() && Clock::now() < limit) {
    list.reap();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(list.children().empty());
  EXPECT_FALSE(kestrune::testing::our_zombie(pid));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReapLists,
                         ::testing::Values(Ended::Destroyed, Ended::KillAndReap, Ended::MovedOver),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ended::Destroyed:
                               return "Destroyed";
                             case Ended::KillAndReap:
                               return "KillAndReap";
                             default:
                               return "MovedOver";
                           }
                         });

// Once stopped, a list waits for what it holds and for what is ended afterwards only until its
// last wait ends, and leaves what is still held then to the system. What can be reaped is reaped
// as outside a list.
TEST(ReapLists, AStoppedListLeavesWhatIsStillHeldAfterItsLastWait) {
  auto ended_before = Child::start(sh("exec sleep 30"));
  auto ended_after = Child::start(sh("exec sleep 30"));
  ASSERT_TRUE(ended_before && ended_after);
  const pid_t before = ended_before->pid(), after = ended_after->pid();
  {
    std::optional<ReapList> list;
    list.emplace(200ms, kPoll);
    kestrune::testing::HeldReaps held(Clock::now() + kHeldUntilReleased);
    ended_before->kill_and_reap();
    ASSERT_EQ(list->children().size(), 1u);
    list->stop();
    ended_after->kill_and_reap();
    EXPECT_FALSE(ended_after->status());
    EXPECT_EQ(ended_after->pid(), -1);
    list.reset();
    EXPECT_TRUE(kestrune::testing::our_zombie(before));
    EXPECT_TRUE(kestrune::testing::our_zombie(after));
  }
  EXPECT_TRUE(kestrune::testing::reap_within(before, kBound));
  EXPECT_TRUE(kestrune::testing::reap_within(after, kBound));

  auto free = Child::start(sh("exec sleep 30"));
  ASSERT_TRUE(free) << free.error().render();
  ReapList stopped(200ms, kPoll);
  stopped.stop();
  free->kill_and_reap();
  ASSERT_TRUE(free->status());
  EXPECT_EQ(free->status()->signal(), SIGKILL);
}

// Makes pidfd_open fail with ENOSYS in this process, as on a kernel without it.
bool refuse_pidfd_open() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without a pidfd the waits look every interval, as they did before there was one.
TEST(ChildWaitsWithoutPidfd, FallBackToLookingEveryInterval) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!refuse_pidfd_open()) std::_Exit(2);
        auto waited = Child::start(sh("exit 6"));
        if (!waited || waited->exit_fd() != -1) std::_Exit(3);
        auto status = waited->wait_for(10s, 10ms);
        if (!status || !*status || (*status)->code() != 6) std::_Exit(4);
        Command cmd = sh("echo said; exit 7");
        cmd.out = Stdio::Pipe;
        auto captured = Child::start(cmd);
        if (!captured) std::_Exit(5);
        auto got = capture(*captured, 10s, {}, {}, 10ms);
        if (!got || !got->status || got->status->code() != 7 || got->out.data != "said\n")
          std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the descriptor waits beneath them ------------------------------------------------------

TEST(WaitEvents, EndsOnTheDescriptorOrAtTheTimeOut) {
  Pipe p = Pipe::create().value();
  pollfd fd{p.read.get(), POLLIN, 0};
  auto nothing = wait_events({&fd, 1}, 1ms);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
  ASSERT_TRUE(write_all(p.write.get(), "x"));
  const auto start = Clock::now();
  auto ready = wait_events({&fd, 1}, kLongInterval);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 1);
  EXPECT_TRUE(fd.revents & POLLIN);
  EXPECT_LT(seconds_since(start), kLongInterval.count() / 2000.0);
}

// Notes SIGUSR2 in a handler of its own for its lifetime, then puts back the action found.
class Sigusr2Seen {
 public:
  Sigusr2Seen() {
    seen_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { seen_ = 1; };
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGUSR2, &action, &previous_) == 0;
  }
  ~Sigusr2Seen() {
    if (installed_) ::sigaction(SIGUSR2, &previous_, nullptr);
  }
  bool installed() const { return installed_; }
  bool seen() const { return seen_ == 1; }

 private:
  static inline volatile sig_atomic_t seen_ = 0;
  struct sigaction previous_ {};
  bool installed_ = false;
};

TEST(WaitEvents, ABlockedSignalIsLetThroughOnlyDuringTheWait) {
  Sigusr2Seen handler;
  ASSERT_TRUE(handler.installed());
  BlockedSignals blocked({SIGUSR2});
  ::raise(SIGUSR2);  // pending, not delivered: it is blocked outside the wait
  EXPECT_FALSE(handler.seen());
  const auto start = Clock::now();
  auto woke = wait_events({}, kLongInterval, blocked.wait_mask());
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, 0);
  EXPECT_TRUE(handler.seen());
  EXPECT_LT(seconds_since(start), kLongInterval.count() / 2000.0);
}

// A wait that ends on a ready descriptor puts the blocked mask back with the signal still
// pending; letting pending signals through afterwards runs its handler without waiting.
TEST(WaitEvents, ASignalPendingAfterAReadyWaitIsLetThroughAtOnce) {
  Sigusr2Seen handler;
  ASSERT_TRUE(handler.installed());
  Pipe p = Pipe::create().value();
  ASSERT_TRUE(write_all(p.write.get(), "x"));
  BlockedSignals blocked({SIGUSR2});
  blocked.let_pending_through();  // nothing pending: returns at once
  EXPECT_FALSE(handler.seen());
  ::raise(SIGUSR2);
  pollfd fd{p.read.get(), POLLIN, 0};
  auto ready = wait_events({&fd, 1}, kLongInterval, blocked.wait_mask());
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 1);
  EXPECT_FALSE(handler.seen()) << "a ready descriptor ends the wait before the signal gets through";
  const auto start = Clock::now();
  blocked.let_pending_through();
  EXPECT_TRUE(handler.seen());
  EXPECT_LT(seconds_since(start), kLongInterval.count() / 2000.0);
}

}  // namespace
}  // namespace kestrune::process
