#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>

#include "support/harness.hpp"

namespace kestrune::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                       unsigned short columns, unsigned short rows) {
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
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, &t, &ws) != 0) return;
  // What the terminal holds before the program can change it.
  (void)tcgetattr(master_, &initial_);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master_);
    if (login_tty(slave) != 0) _exit(127);
    (void)default_stop_signals();
    // A test may end the program by any signal that ends a program from a terminal; SIGQUIT
    // leaves no core file behind.
    signal(SIGHUP, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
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

int PtyProcess::wait(std::chrono::milliseconds bound) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    read_available(20);
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      read_available(50);
      raw_status_ = st;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
  }
}

int PtyProcess::end_signal() const {
  return status_ >= 0 && WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0;
}

bool cooked(const termios& t) { return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0; }

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

}  // namespace kestrune::testing
