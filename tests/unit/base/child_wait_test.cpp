// Waits on a child end when the child does, however long the interval between looks; where the
// kernel offers no pidfd they still end, one interval later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "base/child.hpp"
#include "base/wait.hpp"
#include "support/daemon_support.hpp"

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

// A process that traces `pid` and, once `pid` has ended, holds it unreapable for `hold`, then lets
// it go. attached() is false, with why(), where tracing is not allowed here.
class Tracer {
 public:
  Tracer(pid_t pid, std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    Fd read_end(ready[0]), write_end(ready[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's is kept open here: the tracee's input must end when the test closes
      // it.
      const unsigned keep = static_cast<unsigned>(write_end.get());
      ::syscall(SYS_close_range, 3u, keep - 1, 0u);
      ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
      int err = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : errno;
      (void)!::write(write_end.get(), &err, sizeof err);
      if (err != 0) ::_exit(1);
      siginfo_t info{};
      // Seen here first, and left in place: the tracee's parent cannot reap it meanwhile.
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | __WALL) != 0 &&
             errno == EINTR) {
      }
      ::usleep(static_cast<useconds_t>(hold.count() * 1000));
      int status = 0;
      (void)::waitpid(pid, &status, __WALL);  // lets it go to its parent
      ::_exit(0);
    }
    write_end.reset();
    int err = EIO;
    if (pid_ > 0 && ::read(read_end.get(), &err, sizeof err) == sizeof err && err == 0) {
      attached_ = true;
    } else {
      why_ = std::string("ptrace is not allowed here: ") + ::strerror(err);
    }
  }
  ~Tracer() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool attached() const { return attached_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  bool attached_ = false;
  std::string why_ = "cannot start a tracer";
};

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
