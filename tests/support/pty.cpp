#include "support/pty.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {

namespace {

// In the child, between fork and exec: only async-signal-safe calls. False when it failed.
bool become(const OtherUser& user) {
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

// The terminal `slave` as standard input, output and error of a session of its own that has no
// controlling terminal.
bool take_terminal_without_control(int slave) {
  if (setsid() < 0) return false;
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(slave, fd) < 0) return false;
  if (slave > 2) close(slave);
  return true;
}

}  // namespace

std::optional<OtherUser> nobody(std::string& why_not) {
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr) {
    why_not = "this system has no user nobody";
    return std::nullopt;
  }
  const OtherUser user{entry->pw_uid, entry->pw_gid};
  if (geteuid() != 0) {
    why_not = "only root can start a program as user nobody";
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) _exit(become(user) ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    why_not = "this process cannot change its user to nobody here";
    return std::nullopt;
  }
  return user;
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                       unsigned short columns, unsigned short rows, const PtyStart& start) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  // Cooked mode with echo, as a login terminal starts.
  termios t{};
  t.c_iflag = ICRNL | IXON | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  t.c_cc[VINTR] = 3;
  t.c_cc[VEOF] = 4;
  t.c_cc[VMIN] = 1;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  // Run as another user: opened now, while the path can still be followed, and run by its
  // descriptor once the user changed (a directory only the test's user can enter, or a place
  // whose mount lets no program run, lies on that path).
  int program = -1;
  if (start.user) {
    program = open(args[0], O_PATH | O_CLOEXEC);
    if (program < 0) return;
  }
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, &t, &ws) != 0 ||
      (start.user && fchmod(slave, 0600) != 0)) {
    if (program >= 0) close(program);
    return;
  }
  // What the terminal holds before the program can change it.
  (void)tcgetattr(master_, &initial_);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master_);
    if (start.controlling ? login_tty(slave) != 0 : !take_terminal_without_control(slave))
      _exit(127);
    if (start.user && !become(*start.user)) _exit(127);
    (void)default_stop_signals();
    // A test may end the program by any signal that ends a program from a terminal; SIGQUIT
    // leaves no core file behind.
    signal(SIGHUP, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    if (program >= 0) {
      execveat(program, "", args.data(), env.data(), AT_EMPTY_PATH);
    } else {
      execve(args[0], args.data(), env.data());
    }
    _exit(127);
  }
  if (program >= 0) close(program);
  close(slave);
  pid_ = pid;
  (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtyProcess::write(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyProcess::read_available(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
  if (n <= 0 && timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool PtyProcess::read_until(std::string_view marker, std::chrono::milliseconds wait, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (output_.size() >= from && output_.find(marker, from) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_available(static_cast<int>(std::min<long>(left.count(), 100)));
  }
}

void PtyProcess::resize(unsigned short columns, unsigned short rows) {
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  ioctl(master_, TIOCSWINSZ, &ws);
}

std::optional<termios> PtyProcess::attributes() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return std::nullopt;
  return t;
}

int PtyProcess::wait(std::chrono::milliseconds bound) { return reap(bound, true); }

int PtyProcess::wait_unread(std::chrono::milliseconds bound) { return reap(bound, false); }

int PtyProcess::reap(std::chrono::milliseconds bound, bool read) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (read) {
      read_available(20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      if (read) read_available(50);
      raw_status_ = st;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
  }
}

int PtyProcess::slave() {
  if (slave_ < 0) {
    const char* name = ptsname(master_);
    if (name != nullptr) slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  return slave_;
}

char PtyProcess::state() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(in, line);
  // "pid (name) S ...": the name may hold anything, the state follows its last parenthesis.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return 0;
  return line[name_end + 2];
}

bool PtyProcess::wait_asleep_with_keys_left(size_t left, std::chrono::milliseconds bound) {
  const int fd = slave();
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool taken = false;
  for (;;) {
    int queued = -1;
    if (!taken && ioctl(fd, FIONREAD, &queued) == 0 && queued == static_cast<int>(left))
      taken = true;
    // With keys still queued, only a write that the terminal does not take puts it to sleep.
    if (taken && state() == 'S') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PtyProcess::wait_asleep_with_keys_unread(std::chrono::milliseconds bound) {
  const int fd = slave();
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Keys unread when it was seen asleep, and since when no key was taken. A terminal moves bytes
  // on a moment after they were written, so a write may sleep briefly before the terminal is
  // full: only a sleep after which no key was taken for a while counts. (A program that looks up
  // from its write now and then may be seen awake in between.)
  int seen = -1;
  auto since = deadline;
  for (;;) {
    int queued = -1;
    if (ioctl(fd, FIONREAD, &queued) != 0) queued = -1;
    const bool asleep = queued > 0 && state() == 'S';
    const auto now = std::chrono::steady_clock::now();
    if (queued != seen) {
      seen = asleep ? queued : -1;
      since = now;
    } else if (asleep && now - since >= std::chrono::milliseconds(200)) {
      return true;
    }
    if (now > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PtyProcess::wait_stopped(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (state() != 'T') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PtyProcess::read_held() {
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    output_.append(buf, static_cast<size_t>(n));
  }
}

int PtyProcess::end_signal() const {
  return status_ >= 0 && WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0;
}

bool fill_terminal_output(int fd, Fill fill) {
  if (fd < 0) return false;
  // Blocks far longer than a small buffer, so that what is left of one after the room runs out
  // never fits one; then, for everything, single bytes.
  const std::string block(65536, '.');
  std::vector<size_t> sizes{block.size()};
  if (fill == Fill::Everything) sizes.push_back(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    bool took = false;
    for (size_t size : sizes) {
      while (::write(fd, block.data(), size) > 0) took = true;
      if (errno != EAGAIN) return false;
    }
    if (!took) return true;
    // The terminal moves its bytes on a moment later, which may make room again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool cooked(const termios& t) { return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0; }

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

}  // namespace kestrune::testing
