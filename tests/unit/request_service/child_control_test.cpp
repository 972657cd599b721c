// Children tied to their parent's life.
#include "request_service/child_control.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/scope_guard.hpp"
#include "support/daemon_support.hpp"

namespace kestrune::request_service {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pid` shows `state`, or is gone or a zombie when `state` is 'Z'.
bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit = 20000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const char now = testing::process_state(pid);
    if (now == state || (state == 'Z' && now == '\0')) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The child dies with the process that started it, whether it runs or is stopped (a stopped
// process acts on no signal but SIGKILL).
class OrphanedChild : public ::testing::TestWithParam<bool> {};

TEST_P(OrphanedChild, DiesWithItsParent) {
  const bool stopped = GetParam();
  int pid_pipe[2], go_pipe[2];
  ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go_pipe, O_CLOEXEC), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent that is about to die: it starts the child, tells its pid, and leaves without
    // stopping it once it is told to.
    ::close(pid_pipe[0]);
    ::close(go_pipe[1]);
    process::Command cmd("/bin/sleep", {"1000"});
    cmd.in = process::Stdio::Null;
    configure_child_parent_death(cmd);
    auto child = process::Child::start(cmd);
    if (!child) ::_exit(2);
    const pid_t pid = child->pid();
    if (::write(pid_pipe[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
    char go;
    (void)!::read(go_pipe[0], &go, 1);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  ::close(go_pipe[0]);
  pid_t child = 0;
  ASSERT_EQ(::read(pid_pipe[0], &child, sizeof child), ssize_t(sizeof child));
  ::close(pid_pipe[0]);
  // Whatever the outcome, nothing is left behind.
  ScopeGuard kill_child([child] { ::kill(child, SIGKILL); });
  if (stopped) {
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    EXPECT_TRUE(wait_for_state(child, 'T'));
  }
  ::close(go_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_for_state(child, 'Z')) << "the child outlived its parent";
}

INSTANTIATE_TEST_SUITE_P(States, OrphanedChild, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stopped" : "Running"; });

TEST(ChildControl, StartFailsWhenTheParentIsAlreadyGone) {
  // The description is made here, so the hook expects this process as the parent; the start
  // then happens in another process, as if this one had died between fork and exec.
  process::Command cmd("/bin/true");
  configure_child_parent_death(cmd);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto started = process::Child::start(cmd);
    std::string text = started ? "started" : started.error().render();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(text, "Kestrune exited while starting WAV player");
}

TEST(ChildControl, FailingHookFailsTheStartInTheParent) {
  process::Command cmd("/bin/true");
  configure_child_parent_death(cmd);
  cmd.hooks.push_back([]() -> process::HookOutcome { return {EBADF, nullptr}; });
  auto started = process::Child::start(cmd);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_error(), EBADF);
  EXPECT_TRUE(testing::child_pids().empty());
}

}  // namespace
}  // namespace kestrune::request_service
