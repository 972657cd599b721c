#pragma once
// Test harness shared by the end-to-end tests: a private HOME with its own XDG directories, and
// running the built kestrune binary (or any program) with that environment.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.hpp"
#include "config/paths.hpp"

namespace kestrune::testing {

// TMPDIR as the file system resolves it (through links, "..", a doubled or trailing slash), or
// /tmp without one: a path that a program makes from its working directory (getcwd) or reads
// from /proc is canonical, and a test that built the path it expects from TMPDIR as spelled would
// differ from it by the spelling alone. Read afresh at each call, since a test may set TMPDIR for
// a while. One that cannot be resolved (it does not exist) is returned as spelled, so that what
// then fails names it as given.
std::string tmpdir_or_tmp();

// Names the directory of a test run under /tmp: a short one of its own that scripts/test makes,
// hands to the tests and removes once the run has ended, however it ended. It is their TMPDIR too
// only when the run was given no TMPDIR; else their TMPDIR is a directory of the run under the
// caller's, which may let programs run where /tmp does not (a /tmp mounted noexec).
inline constexpr const char* kRunDirVariable = "KESTRUNE_TEST_RUN_DIR";
// Where what must lie in /tmp goes: the run's directory when the test program was given one, /tmp
// itself when not (a test program or ctest started by hand).
const std::string& run_tmp_dir();
// "KESTRUNE_TEST_RUN_DIR=<run_tmp_dir()>", for the environment of a test program that a test
// runs, so that its directories lie in the run's directory too.
std::string run_tmp_dir_variable();

// A temporary directory removed (recursively) when the object goes away.
class TempDir {
 public:
  // Owner: under TMPDIR (or /tmp), mode 0700. Everyone: under run_tmp_dir(), mode 0777, for what
  // a process of another user must read or create; TMPDIR may lie where only we can enter.
  // Sockets: under run_tmp_dir() whatever TMPDIR is, mode 0700, with a short name, for a test's
  // Unix sockets: a socket's whole path must fit in 107 bytes (D-Bus takes 99), and a long TMPDIR
  // would leave too few of them; a test's other files stay under TMPDIR. Nothing in an Everyone
  // or Sockets directory may be a program to run: /tmp may be mounted noexec.
  // In the child of a death test, which dies without removing anything, an Owner or Sockets
  // directory lies in the test process's private directory of that kind instead, which that
  // process removes at its exit.
  enum class Access { Owner, Everyone, Sockets };
  explicit TempDir(Access access = Access::Owner);
  // A directory of its own in `parent`, mode 0700, for a test that needs one outside TMPDIR and
  // the run's directory; the run's removal does not reach it, so a test killed midway leaves it.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A private user home: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
// TMPDIR and USER all point inside one temporary directory, XDG_RUNTIME_DIR is a directory of
// its own for sockets (TempDir::Access::Sockets), PATH is the ordinary search path
// (kStandardPath), and nothing else of the caller's environment leaks in.
class TempHome {
 public:
  TempHome();
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_ / "home"; }
  std::string config_dir() const { return dir_ / "home/.config/kestrune"; }
  std::string config_file() const { return config_dir() + "/config.toml"; }
  std::string data_dir() const { return dir_ / "home/.local/share/kestrune"; }
  std::string cache_dir() const { return dir_ / "home/.cache/kestrune"; }
  std::string state_dir() const { return dir_ / "home/.local/state/kestrune"; }
  std::string runtime_dir() const { return run_ / "kestrune"; }
  std::string xdg_runtime_dir() const { return run_.path(); }
  // The home's locations as the program computes them from `env`.
  paths::AppPaths app_paths() const {
    return {config_file(), data_dir(), cache_dir(), state_dir(), runtime_dir()};
  }

  // The environment, editable by the test (for example to put fake tools first on PATH).
  std::map<std::string, std::string> env;
  // Puts `dir` in front of PATH.
  void prepend_path(const std::string& dir);
  // Makes PATH a directory of its own holding only `programs`, as found on the ordinary search
  // path (a missing one is left out): every other tool of the machine is absent for the program.
  void only_tools(const std::vector<std::string>& programs);
  std::vector<std::string> envp() const;

 private:
  TempDir dir_;
  TempDir run_{TempDir::Access::Sockets};
};

// The per-user paths of one test, all below `root`: the configuration file at `config` (relative
// to `root`) and the data, cache, state and runtime directories beside it. Creates nothing.
inline paths::AppPaths private_paths(const std::string& root, const std::string& config) {
  return {root + "/" + config, root + "/data", root + "/cache", root + "/state", root + "/run"};
}

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// What a launcher may hand down to the program beyond its environment.
struct Inheritance {
  std::vector<int> ignored_signals;        // start ignored
  std::optional<rlim_t> descriptor_limit;  // the soft limit on open descriptors
};

struct RunOptions {
  std::optional<std::string> stdin_data;  // nothing: standard input is /dev/null
  std::optional<std::string> cwd;
  int timeout_seconds = 120;  // a bound so that a hang cannot stall the suite
  Inheritance inherited;
  // Descriptors of the test process the program inherits (close-on-exec cleared), as a caller
  // that hands one down on purpose leaves it.
  std::vector<int> kept_descriptors;
  // Every other descriptor above standard error closed at the exec, as a shell that has only
  // 0-2 open starts a program, whatever the test process holds without close-on-exec.
  bool only_standard_streams = false;
  // memfd_create(2) fails with this errno in the program and in all it starts, as under a
  // seccomp filter of a sandbox that does not allow memory files. Only where
  // can_refuse_memfd_create(); elsewhere the program does not start (exit status 127).
  std::optional<int> memfd_create_error;
  // Called with the program's pid right after it is forked, before it can have been reaped: a
  // caller that signals it later opens a pidfd for it here.
  std::function<void(pid_t)> started;
};

// Whether RunOptions::memfd_create_error can take effect here: the tests know the seccomp
// architecture of this machine and the kernel takes their filter. Probed once, in a child.
bool can_refuse_memfd_create();

// Runs `argv` (argv[0] is the program path) with `envp` and collects its output.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                      const RunOptions& opts = {});
// Runs the built kestrune with the given arguments in `home`.
RunResult run_kestrune(const TempHome& home, const std::vector<std::string>& args,
                       const RunOptions& opts = {});

// The ordinary search path, never the caller's own.
inline constexpr const char* kStandardPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
// The full path of `program` on kStandardPath, or nothing.
std::optional<std::string> find_program(const std::string& program);

// Puts this test process in an environment of its own before any test runs: the variables of
// the caller's desktop session (D-Bus, PipeWire, PulseAudio, ALSA, display, XDG directories,
// colour, terminal, our own KESTRUNE_ and stand-in switches, library paths) are dropped, but for
// the run's directory, which is handed on; HOME points into a private directory under TMPDIR and
// XDG_RUNTIME_DIR is a private directory for sockets under run_tmp_dir(), both removed at exit;
// PATH is kStandardPath;
// Python writes no bytecode into the checkout; the umask is 022; SIGINT, SIGQUIT and SIGTERM have
// their default dispositions (see default_stop_signals). Called by the tests' main, after gtest has
// read its flags: the test program run again for one death test ("threadsafe" style) keeps the
// environment it inherits, private directories included, which are its parent's.
void make_process_environment_hermetic();
// True in the child process of a death test: forked ("fast" style), or the test program run
// again for it ("threadsafe" style, where the whole test body runs again).
bool in_death_test_child();

// SIGINT, SIGQUIT and SIGTERM back to their default dispositions, for a launcher to call between
// fork and exec (async-signal-safe): the program keeps a signal it finds ignored, and a test that
// sends one must not depend on how the test runner was started (a script's background job has
// SIGINT and SIGQUIT ignored). As a Child pre-exec hook:
// `cmd.hooks.push_back(default_stop_signals)`.
process::HookOutcome default_stop_signals();
// Applies `inherited` to this process, for a launcher to call between fork and exec
// (async-signal-safe).
process::HookOutcome inherit(const Inheritance& inherited);

// Paths of the build.
std::string kestrune_binary();
std::string source_dir();
std::string build_dir();
std::string fakes_dir();        // tests/fakes in the source tree
std::string fakes_build_dir();  // build/tests/fakes

// `word` as one word of a POSIX shell's command line, whatever bytes it holds: in single
// quotes, each `'` of it as '\''. For every path and value a test writes into a shell's script.
std::string shell_quote(std::string_view word);
// The words as one command line of a POSIX shell, each quoted by shell_quote.
std::string shell_command(const std::vector<std::string>& words);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents, int mode = 0644);
bool exists(const std::string& path);
// Waits until `done` holds, looking every 20 ms for at most `limit`; whether it does.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The state letter of `pid` in /proc ('T' when stopped, 'Z' for a zombie); '\0' once it is gone.
char process_state(pid_t pid);
// True when `pid` has ended: it no longer exists, or it is a zombie waiting to be reaped.
bool gone_or_zombie(pid_t pid);

}  // namespace kestrune::testing
