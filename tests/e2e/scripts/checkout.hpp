#pragma once
// A copy of the checkout's scripts beside a tiny stand-in for kestrune's project, for the tests
// that run the set-up scripts as a developer does, and what they look at: the processes of a run,
// the lock on build/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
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

// The processes whose environment holds the variable `mark` ("NAME=VALUE"), a test's own.
inline std::vector<pid_t> processes_marked(const std::string& mark) {
  std::vector<pid_t> found;
  const std::string wanted = std::string(1, '\0') + mark + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = '\0' + read_file(entry.path() / "environ");
    if (environ.find(wanted) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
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
  // Starts a script through a shell that writes its pid first and then becomes the script, with
  // its output going to files: a process it leaves behind then holds no pipe of the test's.
  std::future<RunResult> start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> shell{
        "/bin/bash", "-c",      "echo $$ >\"$0\"; exec \"${@:3}\" >\"$1\" 2>\"$2\"",
        pid_file_,   out_file_, err_file_};
    shell.insert(shell.end(), argv.begin(), argv.end());
    std::filesystem::remove(pid_file_);
    return std::async(std::launch::async, [this, shell, extra] {
      RunResult r = run_program(shell, envp(extra));
      r.out = read_file(out_file_);
      r.err = read_file(err_file_);
      return r;
    });
  }
  // The started script's pid, once its shell has written it.
  pid_t started_pid() const {
    std::string pid;
    eventually([&] { return (pid = read_file(pid_file_)).ends_with("\n"); });
    return pid.empty() ? -1 : std::stoi(pid);
  }
  std::string started_err() const { return read_file(err_file_); }
  // The started script's result once it has ended. Its output does not reach the test through
  // pipes, so the run's own time limit does not hold: one that has not ended within this bound
  // is killed, with its process group, so that no test hangs.
  RunResult finish(std::future<RunResult> result) const {
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      ::kill(-started_pid(), SIGKILL);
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
  std::string pid_file_ = bin_ / "script.pid";
  std::string out_file_ = bin_ / "script.out";
  std::string err_file_ = bin_ / "script.err";
};

}  // namespace kestrune::testing
