#include "base/child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/wait.hpp"

extern char** environ;

namespace kestrune::process {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

std::string ExitStatus::describe() const {
  if (exited()) return fmt::format("exit status: {}", code());
  if (signaled()) {
    return fmt::format("signal: {} ({}){}", signal(), signal_name(signal()),
                       core_dumped() ? " (core dumped)" : "");
  }
  return fmt::format("unknown wait status: {}", raw);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGSTKFLT:
      return "SIGSTKFLT";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGPWR:
      return "SIGPWR";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "unknown";
  }
}

void disable_core_dumps() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

PreExecHook parent_death_signal(int sig) {
  return [sig]() -> HookOutcome {
    if (::prctl(PR_SET_PDEATHSIG, sig) != 0) return {errno, nullptr};
    return {};
  };
}

PreExecHook parent_still_alive(const char* message) {
  // Compare with the pid recorded here, in the parent: a subreaper adopts orphans, so "my parent
  // is now 1" would never be seen under a service manager.
  const pid_t parent = ::getpid();
  return [parent, message]() -> HookOutcome {
    if (::getppid() != parent) return {0, message};
    return {};
  };
}

namespace {

// What a failing child reports to its parent through the close-on-exec status pipe.
struct StartFailure {
  int err;
  char message[240];
};

std::vector<std::string> build_environment(const Command& cmd) {
  std::vector<std::string> out;
  if (!cmd.env_clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string name(entry.substr(0, eq));
      if (cmd.env.contains(name)) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : cmd.env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// Every file the child will try to execute, in order (PATH search done here, before the fork).
std::vector<std::string> exec_candidates(const Command& cmd, const std::vector<std::string>& env) {
  if (cmd.program.find('/') != std::string::npos) return {cmd.program};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty PATH entry means the current directory.
    std::string dir = end > start ? path.substr(start, end - start) : std::string(1, '.');
    out.push_back(dir + "/" + cmd.program);
    start = end + 1;
  }
  return out;
}

std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A pidfd for our own child, which cannot be reaped (and its pid reused) before we do it. Kernels
// before 5.3 have no pidfd_open (ENOSYS); then, as on any other failure, the waits poll instead.
Fd open_exit_fd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

[[noreturn]] void child_fail(int status_fd, int err, const char* message) {
  StartFailure f{};
  f.err = err;
  if (message) {
    size_t n = ::strlen(message);
    if (n >= sizeof f.message) n = sizeof f.message - 1;
    ::memcpy(f.message, message, n);
  }
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      held_(o.held_),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      exit_fd_(std::move(o.exit_fd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (running()) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    held_ = o.held_;
    status_ = std::move(o.status_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    exit_fd_ = std::move(o.exit_fd_);
  }
  return *this;
}

Child::~Child() {
  if (running()) kill_and_reap();
}

Result<Child> Child::start(const Command& cmd) {
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> env = build_environment(cmd);
  std::vector<std::string> candidates = exec_candidates(cmd, env);
  std::vector<std::string> argv_strings;
  argv_strings.push_back(cmd.argv0.value_or(cmd.program));
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv = c_array(argv_strings);
  std::vector<char*> envp = c_array(env);
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());

  Child child;
  // Child-side descriptors for 0, 1, 2 (or -1 to inherit).
  Fd child_ends[3];
  Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  Fd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int i = 0; i < 3; ++i) {
    if (cmd.place_fds.contains(i)) continue;
    if (modes[i] == Stdio::Null) {
      child_ends[i] = TRY(Fd::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY), "open /dev/null");
    } else if (modes[i] == Stdio::Pipe) {
      auto p = TRY(Pipe::create(), "create pipe");
      if (i == 0) {
        child_ends[i] = std::move(p.read);
        *parent_ends[i] = std::move(p.write);
      } else {
        child_ends[i] = std::move(p.write);
        *parent_ends[i] = std::move(p.read);
      }
    }
  }
  // Pairs (source, target) for every descriptor the child gets on purpose.
  std::vector<std::pair<int, int>> placements;
  for (int i = 0; i < 3; ++i) {
    if (child_ends[i].valid()) placements.emplace_back(child_ends[i].get(), i);
  }
  for (const auto& [target, source] : cmd.place_fds) placements.emplace_back(source, target);
  std::vector<int> scratch(placements.size(), -1);
  // Scratch copies go just above the highest target, where placing one cannot clobber them: a
  // fixed floor would fail under a small descriptor limit that leaves room enough.
  int above_targets = 0;
  for (const auto& placement : placements)
    above_targets = std::max(above_targets, placement.second + 1);

  auto status_pipe = TRY(Pipe::create(), "create pipe");
  const bool own_group = cmd.own_process_group;
  const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  const int status_fd = status_pipe.write.get();

  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::last_os());
  if (pid == 0) {
    // In the child. No allocation, no locks, no exceptions from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (own_group) {
      if (::setpgid(0, 0) != 0) child_fail(status_fd, errno, nullptr);
      // A group of its own is a background job of any terminal it shares: with `stty tostop` its
      // first write there (or any read) would stop it, and we would wait for it for ever.
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGTTOU, &ign, nullptr);
      ::sigaction(SIGTTIN, &ign, nullptr);
    }
    // Move every source out of the way first, so that placing one cannot clobber another.
    for (size_t i = 0; i < placements.size(); ++i) {
      scratch[i] = ::fcntl(placements[i].first, F_DUPFD_CLOEXEC, above_targets);
      if (scratch[i] < 0) child_fail(status_fd, errno, nullptr);
    }
    for (size_t i = 0; i < placements.size(); ++i) {
      // dup2 onto the target clears close-on-exec there.
      if (::dup2(scratch[i], placements[i].second) < 0) child_fail(status_fd, errno, nullptr);
    }
    if (cwd && ::chdir(cwd) != 0) child_fail(status_fd, errno, nullptr);
    for (const auto& hook : cmd.hooks) {
      HookOutcome o = hook();
      if (!o.ok()) child_fail(status_fd, o.err, o.message);
    }
    int last = ENOENT;
    for (const char* path : paths) {
      ::execve(path, argv.data(), envp.data());
      // Keep looking on ENOENT/ENOTDIR; remember the more telling EACCES.
      if (errno != ENOENT && errno != ENOTDIR) last = errno;
      if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
    }
    child_fail(status_fd, last, nullptr);
  }

  // In the parent.
  if (own_group) ::setpgid(pid, pid);  // closes the race with the child's own call; errors ignored
  child.pid_ = pid;
  child.own_group_ = own_group;
  for (auto& end : child_ends) end.reset();
  status_pipe.write.reset();
  StartFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(status_pipe.read.get(), reinterpret_cast<char*>(&failure) + got,
                       sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {  // exec succeeded: the status pipe closed on exec
    child.exit_fd_ = open_exit_fd(pid);
    return child;
  }
  child.kill_and_reap();
  failure.message[sizeof failure.message - 1] = '\0';
  if (failure.message[0] != '\0') return fail(std::string(failure.message));
  return fail(Error::os(failure.err ? failure.err : EIO));
}

namespace {

// The test hook, set from any thread while others reap: looked at under a lock, and only once
// one was set.
struct ReapHold {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::function<bool(pid_t)> hold;
};

ReapHold& reap_hold() {
  static ReapHold hold;
  return hold;
}

bool reap_held(pid_t pid) {
  ReapHold& h = reap_hold();
  if (!h.set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(h.mutex);
  return h.hold && h.hold(pid);
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

void set_reap_hold(std::function<bool(pid_t)> hold) {
  ReapHold& h = reap_hold();
  std::lock_guard lock(h.mutex);
  h.hold = std::move(hold);
  h.set.store(static_cast<bool>(h.hold), std::memory_order_release);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  int raw = 0;
  pid_t r = 0;
  if (!reap_held(pid_)) {
    do {
      r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
  }
  if (r < 0) return fail(Error::last_os());
  if (r == 0) {
    // Ended but not ours to reap yet: a tracer holds it. Its descriptor no longer tells anything.
    if (!held_ && exit_fd_.valid() && readable_now(exit_fd_.get())) held_ = true;
    return std::optional<ExitStatus>{};
  }
  status_ = ExitStatus{raw};
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process");
  // The test seam holds a blocking reap as a tracer would: until it lets go.
  while (reap_held(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::last_os());
  status_ = ExitStatus{raw};
  return *status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds limit,
                                                  std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = TRY(try_wait());
    if (st) return st;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    if (exit_fd() >= 0) {
      // The exit descriptor wakes us the moment the child ends: no need to look any sooner.
      TRY(wait_ready_until(exit_fd(), POLLIN, deadline));
    } else {
      std::this_thread::sleep_until(
          std::min<std::chrono::steady_clock::time_point>(deadline, now + poll));
    }
  }
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  if (ReapList* later = ReapList::installed()) {
    later->take(*this);
  } else {
    (void)wait();
  }
}

Child Child::take_process() {
  Child process;
  process.pid_ = std::exchange(pid_, -1);
  process.own_group_ = own_group_;
  process.held_ = std::exchange(held_, false);
  process.exit_fd_ = std::move(exit_fd_);
  return process;
}

void Child::leave_to_system() {
  pid_ = -1;
  held_ = false;
  exit_fd_.reset();
}

namespace {

thread_local ReapList* installed_list = nullptr;

}  // namespace

ReapList::ReapList(std::chrono::milliseconds last_wait, std::chrono::milliseconds poll)
    : last_wait_(last_wait), poll_(poll), previous_(installed_list) {
  installed_list = this;
}

ReapList::~ReapList() {
  stop();
  for (Child& child : children_) wait_out(child);
  children_.clear();
  installed_list = previous_;
}

ReapList* ReapList::installed() { return installed_list; }

void ReapList::reap() {
  std::erase_if(children_, [](Child& child) {
    Result<std::optional<ExitStatus>> reaped = child.try_wait();
    if (reaped && !*reaped) return false;
    // Reaped, or no longer ours to reap (someone else did): either way nothing is left to do,
    // and its pid may soon be another process's.
    if (!reaped) child.leave_to_system();
    return true;
  });
}

void ReapList::stop() {
  if (!deadline_) deadline_ = std::chrono::steady_clock::now() + last_wait_;
}

void ReapList::take(Child& child) {
  if (deadline_) {
    wait_out(child);
    return;
  }
  Result<std::optional<ExitStatus>> reaped = child.try_wait();
  if (!reaped) {
    child.leave_to_system();
  } else if (!*reaped) {
    children_.push_back(child.take_process());
  }
}

void ReapList::wait_out(Child& child) const {
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             *deadline_ - std::chrono::steady_clock::now());
  Result<std::optional<ExitStatus>> reaped = child.wait_for(left, poll_);
  if (!reaped || !*reaped) child.leave_to_system();
}

namespace {

// One stream being captured: its descriptor (invalid once it reached its end) and what is kept.
struct Sink {
  Fd* fd;
  CaptureLimit limit;
  Captured kept;

  void take(const char* bytes, std::size_t n) {
    if (limit.keep == Keep::First) {
      std::size_t room = limit.bytes - std::min(limit.bytes, kept.data.size());
      kept.data.append(bytes, std::min(room, n));
      if (n > room) kept.truncated = true;
      return;
    }
    kept.data.append(bytes, n);
    // Trimming the front on every read would copy the whole tail each time: let it grow to twice
    // the limit first.
    const std::size_t size = kept.data.size();
    if (size > limit.bytes && size - limit.bytes > limit.bytes) trim();
  }
  void trim() {
    if (limit.keep == Keep::Last && kept.data.size() > limit.bytes) {
      kept.data.erase(0, kept.data.size() - limit.bytes);
      kept.truncated = true;
    }
  }
  // Reads what is there now; closes the descriptor at its end.
  Result<void> drain() {
    char buf[65536];
    while (fd->valid()) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};
        return fail_os("read the output of a child process");
      }
      if (n == 0) {
        fd->reset();
        return {};
      }
      take(buf, static_cast<std::size_t>(n));
    }
    return {};
  }
};

// Waits until one of the open sinks has data (or is at its end), or the child behind `exit_fd`
// (-1: none to watch) ends, at most `timeout` (-1: no limit).
Result<void> wait_readable(Sink* sinks, int count, int exit_fd, int timeout) {
  pollfd fds[3];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (sinks[i].fd->valid()) fds[n++] = pollfd{sinks[i].fd->get(), POLLIN, 0};
  }
  if (exit_fd >= 0) fds[n++] = pollfd{exit_fd, POLLIN, 0};
  if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
    return fail_os("wait for the output of a child process");
  }
  return {};
}

}  // namespace

Result<CaptureOutcome> capture(Child& child, std::optional<std::chrono::milliseconds> limit,
                               CaptureLimit out, CaptureLimit err, std::chrono::milliseconds poll,
                               const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // A limit beyond what the clock can count is no limit.
  const bool bounded = limit && *limit < std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::time_point::max() - start);
  const Clock::time_point deadline = bounded ? start + *limit : Clock::time_point::max();
  // Milliseconds until the deadline, at most `cap` (-1: no cap and no deadline).
  auto remaining = [&](long long cap) -> int {
    if (!bounded) return static_cast<int>(cap);
    long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    left = std::clamp(left, 0LL, static_cast<long long>(INT_MAX));
    return static_cast<int>(cap < 0 ? left : std::min(cap, left));
  };

  Sink sinks[2] = {{&child.stdout_pipe(), out, {}}, {&child.stderr_pipe(), err, {}}};
  for (auto& s : sinks) {
    if (s.fd->valid()) TRY(set_nonblocking(s.fd->get(), true));
  }
  auto open_sinks = [&] { return sinks[0].fd->valid() || sinks[1].fd->valid(); };
  auto drain_all = [&]() -> Result<void> {
    for (auto& s : sinks) TRY(s.drain());
    return {};
  };

  CaptureOutcome outcome;
  for (;;) {
    TRY(wait_readable(sinks, 2, child.exit_fd(), remaining(poll.count())));
    TRY(drain_all());
    outcome.status = TRY(child.try_wait());
    if (outcome.status) break;
    outcome.stopped = stop && stop();
    if (outcome.stopped || (bounded && Clock::now() >= deadline)) {
      child.kill_and_reap();
      // Whatever it wrote before it was killed is still in the pipes.
      TRY(drain_all());
      break;
    }
  }
  if (outcome.status) {
    while (open_sinks()) {
      int timeout = remaining(-1);
      if (bounded && timeout == 0) break;
      TRY(wait_readable(sinks, 2, -1, timeout));
      TRY(drain_all());
    }
  }
  for (auto& s : sinks) s.trim();
  outcome.complete = !open_sinks();
  outcome.out = std::move(sinks[0].kept);
  outcome.err = std::move(sinks[1].kept);
  return outcome;
}

}  // namespace kestrune::process
