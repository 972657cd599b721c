#include "support/harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;

namespace {

// The private directories behind HOME (under TMPDIR) and XDG_RUNTIME_DIR (under /tmp, for
// sockets), and the process that made them: a forked child that exits normally must not remove
// them. The test program run again for a death test finds them in the variables below.
std::string private_environment_dir;
std::string private_socket_dir;
pid_t private_environment_owner = 0;
constexpr const char* kPrivateDirVariable = "KESTRUNE_TEST_PRIVATE_DIR";
constexpr const char* kPrivateSocketDirVariable = "KESTRUNE_TEST_PRIVATE_SOCKET_DIR";

// A new directory `base`/`prefix`XXXXXX, mode 0700.
std::string make_private_dir(const std::string& base, const std::string& prefix) {
  std::string tmpl = base + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  return tmpl;
}

// Whether this process was given a run directory: it hands it on then.
bool run_dir_given() {
  const char* given = std::getenv(kRunDirVariable);
  return given && *given;
}

}  // namespace

std::string tmpdir_or_tmp() {
  const char* base = std::getenv("TMPDIR");
  if (!base || !*base) return "/tmp";
  std::error_code ec;
  fs::path resolved = fs::canonical(base, ec);
  return ec ? base : resolved.string();
}

const std::string& run_tmp_dir() {
  static const std::string dir = run_dir_given() ? std::getenv(kRunDirVariable) : "/tmp";
  return dir;
}

std::string run_tmp_dir_variable() { return std::string(kRunDirVariable) + "=" + run_tmp_dir(); }

bool in_death_test_child() {
  return !GTEST_FLAG_GET(internal_run_death_test).empty() ||
         ::testing::internal::InDeathTestChild();
}

TempDir::TempDir(Access access) {
  std::string base = access == Access::Owner ? tmpdir_or_tmp() : run_tmp_dir();
  // A death test's child dies without removing what it made: its directories go where the test
  // process removes them.
  if (in_death_test_child()) {
    if (access == Access::Owner && !private_environment_dir.empty()) base = private_environment_dir;
    if (access == Access::Sockets && !private_socket_dir.empty()) base = private_socket_dir;
  }
  path_ = make_private_dir(base, "kestrune-test-");
  if (access == Access::Everyone && ::chmod(path_.c_str(), 0777) != 0)
    throw std::runtime_error("chmod " + path_ + " failed");
}

TempDir::TempDir(const std::string& parent) : path_(make_private_dir(parent, "kestrune-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "tmp");
  env = {
      {"HOME", home()},
      {"XDG_CONFIG_HOME", dir_ / "home/.config"},
      {"XDG_DATA_HOME", dir_ / "home/.local/share"},
      {"XDG_CACHE_HOME", dir_ / "home/.cache"},
      {"XDG_STATE_HOME", dir_ / "home/.local/state"},
      {"XDG_RUNTIME_DIR", xdg_runtime_dir()},
      {"TMPDIR", dir_ / "tmp"},
      {"USER", "kestrune-test"},
      {"PATH", kStandardPath},
      {"LANG", "C.UTF-8"},
      // Python stand-ins run from the checkout, which the tests never write into.
      {"PYTHONDONTWRITEBYTECODE", "1"},
  };
}

void TempHome::prepend_path(const std::string& dir) { env["PATH"] = dir + ":" + env["PATH"]; }

void TempHome::only_tools(const std::vector<std::string>& programs) {
  const std::string bin = dir_ / "tools";
  fs::remove_all(bin);
  fs::create_directories(bin);
  for (const auto& program : programs) {
    if (auto found = find_program(program)) fs::create_symlink(*found, bin + "/" + program);
  }
  env["PATH"] = bin;
}

std::optional<std::string> find_program(const std::string& program) {
  std::string_view rest = kStandardPath;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

namespace {

void remove_private_environment() {
  if (::getpid() != private_environment_owner) return;
  std::error_code ec;
  fs::remove_all(private_environment_dir, ec);
  fs::remove_all(private_socket_dir, ec);
}

bool dropped_from_tests(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "PIPEWIRE_", "PULSE_", "ALSA_",     "JACK_", "XDG_",   "DBUS_", "WAYLAND_",
      "KESTRUNE_", "FAKE_",  "AUDIOCPP_", "LC_",   "PYTHON", "GIO_",  "GTK_"};
  static constexpr std::string_view kNames[] = {
      "DISPLAY",       "NO_COLOR",        "CLICOLOR",        "CLICOLOR_FORCE", "TERM",
      "COLORTERM",     "LANGUAGE",        "LD_LIBRARY_PATH", "LD_PRELOAD",     "SPEECHD_ADDRESS",
      "SSH_AUTH_SOCK", "SESSION_MANAGER", "DESKTOP_SESSION", "CDPATH"};
  for (auto prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (auto exact : kNames) {
    if (name == exact) return true;
  }
  return false;
}

// The architecture a seccomp filter sees for this program's own system calls; nothing on a
// machine the tests know none for, where no filter is installed.
#if defined(__x86_64__)
constexpr std::optional<std::uint32_t> kOwnArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::optional<std::uint32_t> kOwnArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::optional<std::uint32_t> kOwnArchitecture;
#endif

// Installs a seccomp filter under which memfd_create fails with `err` and every other call goes
// through; it stays on this process and on everything it executes or starts. Async-signal-safe.
process::HookOutcome refuse_memfd_create(int err) {
  if (!kOwnArchitecture) return {ENOSYS, nullptr};
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *kOwnArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without it an unprivileged process may not install a filter; as root it changes nothing
  // the program does.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {errno, nullptr};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return {errno, nullptr};
  return {};
}

// In a child of its own, which only makes system calls (the test program may have threads):
// whether memfd_create fails as asked once refuse_memfd_create has run.
bool probe_memfd_refusal() {
  if (!kOwnArchitecture) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!refuse_memfd_create(EPERM).ok()) ::_exit(1);
    const int fd = ::memfd_create("kestrune-test-probe", MFD_CLOEXEC);
    ::_exit(fd < 0 && errno == EPERM ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What run_program's child does with its descriptors and its system calls just before the exec,
// beyond what the program inherits (async-signal-safe).
process::HookOutcome prepare_exec(const RunOptions& opts) {
  if (opts.only_standard_streams && ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    return {errno, nullptr};
  for (int fd : opts.kept_descriptors) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return {errno, nullptr};
  }
  // Last: the steps above must not meet the filter.
  if (opts.memfd_create_error) return refuse_memfd_create(*opts.memfd_create_error);
  return {};
}

}  // namespace

bool can_refuse_memfd_create() {
  static const bool can = probe_memfd_refusal();
  return can;
}

process::HookOutcome default_stop_signals() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
    if (::signal(sig, SIG_DFL) == SIG_ERR) return {errno, nullptr};
  }
  return {};
}

process::HookOutcome inherit(const Inheritance& inherited) {
  for (int sig : inherited.ignored_signals) {
    if (::signal(sig, SIG_IGN) == SIG_ERR) return {errno, nullptr};
  }
  if (inherited.descriptor_limit) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, nullptr};
    limit.rlim_cur = *inherited.descriptor_limit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, nullptr};
  }
  return {};
}

void make_process_environment_hermetic() {
  if (in_death_test_child()) {
    const char* inherited = std::getenv(kPrivateDirVariable);
    private_environment_dir = inherited ? inherited : "";
    const char* inherited_sockets = std::getenv(kPrivateSocketDirVariable);
    private_socket_dir = inherited_sockets ? inherited_sockets : "";
    return;
  }
  // Taken before the variables of ours are dropped; the run's directory is handed on.
  const bool hand_on_run_dir = run_dir_given();
  const std::string& run_dir = run_tmp_dir();
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (dropped_from_tests(name)) names.emplace_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());

  private_environment_dir = make_private_dir(tmpdir_or_tmp(), "kestrune-test-env-");
  private_socket_dir = make_private_dir(run_dir, "kestrune-test-run-");
  private_environment_owner = ::getpid();
  std::atexit(remove_private_environment);
  fs::create_directories(private_environment_dir + "/home");
  ::setenv("HOME", (private_environment_dir + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", private_socket_dir.c_str(), 1);
  ::setenv(kPrivateDirVariable, private_environment_dir.c_str(), 1);
  ::setenv(kPrivateSocketDirVariable, private_socket_dir.c_str(), 1);
  // A test program that a test runs with this environment (a death test's, run again) puts its
  // directories there too.
  if (hand_on_run_dir) ::setenv(kRunDirVariable, run_dir.c_str(), 1);
  ::setenv("PATH", kStandardPath, 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  ::umask(022);
  // The tests that signal this process itself see the stop signals as a terminal delivers them.
  (void)default_stop_signals();
}

std::vector<std::string> TempHome::envp() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                      const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Built before the fork: a test may run threads of its own, and one of them may hold the
  // allocator's lock at the fork, which the child would then wait for forever.
  auto a = c_strings(argv);
  auto e = c_strings(envp);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    if (opts.stdin_data) {
      ::dup2(in[0], 0);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (opts.cwd && ::chdir(opts.cwd->c_str()) != 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    (void)default_stop_signals();
    if (!inherit(opts.inherited).ok() || !prepare_exec(opts).ok()) _exit(127);
    ::execve(a[0], a.data(), e.data());
    _exit(127);
  }
  if (opts.started) opts.started(pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::string input = opts.stdin_data.value_or("");
  size_t written = 0;
  if (!opts.stdin_data || input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool out_open = true, err_open = true;
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    int rc = ::poll(fds, n, 100);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    if (rc <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          ::close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult run_kestrune(const TempHome& home, const std::vector<std::string>& args,
                       const RunOptions& opts) {
  std::vector<std::string> argv{kestrune_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, home.envp(), opts);
}

std::string kestrune_binary() { return KESTRUNE_BINARY; }
std::string source_dir() { return KESTRUNE_SOURCE_DIR; }
std::string build_dir() { return KESTRUNE_BUILD_DIR; }
std::string fakes_dir() { return KESTRUNE_FAKES_DIR; }
std::string fakes_build_dir() { return KESTRUNE_FAKES_BUILD_DIR; }

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_command(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += shell_quote(word);
  }
  return out;
}

std::string read_file(const std::string& path) {
  // Plain read(2): a /proc file of a process that has just gone fails with ESRCH, which a
  // stream buffer would turn into an exception.
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file(const std::string& path, const std::string& contents, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << contents;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold anything; the state follows its last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos || stat.size() <= close + 2) return '\0';
  return stat[close + 2];
}

bool gone_or_zombie(pid_t pid) {
  const char state = process_state(pid);
  return state == '\0' || state == 'Z';
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kestrune::testing
