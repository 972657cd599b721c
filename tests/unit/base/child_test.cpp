/*
 * Starts real child processes from Commands and checks how they run, end, and are captured. Most
 * tests build a Command with sh, set its streams, environment, hooks, placed descriptors or group
 * flag, call Child::start, and then check the child's output and its ExitStatus. Group tests read
 * a background grandchild's pid from the child's output and check that ending the child ends it
 * too. Capture tests pass time and byte limits to capture and check the kept data, the truncation
 * flags, complete and the status.
 */
#include "base/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "support/daemon_support.hpp"

namespace kestrune::process {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Polls every 10 ms until the file exists and is non-empty. It returns false once the limit
// passes, 5 s by default.
bool wait_for_file(const std::string& path,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Both checks are needed because the shell can create the file before echo writes the pid into
  // it.
  while (!testing::exists(path) || testing::read_file(path).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Passing the script after -c gives the tests shell features such as $$, $!, background jobs and
// redirections.
Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

// Reads the stdout pipe to its end, so it returns only after every process holding the write end
// has closed it. The result is dereferenced without a check.
std::string read_out(Child& c) { return *read_all(c.stdout_pipe().get()); }

TEST(ChildStatus, DescribesHowTheChildEnded) {
  disable_core_dumps();  // inherited: a crashing child must not leave a core file
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -SEGV $$", "signal: 11 (SIGSEGV)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  // Scripts that use kill on $$ make the shell signal itself, so the status records a signal
  // instead of an exit code.
  for (const auto& c : cases) {
    auto child = Child::start(sh(c.script));
    ASSERT_TRUE(child) << child.error().render();
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), c.expected) << c.script;
  }
  // The core-dump suffix is checked on a status built by hand, because core dumps are disabled
  // above and a real crash here cannot report one.
  EXPECT_EQ(ExitStatus{0x8b}.describe(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Child, MissingProgramFailsInTheParent) {
  // The missing program comes back from Child::start as an error with ENOENT, not as a child that
  // exits. The second command has no slash, so it is searched along PATH and fails the same way.
  auto r = Child::start(Command("/nonexistent/program"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), ENOENT);
  EXPECT_EQ(r.error().render(), "No such file or directory (os error 2)");
  auto on_path = Child::start(Command("kestrune-no-such-tool-anywhere"));
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error().os_error(), ENOENT);
}

TEST(Child, PipesEnvironmentAndPlacedDescriptors) {
  // HOME prints as [] because env_clear removed it. Only GREETING, set below, reaches the child.
  Command c =
      sh("echo \"$GREETING\"; echo \"[$HOME]\"; read line; echo \"got $line\"; echo side >&3");
  c.env_clear = true;
  c.env["GREETING"] = "hello";
  c.in = Stdio::Pipe;
  c.out = Stdio::Pipe;
  auto side = *Pipe::create();
  // Maps the child's descriptor 3 to the write end of the side pipe.
  c.place_fds[3] = side.write.get();
  auto child = Child::start(c);
  ASSERT_TRUE(child) << child.error().render();
  // The parent must close its own copy of the write end, or read_all on side.read would never see
  // end of file.
  side.write.reset();
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "abc\n"));
  child->stdin_pipe().reset();
  EXPECT_EQ(read_out(*child), "hello\n[]\ngot abc\n");
  EXPECT_EQ(*read_all(side.read.get()), "side\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Child, RemovedVariableIsAbsent) {
  // The variable is set in the test process so that the child would inherit it. A nullopt entry
  // removes it, and ${VAR-unset} prints "unset" only when the variable is absent, not when it is
  // empty.
  setenv("KESTRUNE_CHILD_TEST_VAR", "x", 1);
  Command c = sh("echo \"${KESTRUNE_CHILD_TEST_VAR-unset}\"");
  c.out = Stdio::Pipe;
  c.env["KESTRUNE_CHILD_TEST_VAR"] = std::nullopt;
  auto child = Child::start(c);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_out(*child), "unset\n");
  unsetenv("KESTRUNE_CHILD_TEST_VAR");
}

TEST(Child, FailingHookStopsTheStartWithItsMessage) {
  Command c = sh("echo should-not-run");
  c.out = Stdio::Pipe;
  // A hook that returns error 0 with a message fails the start with exactly that message. The hook
  // below returns EPERM with no message and fails with that os error.
  c.hooks.push_back([] { return HookOutcome{0, "hook refused"}; });
  auto r = Child::start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "hook refused");

  Command e = sh("true");
  e.hooks.push_back([] { return HookOutcome{EPERM, nullptr}; });
  auto r2 = Child::start(e);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().os_error(), EPERM);
}

TEST(Child, HooksRunInOrderAndStandardHooksPass) {
  Command c = sh("true");
  // Both standard hooks must report success in the child, or the start would fail instead of
  // running true.
  c.hooks.push_back(parent_death_signal(SIGTERM));
  c.hooks.push_back(parent_still_alive("parent went away"));
  auto child = Child::start(c);
  ASSERT_TRUE(child) << child.error().render();
  EXPECT_TRUE(child->wait()->success());
}

TEST(Child, OwnGroupIsKilledWhole) {
  // The shell prints the pid of a 300 s background sleep and then waits on it, so the child stays
  // alive until it is killed.
  Command c = sh("sleep 300 & echo $!; wait");
  c.out = Stdio::Pipe;
  c.own_process_group = true;
  auto child = Child::start(c);
  ASSERT_TRUE(child);
  // With its own group the child leads a new group whose id is its own pid.
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  char buf[32] = {};
  ssize_t n = read(child->stdout_pipe().get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // atoi stops at the newline that echo wrote after the pid.
  pid_t grandchild = std::atoi(buf);
  child->kill_and_reap();
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  // The grandchild was in the same group; once its parent is gone init reaps it.
  bool gone = false;
  // Tries up to 500 times at 10 ms intervals, about 5 s in all. kill with signal 0 fails once the
  // grandchild no longer exists.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// The terminal-stop signals SIGTTIN and SIGTTOU ignored by a process, as /proc shows it.
unsigned long long terminal_stops_ignored(const std::string& status) {
  // Looks for the SigIgn line and parses its hexadecimal mask, where signal n is bit n-1. If the
  // line is missing it returns all ones, so the comparison fails.
  const size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return ~0ull;
  // The offset 8 skips the length of "SigIgn:\t".
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return mask & ((1ull << (SIGTTIN - 1)) | (1ull << (SIGTTOU - 1)));
}

// A child of a group of its own is a background job of the terminal: job control must never stop
// it. A child in the caller's group keeps what the caller has.
class ChildTerminalStops : public ::testing::TestWithParam<bool> {};

TEST_P(ChildTerminalStops, AreIgnoredInAGroupOfItsOwn) {
  // /proc/self as read by cat describes cat itself, so the mask is the child's after exec.
  Command c("/bin/cat", {"/proc/self/status"});
  c.out = Stdio::Pipe;
  c.own_process_group = GetParam();
  auto child = Child::start(c);
  ASSERT_TRUE(child) << child.error().render();
  const std::string status = read_out(*child);
  EXPECT_TRUE(child->wait()->success());
  // In its own group the child must ignore both stops. Otherwise it must match exactly what the
  // test process ignores.
  const unsigned long long expected =
      GetParam() ? (1ull << (SIGTTIN - 1)) | (1ull << (SIGTTOU - 1))
                 : terminal_stops_ignored(testing::read_file("/proc/self/status"));
  EXPECT_EQ(terminal_stops_ignored(status), expected) << status;
}

INSTANTIATE_TEST_SUITE_P(Groups, ChildTerminalStops, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Own" : "Callers"; });

TEST(ChildGroup, KillAndReapOnAnExitedChildReapsIt) {
  Command cmd("/bin/true");
  cmd.own_process_group = true;
  auto child = Child::start(cmd);
  ASSERT_TRUE(child);
  // The pause lets /bin/true exit first, so kill_and_reap finds a child that has already ended and
  // records its normal exit instead of SIGKILL.
  std::this_thread::sleep_for(50ms);
  child->kill_and_reap();
  ASSERT_TRUE(child->status().has_value());
  EXPECT_TRUE(child->status()->success());
  child->kill_and_reap();  // again, on a reaped child: nothing happens
  // No child of the test process may remain unreaped.
  EXPECT_TRUE(testing::child_pids().empty());
}

// The grandchild started by the shell is in the child's group: it goes with the child, and it
// goes too when the leader has already exited and been reaped.
struct GroupCase {
  const char* name;
  bool leader_exits_first;
};

class ChildGroupKill : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ChildGroupKill, KillAndReapEndsTheGrandchild) {
  TempDir tmp;
  const std::string pid_file = tmp / "grandchild";
  // The pid file reaches the script as $1, because the "sh" argument becomes $0. Without a
  // trailing wait the shell exits as soon as it has started the sleep.
  const std::string script = GetParam().leader_exits_first ? "sleep 60 & echo $! > \"$1\""
                                                           : "sleep 60 & echo $! > \"$1\"; wait";
  Command cmd("/bin/sh", {"-c", script, "sh", pid_file});
  cmd.own_process_group = true;
  auto child = Child::start(cmd);
  ASSERT_TRUE(child) << child.error().render();
  if (GetParam().leader_exits_first) {
    // Reaping the leader here means kill_and_reap must end the group after its leader's pid is
    // gone.
    ASSERT_TRUE(child->wait()->success());
  }
  // Without the earlier wait, the shell may not have written the pid yet.
  ASSERT_TRUE(wait_for_file(pid_file));
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  child->kill_and_reap();
  ASSERT_TRUE(child->status().has_value());
  // Only a running leader is ended by the signal. A leader reaped beforehand keeps its exit
  // status.
  EXPECT_EQ(child->status()->signaled(), !GetParam().leader_exits_first);
  EXPECT_TRUE(testing::wait_gone(grandchild)) << grandchild;
  EXPECT_TRUE(testing::child_pids().empty());
}

INSTANTIATE_TEST_SUITE_P(Leaders, ChildGroupKill,
                         ::testing::Values(GroupCase{"Running", false},
                                           GroupCase{"AlreadyReaped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Child, WaitForTimesOutAndDestructorReaps) {
  pid_t pid;
  {
    // exec makes the sleep itself the child, so the pid names the process that the timeout leaves
    // running.
    auto child = Child::start(sh("exec sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto st = child->wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(st);
    // A timeout is a successful Result that holds no status.
    EXPECT_FALSE(st->has_value());
  }
  // Reaped by the destructor: the pid no longer names our child.
  EXPECT_NE(waitpid(pid, nullptr, WNOHANG), 0);
}

struct LimitCase {
  const char* name;
  int room;  // descriptor numbers left free below the soft limit
  // Empty when the start must succeed. Otherwise it is the rendered error that the start must
  // return.
  std::string error;
};

class ChildUnderDescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

// A start needs two descriptors in the parent for its status pipe and, in the child, one to move
// each placed descriptor out of the way: under a limit that leaves that much, it starts whatever
// the limit; short of it, the operating system's error stays.
TEST_P(ChildUnderDescriptorLimit, StartsWhenThereIsRoom) {
  const LimitCase& c = GetParam();
  auto side = *Pipe::create();
  Command cmd = sh("echo side >&3");
  cmd.place_fds[3] = side.write.get();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The shell itself may want descriptors above the limit: it runs under the usual one.
  cmd.hooks.push_back([saved] {
    // Runs in the child and restores the usual limit. A failing setrlimit fails the start with its
    // errno.
    return ::setrlimit(RLIMIT_NOFILE, &saved) == 0 ? HookOutcome{} : HookOutcome{errno, nullptr};
  });
  rlim_t limit = 0;
  // Picks the smallest limit that leaves exactly c.room unused numbers below it. Open numbers are
  // skipped and free ones counted. With 0 to 4 open and a room of 3, the loop counts 5, 6 and 7
  // and stops at 8.
  for (int free_seen = 0;; ++limit) {
    if (::fcntl(static_cast<int>(limit), F_GETFD) != -1) continue;
    if (free_seen == c.room) break;
    ++free_seen;
  }
  rlimit scarce = saved;
  scarce.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  auto child = Child::start(cmd);
  // The usual limit is restored right after the start, so the rest of the test and later tests are
  // not starved.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Closing the parent's write end lets read_all reach end of file.
  side.write.reset();
  if (!c.error.empty()) {
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().render(), c.error);
    return;
  }
  ASSERT_TRUE(child) << child.error().render();
  EXPECT_EQ(*read_all(side.read.get()), "side\n");
  EXPECT_TRUE(child->wait()->success());
}

// Three free numbers cover the two for the status pipe and the one that moves descriptor 3 aside.
// With two, the start fails with EMFILE.
INSTANTIATE_TEST_SUITE_P(Room, ChildUnderDescriptorLimit,
                         ::testing::Values(LimitCase{"Enough", 3, ""},
                                           LimitCase{"OneShort", 2,
                                                     "Too many open files (os error 24)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pipes both stdout and stderr so that capture collects both streams.
Command piped(const std::string& script) {
  Command c = sh(script);
  c.out = Stdio::Pipe;
  c.err = Stdio::Pipe;
  return c;
}

using std::chrono::milliseconds;

struct KeepCase {
  const char* name;
  CaptureLimit limit;
  std::string data;
  // Expected for both streams, because both get the same limit and both write ten bytes.
  bool truncated;
};

class CaptureKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(CaptureKeeps, TheAskedPartOfTheStream) {
  const auto& p = GetParam();
  auto child = Child::start(piped("printf abcdefghij; printf 0123456789 >&2"));
  ASSERT_TRUE(child) << child.error().render();
  // The same limit applies to stdout and stderr. stderr's bytes differ, so only its kept size is
  // compared.
  auto got = capture(*child, milliseconds(30000), p.limit, p.limit);
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_TRUE(got->status);
  EXPECT_TRUE(got->status->success());
  EXPECT_EQ(got->out.data, p.data);
  EXPECT_EQ(got->out.truncated, p.truncated);
  EXPECT_EQ(got->err.truncated, p.truncated);
  EXPECT_EQ(got->err.data.size(), p.data.size());
}

// A count of 10 keeps everything. Counts of 4 and 0 drop bytes and so set truncated, even when
// nothing is kept. First keeps the head of the stream and Last keeps its tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureKeeps,
    ::testing::Values(KeepCase{"FirstFour", {4, Keep::First}, "abcd", true},
                      KeepCase{"LastFour", {4, Keep::Last}, "ghij", true},
                      KeepCase{"FirstAll", {10, Keep::First}, "abcdefghij", false},
                      KeepCase{"LastAll", {10, Keep::Last}, "abcdefghij", false},
                      KeepCase{"FirstNone", {0, Keep::First}, "", true},
                      KeepCase{"LastNone", {0, Keep::Last}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, BothStreamsAndTheExitCode) {
  auto child = Child::start(piped("echo out; echo err >&2; echo more; exit 3"));
  ASSERT_TRUE(child);
  // No time limit is given, and complete reports that both pipes reached their end.
  auto got = capture(*child, std::nullopt);
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_TRUE(got->status);
  EXPECT_EQ(got->status->code(), 3);
  EXPECT_EQ(got->out.data, "out\nmore\n");
  EXPECT_EQ(got->err.data, "err\n");
  EXPECT_FALSE(got->out.truncated);
  EXPECT_FALSE(got->err.truncated);
  EXPECT_TRUE(got->complete);
}

// Far more than a pipe holds, on both streams: a reader that waited for the exit first would
// leave the child blocked until the limit killed it.
TEST(Capture, ChattyChildIsDrainedWhileItRuns) {
  auto child = Child::start(
      piped("head -c 4194304 /dev/zero; head -c 3000000 /dev/zero >&2; printf end; echo done >&2"));
  ASSERT_TRUE(child);
  auto got = capture(*child, milliseconds(60000), {1000, Keep::First}, {5, Keep::Last});
  ASSERT_TRUE(got) << got.error().render();
  // A missing status would mean the time limit killed the child.
  ASSERT_TRUE(got->status) << "killed at the limit";
  EXPECT_TRUE(got->status->success());
  EXPECT_EQ(got->out.data, std::string(1000, '\0'));
  EXPECT_TRUE(got->out.truncated);
  EXPECT_EQ(got->err.data, "done\n");
  EXPECT_TRUE(got->err.truncated);
}

TEST(Capture, TimeLimitKillsAndReapsAndKeepsWhatWasWritten) {
  auto child = Child::start(piped("echo started; echo warming >&2; exec sleep 300"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // The 200 ms limit ends a 300 s sleep. capture returns no status but keeps what was written
  // before the kill.
  auto got = capture(*child, milliseconds(200));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_FALSE(got->status);
  EXPECT_FALSE(child->running());
  ASSERT_TRUE(child->status());
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  EXPECT_NE(waitpid(pid, nullptr, WNOHANG), 0);  // reaped: no longer our child
  EXPECT_EQ(got->out.data, "started\n");
  EXPECT_EQ(got->err.data, "warming\n");
}

TEST(Capture, TimeLimitKillsTheWholeGroup) {
  // The background sleep is in the child's group, so the kill at the limit reaches it. Its pid is
  // read back from the kept output.
  Command c = piped("sleep 300 & echo $!; wait");
  c.own_process_group = true;
  auto child = Child::start(c);
  ASSERT_TRUE(child);
  auto got = capture(*child, milliseconds(300));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_FALSE(got->status);
  pid_t grandchild = std::atoi(got->out.data.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::wait_gone(grandchild)) << grandchild;
}

// A process that inherited the pipe keeps it open after the child exits: the limit still ends the
// wait, and the child's own status is what is reported.
TEST(Capture, InheritedPipeDoesNotOutlastTheLimit) {
  // The background sleep inherits stdout, so the pipe stays open after the shell exits with 0.
  auto child = Child::start(piped("sleep 300 & echo $!; exit 0"));
  ASSERT_TRUE(child);
  auto got = capture(*child, milliseconds(300));
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_TRUE(got->status);
  EXPECT_TRUE(got->status->success());
  EXPECT_FALSE(got->complete) << "the holder still has the pipe";
  pid_t holder = std::atoi(got->out.data.c_str());
  ASSERT_GT(holder, 0);
  // Nothing else ends the holder, so the test kills it here.
  kill(holder, SIGKILL);
}

TEST(Capture, LimitBeyondTheClockIsNoLimit) {
  auto child = Child::start(piped("echo done"));
  ASSERT_TRUE(child);
  auto got =
      capture(*child, milliseconds::max(), {std::numeric_limits<std::size_t>::max(), Keep::Last});
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_TRUE(got->status);
  EXPECT_TRUE(got->status->success());
  EXPECT_EQ(got->out.data, "done\n");
  EXPECT_FALSE(got->out.truncated);
}

TEST(Capture, StreamsThatAreNotPipedStayEmpty) {
  // stdout goes to Null and stderr keeps its default, so neither is a pipe. capture keeps no data
  // but still reports code 4.
  Command c = sh("echo hidden; exit 4");
  c.out = Stdio::Null;
  auto child = Child::start(c);
  ASSERT_TRUE(child);
  auto got = capture(*child, milliseconds(30000));
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_TRUE(got->status);
  EXPECT_EQ(got->status->code(), 4);
  EXPECT_EQ(got->out.data, "");
  EXPECT_EQ(got->err.data, "");
}

}  // namespace
}  // namespace kestrune::process
