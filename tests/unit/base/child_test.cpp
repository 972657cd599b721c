#include "base/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kestrune::process {
namespace {

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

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
  for (const auto& c : cases) {
    auto child = Child::start(sh(c.script));
    ASSERT_TRUE(child) << child.error().render();
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), c.expected) << c.script;
  }
  EXPECT_EQ(ExitStatus{0x8b}.describe(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Child, MissingProgramFailsInTheParent) {
  auto r = Child::start(Command("/nonexistent/program"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), ENOENT);
  EXPECT_EQ(r.error().render(), "No such file or directory (os error 2)");
  auto on_path = Child::start(Command("kestrune-no-such-tool-anywhere"));
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error().os_error(), ENOENT);
}

TEST(Child, PipesEnvironmentAndPlacedDescriptors) {
  Command c =
      sh("echo \"$GREETING\"; echo \"[$HOME]\"; read line; echo \"got $line\"; echo side >&3");
  c.env_clear = true;
  c.env["GREETING"] = "hello";
  c.in = Stdio::Pipe;
  c.out = Stdio::Pipe;
  auto side = *Pipe::create();
  c.place_fds[3] = side.write.get();
  auto child = Child::start(c);
  ASSERT_TRUE(child) << child.error().render();
  side.write.reset();
  ASSERT_TRUE(write_all(child->stdin_pipe().get(), "abc\n"));
  child->stdin_pipe().reset();
  EXPECT_EQ(read_out(*child), "hello\n[]\ngot abc\n");
  EXPECT_EQ(*read_all(side.read.get()), "side\n");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Child, RemovedVariableIsAbsent) {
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
  c.hooks.push_back(parent_death_signal(SIGTERM));
  c.hooks.push_back(parent_still_alive("parent went away"));
  auto child = Child::start(c);
  ASSERT_TRUE(child) << child.error().render();
  EXPECT_TRUE(child->wait()->success());
}

TEST(Child, OwnGroupIsKilledWhole) {
  Command c = sh("sleep 300 & echo $!; wait");
  c.out = Stdio::Pipe;
  c.own_process_group = true;
  auto child = Child::start(c);
  ASSERT_TRUE(child);
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  char buf[32] = {};
  ssize_t n = read(child->stdout_pipe().get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  pid_t grandchild = std::atoi(buf);
  child->kill_and_reap();
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  // The grandchild was in the same group; once its parent is gone init reaps it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Child, WaitForTimesOutAndDestructorReaps) {
  pid_t pid;
  {
    auto child = Child::start(sh("exec sleep 300"));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto st = child->wait_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
  }
  // Reaped by the destructor: the pid no longer names our child.
  EXPECT_NE(waitpid(pid, nullptr, WNOHANG), 0);
}

}  // namespace
}  // namespace kestrune::process
