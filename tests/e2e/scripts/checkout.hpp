#pragma once
// A copy of the checkout's scripts beside a tiny stand-in for kestrune's project, for the tests
// that run the set-up scripts as a developer does, and what they look at: the processes of a run,
// the lock on build/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/scripts/stand_ins.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {

// Prints its arguments; fails when it holds a descriptor of its build directory, the build
// lock, which must never reach the program the scripts start.
inline constexpr const char* kTinyMain = R"(#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  printf("tiny kestrune");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  char build[PATH_MAX];
  if (!realpath(BUILD_DIR, build)) return 2;
  int held = 0;
  DIR* fds = opendir("/proc/self/fd");
  for (struct dirent* e; fds && (e = readdir(fds));) {
    char link[300], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      if (strcmp(target, build) == 0) held = 1;
    }
  }
  if (held) {
    printf("holds its build directory\n");
    return 3;
  }
  return 0;
}
)";

inline constexpr const char* kTinyProject = R"(cmake_minimum_required(VERSION 3.25)
project(tiny C)
file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.c)
add_executable(kestrune ${sources})
target_compile_definitions(kestrune PRIVATE BUILD_DIR="${CMAKE_BINARY_DIR}")
enable_testing()
add_test(NAME tiny COMMAND kestrune from-ctest)
)";

// What a script says when it finds the lock on build/ taken.
inline constexpr const char* kWaiting = "waiting for another build or install of this checkout\n";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The children of `parent` named `name` (by /proc/PID/comm).
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (!(fields >> state >> ppid) || ppid != parent || state == 'Z') continue;
    if (read_file(entry.path() / "comm") == name + "\n") found.push_back(std::stoi(pid));
  }
  return found;
}

// Whether the environment of `pid` holds the variable `mark` ("NAME=VALUE"), a test's own.
inline bool is_marked(pid_t pid, const std::string& mark) {
  const std::string environ = '\0' + read_file("/proc/" + std::to_string(pid) + "/environ");
  return environ.find('\0' + mark + '\0') != std::string::npos;
}

// The processes marked with `mark`.
inline std::vector<pid_t> processes_marked(const std::string& mark) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (is_marked(std::stoi(pid), mark)) found.push_back(std::stoi(pid));
  }
  return found;
}

// The start time of `pid` (in clock ticks since boot), which tells it from a later process given
// the same pid; 0 once it is gone or a zombie.
inline unsigned long long process_start_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  fields >> state;
  // The state is the 3rd field, the start time the 22nd.
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  unsigned long long start = 0;
  fields >> start;
  return state == 'Z' ? 0 : start;
}

// A process known by a pidfd: a signal sent through it reaches that process or none, even once
// its pid has gone to another. Opened while the process cannot have been reaped (a child of
// ours), or checked again once opened, it is the test's own. A kernel without pidfds (before
// 5.3) tells it by its start time instead, looked at just before each signal.
class OwnProcess {
 public:
  explicit OwnProcess(pid_t pid)
      : pid_(pid),
        fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        start_time_(process_start_time(pid)) {}
  ~OwnProcess() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnProcess(const OwnProcess&) = delete;
  OwnProcess& operator=(const OwnProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has not ended yet (a zombie has).
  bool running() const {
    if (fd_ < 0) return start_time_ != 0 && process_start_time(pid_) == start_time_;
    pollfd ended{fd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }
  bool signal(int sig) const {
    if (fd_ < 0) return running() && ::kill(pid_, sig) == 0;
    return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
  }
  // Signals the process group it leads, only while it runs: its pid, and so the group's id,
  // cannot go to another before it has ended and been reaped. Once it has ended, the group is
  // no longer known to be the test's.
  bool signal_group(int sig) const { return running() && ::killpg(pid_, sig) == 0; }

 private:
  pid_t pid_;
  int fd_;
  unsigned long long start_time_;
};

// SIGKILL to every process marked with `mark`, each checked again through a pidfd once opened, so
// that a pid that went to another process in the meantime is never signalled.
inline void kill_marked(const std::string& mark) {
  for (const pid_t pid : processes_marked(mark)) {
    const OwnProcess process(pid);
    if (is_marked(pid, mark)) process.signal(SIGKILL);
  }
}

// The lock the scripts take on build/, held by the test while the object lives.
class HeldBuildLock {
 public:
  explicit HeldBuildLock(const std::filesystem::path& build) {
    std::filesystem::create_directories(build);
    fd_ = ::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock " + build.string());
  }
  ~HeldBuildLock() { ::close(fd_); }
  HeldBuildLock(const HeldBuildLock&) = delete;
  HeldBuildLock& operator=(const HeldBuildLock&) = delete;

 private:
  int fd_ = -1;
};

inline bool build_lock_is_free(const std::filesystem::path& build) {
  const int fd = ::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A copy of the checkout's scripts beside the tiny project, with the package tools' stand-ins
// first on PATH (every package installed).
// scripts/test's files of ctest's results in `build`.
inline std::vector<std::filesystem::path> results_files(const std::filesystem::path& build) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(build)) {
    if (entry.path().filename().string().starts_with(".test-results")) found.push_back(entry);
  }
  return found;
}

class Checkout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "scripts");
    for (const char* script : {"run", "test", "sanitize", "fuzz", "deps"}) {
      std::filesystem::copy_file(source_dir() + "/scripts/" + script, root_ / "scripts" / script);
    }
    write_file(root_ / "CMakeLists.txt", kTinyProject);
    write_file(root_ / "src/main.c", kTinyMain);
    write_file(bin_ / "dpkg-query", kFakeDpkgQuery, 0755);
    write_file(bin_ / "apt-get", kFakeAptGet, 0755);
    write_file(bin_ / "sudo", kFakeSudo, 0755);
  }

  std::vector<std::string> envp(const std::vector<std::string>& extra = {}) const {
    // A test run that this one makes lies in this run's directory.
    std::vector<std::string> env{"PATH=" + path_, "HOME=" + home_.path(), "FAKE_LOG=" + log_,
                                 "LANG=C.UTF-8", run_tmp_dir_variable()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  RunResult run(const std::vector<std::string>& argv,
                const std::vector<std::string>& extra = {}) const {
    RunOptions options;
    options.timeout_seconds = 180;
    return run_program(argv, envp(extra), options);
  }
  // Starts a script through a shell that becomes the script, with its output going to files: a
  // process it leaves behind then holds no pipe of the test's. It leads a process group of its
  // own. No process of the run leaves a core file, whatever signal a test ends it by.
  std::future<RunResult> start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> shell{
        "/bin/bash", "-c", "ulimit -c 0; exec \"${@:2}\" >\"$0\" 2>\"$1\"", out_file_, err_file_};
    shell.insert(shell.end(), argv.begin(), argv.end());
    auto opened = std::make_shared<std::promise<std::shared_ptr<const OwnProcess>>>();
    started_ = opened->get_future().share();
    return std::async(std::launch::async, [this, shell, extra, opened] {
      RunOptions options;
      options.started = [opened](pid_t pid) {
        opened->set_value(std::make_shared<const OwnProcess>(pid));
      };
      RunResult r = run_program(shell, envp(extra), options);
      r.out = read_file(out_file_);
      r.err = read_file(err_file_);
      return r;
    });
  }
  // The started script's pid, or -1 when it could not be started.
  pid_t started_pid() const {
    const OwnProcess* script = started();
    return script ? script->pid() : -1;
  }
  // Sends `sig` to the started script alone, or to its whole process group (as a terminal
  // does), only while it is still the test's own; whether it was sent.
  bool signal_started(int sig) const {
    const OwnProcess* script = started();
    return script && script->signal(sig);
  }
  bool signal_started_group(int sig) const {
    const OwnProcess* script = started();
    return script && script->signal_group(sig);
  }
  std::string started_err() const { return read_file(err_file_); }
  // The started script's result once it has ended. Its output does not reach the test through
  // pipes, so the run's own time limit does not hold: one that has not ended within this bound
  // is killed, with its process group, so that no test hangs.
  RunResult finish(std::future<RunResult> result) const {
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      signal_started_group(SIGKILL);
    return result.get();
  }

  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const auto& line : lines_of(read_file(log_))) {
      if (line.starts_with(prefix)) matching.push_back(line);
    }
    return matching;
  }

  TempDir dir_;
  std::filesystem::path root_ = std::filesystem::path(dir_.path()) / "checkout";
  TempDir bin_;
  TempDir home_;
  std::string log_ = bin_ / "calls.log";
  std::string path_ = bin_.path() + ":" + kStandardPath;
  std::string out_file_ = bin_ / "script.out";
  std::string err_file_ = bin_ / "script.err";

 private:
  // The script that start() started last, once it has been forked.
  const OwnProcess* started() const {
    if (!started_.valid() ||
        started_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return nullptr;
    try {
      return started_.get().get();
    } catch (const std::future_error&) {
      return nullptr;  // it was never forked
    }
  }

  std::shared_future<std::shared_ptr<const OwnProcess>> started_;
};

}  // namespace kestrune::testing
