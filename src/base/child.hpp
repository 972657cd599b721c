#pragma once
// The one way the program starts a child process. Everything the child needs (argv, envp, the
// descriptors to place) is built before fork; between fork and exec the child makes only
// async-signal-safe calls, resets its signal mask and SIGPIPE, optionally enters a process group
// of its own, runs the registered pre-exec hooks in order, and reports any failure to the parent
// through a close-on-exec pipe, so that start() fails in the parent.
//
// One rule for groups: a child started in a group of its own is ended with its whole group, and
// the group is killed even when its leader has already been reaped, since what the leader started
// may outlive it. Releasing a Child that is still running ends it that way and reaps it.
//
// Reaping waits for the child, and a tracer may hold a dead child unreapable for as long as it
// likes. A thread that must never wait (the daemon's loop) installs a ReapList: children it ends
// are killed as ever, and one that cannot be reaped at once is kept there to be reaped later.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kestrune::process {

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  bool exited() const;    // ended by exit(), with code()
  int code() const;       // exit code, or -1 when killed by a signal
  bool signaled() const;  // ended by a signal, with signal()
  int signal() const;     // signal number, or 0
  bool core_dumped() const;
  bool success() const { return exited() && code() == 0; }
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" appended when it dumped core.
  std::string describe() const;
};

// What a pre-exec hook reports: err (an errno) or message (static text), or neither on success.
// Hooks run in the forked child: they must not allocate, lock, or call anything that is not
// async-signal-safe; the message must point to static storage.
struct HookOutcome {
  int err = 0;
  const char* message = nullptr;
  bool ok() const { return err == 0 && message == nullptr; }
};
using PreExecHook = std::function<HookOutcome()>;

// Where one of the standard streams of the child comes from or goes to.
enum class Stdio { Inherit, Null, Pipe };

// The description of a child to start.
struct Command {
  std::string program;               // a path, or a name searched on PATH when it has no '/'
  std::vector<std::string> args;     // argv[1...]
  std::optional<std::string> argv0;  // argv[0]; defaults to `program`

  // The environment: the parent's, less what `env_clear` drops, with `env` applied on top
  // (a value of nullopt removes the variable).
  bool env_clear = false;
  std::map<std::string, std::optional<std::string>> env;

  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Descriptors placed in the child at the given numbers (for example a socket kept open for a
  // player). They override the Stdio settings for 0, 1 and 2.
  std::map<int, int> place_fds;

  std::optional<std::string> cwd;
  // setpgid(0, 0): the group id equals the child's pid; SIGTTOU and SIGTTIN are then ignored.
  bool own_process_group = false;
  std::vector<PreExecHook> hooks;  // run in order after the fork, before exec

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> a = {})
      : program(std::move(prog)), args(std::move(a)) {}
};

// Hooks most children use.
// Ask the kernel to send `sig` to the child when the forking thread's process dies.
PreExecHook parent_death_signal(int sig);
// Fails with `message` (static text) when the parent recorded before the fork is gone, so a child
// never outlives a parent that died between fork and the parent-death request. The pid is
// captured now, in the parent.
PreExecHook parent_still_alive(const char* message);

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kill (group where it has one) and reap, if still running

  // Starts the child. A failure to fork, a failing hook or a failing exec all fail here.
  static Result<Child> start(const Command& cmd);

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable once the child has ended (a pidfd), for waits that watch
  // a child together with other descriptors; -1 where the kernel offers none, and then waits
  // fall back to looking every so often. Also -1 once try_wait() found the child ended but not
  // yet reapable (a tracer holds it): the descriptor would stay readable and end every wait at
  // once, so the waits look again every so often until it is reaped.
  int exit_fd() const { return held_ ? -1 : exit_fd_.get(); }
  bool has_own_group() const { return own_group_; }
  bool running() const { return pid_ > 0 && !status_; }

  // The parent's ends of the pipes asked for with Stdio::Pipe (invalid otherwise).
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Non-blocking wait: the status when the child has ended (and is now reaped), else nothing.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocking wait.
  Result<ExitStatus> wait();
  // Waits until the child ends or `limit` passes; nothing at the limit. The wait ends when the
  // child does; without an exit_fd() it looks again every `poll`.
  Result<std::optional<ExitStatus>> wait_for(
      std::chrono::nanoseconds limit,
      std::chrono::milliseconds poll = std::chrono::milliseconds(10));
  // Sends `sig` to the child alone (nothing once reaped).
  void signal(int sig);
  // Sends SIGKILL to the group (when it has one of its own, even once the child is reaped) and to
  // the child, then reaps it. Never fails. On a thread with a ReapList installed it reaps only
  // what it can at once (or, once the list stops, within the list's last wait): a child it cannot
  // reap goes to the list, and this Child is then left with its pipes alone, without a process or
  // a status.
  void kill_and_reap();
  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  friend class ReapList;
  // A Child holding this one's process (pid, group, exit descriptor); this one keeps its pipes
  // and no longer has a process.
  Child take_process();
  // Forgets the process without reaping it, for whoever reaps it after us (init, once this
  // process has exited).
  void leave_to_system();

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool held_ = false;  // ended, but not reapable yet
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_;
  Fd exit_fd_;
};

// The children a thread ended but could not reap at once. While a ReapList is installed on a
// thread, ending a child there (~Child, kill_and_reap, a move over a running one) never waits for
// its reap: the child is killed as ever, reaped if it can be at once, and otherwise kept here until
// reap() finds it reapable. A child that has just been killed is seldom reapable at once; one
// that a tracer holds may stay unreapable for as long as the tracer likes.
class ReapList {
 public:
  // Installs the list on the calling thread until it is destroyed. `last_wait` bounds the waits
  // once it stops; `poll` is how often those waits look at a child that gives no exit descriptor.
  ReapList(std::chrono::milliseconds last_wait, std::chrono::milliseconds poll);
  // Stops (if not yet), waits for what it still holds until the last wait ends, leaves what is
  // left to the system, and uninstalls itself.
  ~ReapList();
  ReapList(const ReapList&) = delete;
  ReapList& operator=(const ReapList&) = delete;

  // Reaps, without waiting, every child held that can be reaped now.
  void reap();
  // The children still to reap. Their exit_fd() tells when to look again (-1: every so often).
  const std::vector<Child>& children() const { return children_; }
  // For an owner that is about to exit: from now on a child ended on this thread is reaped as
  // elsewhere, but no wait for a reap, this list's own included, goes on past `last_wait` from
  // now. A child still unreaped then is left to the system.
  void stop();

 private:
  friend class Child;
  static ReapList* installed();
  // `child` has just been killed: reaps it, or keeps its process for later.
  void take(Child& child);
  // Waits for `child` until the last wait ends; leaves it to the system if it is not reaped then.
  void wait_out(Child& child) const;

  std::chrono::milliseconds last_wait_;
  std::chrono::milliseconds poll_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // set once stopped
  std::vector<Child> children_;
  ReapList* previous_;  // the list installed before this one, put back when this one goes
};

// For tests: consulted before each reap of a child (with its pid); true makes a non-blocking reap
// answer "not yet" and a blocking one wait, as while a tracer holds a child that has ended.
// Empty: none.
void set_reap_hold(std::function<bool(pid_t)> hold);

// How much of one output stream of a child to keep.
enum class Keep { First, Last };
struct CaptureLimit {
  std::size_t bytes = 1 << 20;
  Keep keep = Keep::First;
};
// What was kept of one stream; `truncated` when more was read and dropped.
struct Captured {
  std::string data;
  bool truncated = false;
};
struct CaptureOutcome {
  // Nothing when the time limit passed: the child was then killed (with its group when it has
  // one) and reaped.
  std::optional<ExitStatus> status;
  Captured out, err;  // empty for streams that are not Stdio::Pipe
  // Both piped streams were read to their end (false when the limit came first).
  bool complete = false;
  // The caller's `stop` asked to end the wait: the child was then killed and reaped as at the
  // limit, and `status` is nothing.
  bool stopped = false;
};

// Reads the child's piped standard output and error while waiting for it, so that a chatty child
// never blocks on a full pipe; each stream keeps what its CaptureLimit asks and the rest is read
// and dropped. Each wait ends as soon as a stream has data or the child ends, and lasts at most
// `poll` (the longest a child's end goes unnoticed where there is no exit_fd()). Once the child
// has exited both streams are read to their end (a process that inherited them may still hold
// them open: the time limit still applies then, and the status is returned with what was read).
// When `limit` passes first, or `stop` (asked once per check) says so, the child is killed and
// reaped, and what it wrote until then is kept. The parent's ends are left non-blocking and closed
// once they reach their end.
Result<CaptureOutcome> capture(Child& child, std::optional<std::chrono::milliseconds> limit,
                               CaptureLimit out = {}, CaptureLimit err = {},
                               std::chrono::milliseconds poll = std::chrono::milliseconds(10),
                               const std::function<bool()>& stop = {});

// The name of a signal ("SIGKILL"), or "unknown".
const char* signal_name(int sig);

// Turns off core dumps for this process (RLIMIT_CORE 0).
void disable_core_dumps();

}  // namespace kestrune::process
