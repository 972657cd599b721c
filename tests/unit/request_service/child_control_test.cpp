// Children tied to their parent's life.
#include "request_service/child_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/daemon_support.hpp"

namespace kestrune::request_service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

bool wait_for_file(const std::string& path, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!testing::exists(path) || testing::read_file(path).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChildControl, OrphanedChildReceivesSigterm) {
  TempDir tmp;
  const std::string ready = tmp / "ready", got = tmp / "got";
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent that is about to die: it starts the child and leaves without stopping it.
    process::Command cmd("/bin/sh", {"-c",
                                     "trap 'echo TERM > \"$1\"; exit 0' TERM; : > \"$2\"; "
                                     "echo x > \"$2\"; while :; do sleep 0.02; done",
                                     "sh", got, ready});
    configure_child_parent_death(cmd);
    auto child = process::Child::start(cmd);
    if (!child) ::_exit(2);
    if (!wait_for_file(ready)) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(wait_for_file(got));
  EXPECT_EQ(testing::read_file(got), "TERM\n");
}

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
