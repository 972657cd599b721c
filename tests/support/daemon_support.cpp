/*
 * Test-side helpers for processes and the environment. ScopedEnv records each variable's first
 * value and restores it when destroyed. FakeBin puts a directory of chosen fakes alone on PATH
 * through its env_ member. FakeBrevask starts a Python fake on a socket, waits for its ready line
 * and reads its log. HeldReaps installs a reap-hold callback until it is destroyed. The free
 * functions read /proc/<pid>/stat to list this process's children, spot its unreaped zombies and
 * wait for processes to go, polling against a deadline.
 */
#include "support/daemon_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace fs = std::filesystem;

HeldReaps::HeldReaps(std::chrono::steady_clock::time_point release, std::optional<pid_t> only) {
  state_->until = release;
  // The callback ignores pids other than only (when given), counts each call for a covered pid,
  // and answers true while the clock is still before the release time.
  process::set_reap_hold([state = state_, only](pid_t pid) {
    if (only && pid != *only) return false;
    ++state->tried;
    return std::chrono::steady_clock::now() < state->until.load();
  });
}

// Passing an empty function removes the hold this object installed.
HeldReaps::~HeldReaps() { process::set_reap_hold({}); }

// Each remembered variable gets back the value it had before the first change, or is removed if it
// had none.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change to a name is recorded, so a second set of the same name still restores
  // the value from before the first.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

FakeBin::FakeBin(const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    // Each fake is a symbolic link into fakes_dir()/bin, named as the program it stands for.
    fs::create_symlink(fakes_dir() + "/bin/" + p, dir_ / p);
  }
  // PATH becomes this one directory, so only the listed fakes can be found through it.
  env_.set("PATH", dir_.path());
}

FakeBrevask::FakeBrevask(const std::string& socket_path, const std::string& mode,
                         const std::vector<std::string>& extra_args, std::optional<uid_t> run_as)
    : dir_(run_as ? TempDir::Access::Everyone : TempDir::Access::Owner) {
  log_ = dir_ / "brevask.log";
  std::string script = fakes_dir() + "/brevask/brevask_fake.py";
  if (run_as) {
    // The checkout may lie where only its owner can enter: the other user runs a copy.
    const std::string copy = dir_ / "brevask_fake.py";
    fs::copy_file(script, copy);
    ::chmod(copy.c_str(), 0644);
    script = copy;
  }
  process::Command cmd("/usr/bin/python3",
                       {script, "--socket", socket_path, "--mode", mode, "--log", log_});
  cmd.args.insert(cmd.args.end(), extra_args.begin(), extra_args.end());
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.own_process_group = true;
  if (run_as) {
    cmd.cwd = dir_.path();
    const uid_t uid = *run_as;
    cmd.hooks.push_back([uid]() -> process::HookOutcome {
      // The group is changed before the user, since after setuid the process may no longer change
      // its group; a failure reports errno.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) return {errno, nullptr};
      return {};
    });
  }
  auto started = process::Child::start(cmd);
  if (!started) throw std::runtime_error("start fake Brevask: " + started.error().render());
  child_ = std::move(*started);
  std::string line;
  char c;
  while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  if (line != "ready") throw std::runtime_error("fake Brevask did not start");
}

std::vector<std::string> FakeBrevask::log_lines() const { return read_lines(log_); }

std::optional<double> FakeBrevask::event_time(const std::string& event) const {
  // A log line reads "<time> <name> ...". The time of the first line naming event is returned, and
  // lines that do not parse are passed over.
  for (const auto& line : log_lines()) {
    std::istringstream in(line);
    double when;
    std::string name;
    if (in >> when >> name && name == event) return when;
  }
  return std::nullopt;
}

bool FakeBrevask::wait_for_event(const std::string& event, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The event is checked before the deadline, so a zero bound still looks once.
  while (!event_time(event)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A file that cannot be opened yields an empty list.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Empty fields are kept: "a\t\tb" gives {"a", "", "b"}, "" gives {""}, and a trailing tab adds a
// final empty field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

namespace {

// Fields of /proc/<pid>/stat after the command name: state, ppid.
bool stat_of(pid_t pid, char& state, pid_t& ppid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may itself hold ')' or spaces, so the last ')' marks
  // where the fixed fields begin.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> ppid);
}

}  // namespace

std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes; an entry whose stat cannot be parsed is
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t ppid;
    pid_t pid = std::stoi(name);
    if (stat_of(pid, state, ppid) && ppid == self) out.push_back(pid);
  }
  return out;
}

bool our_zombie(pid_t pid) {
  char state;
  pid_t ppid;
  // A zombie of ours has exited but is still waiting for this process to reap it.
  return stat_of(pid, state, ppid) && state == 'Z' && ppid == ::getpid();
}

bool wait_our_zombie(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!our_zombie(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // waitpid returns 0 while the child runs. A pid that is not a child of ours, or was already
  // reaped, never matches, so the call runs out its time and returns false.
  while (::waitpid(pid, nullptr, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char state;
    pid_t ppid;
    // A process whose stat cannot be read counts as gone. A zombie of ours does not count as gone
    // until it is reaped.
    if (!stat_of(pid, state, ppid)) return true;
    // A zombie whose parent is not us is dead; only its reaping is someone else's business.
    if (state == 'Z' && ppid != ::getpid()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only differences between values are meaningful: they give elapsed seconds on steady_clock.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace kestrune::testing
