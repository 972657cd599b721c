/*
 * Sets up and drives the daemon for end-to-end tests. ServeHome puts a model file and config.toml
 * inside a TempHome and puts the fakes' bin first on PATH. Daemon starts `kestrune daemon` with
 * only that home's environment, sends its stderr to a file, then polls the control socket until it
 * answers. connect_raw, send_all and read_line make up round_trip, which the request builders feed
 * and wait_for_status repeats. The /proc scanners find the worker, leftover processes and zombies,
 * so a test can check that the daemon cleaned up after itself.
 */
#include "support/serve_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The model directory must exist before set_directives writes into it. PATH is changed last, so
// programs started with this home's environment find the fake tools ahead of real ones.
ServeHome::ServeHome(const std::string& directives, const std::string& extra_toml) {
  fs::create_directories(root() + "/model");
  set_directives(directives);
  write_config(extra_toml);
  prepend_path(fakes_dir() + "/bin");
}

void ServeHome::set_directives(const std::string& directives) const {
  write_file(model_file(), directives);
}

void ServeHome::write_config(const std::string& extra_toml, const std::string& kind) const {
  fs::create_directories(config_dir());
  std::ostringstream toml;
  // The model is written as directory root()/model plus file model.gguf, which is the same path
  // that model_file() returns. extra_toml is appended after the [model] table.
  toml << "[backend]\nkind = \"" << kind << "\"\nlibrary = \"" << fakes_build_dir()
       << "/audiocpp/libaudiocpp.so\"\n\n[model]\ndirectory = \"" << root()
       << "/model\"\nfile = \"model.gguf\"\n\n"
       << extra_toml;
  write_file(config_file(), toml.str());
}

Daemon::Daemon(const ServeHome& home, bool wait_ready, std::vector<int> ignored,
               std::optional<rlim_t> descriptor_limit)
    : home_(home) {
  // The pid and a steady-clock count make the log name different for each Daemon in one home, so
  // two daemons in one test do not share a stderr file.
  err_path_ = home.root() + "/daemon-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".err";
  process::Command cmd(kestrune_binary(), {"daemon"});
  // With env_clear set, the daemon sees only the variables in home.env and none of the test
  // runner's.
  cmd.env_clear = true;
  for (const auto& [k, v] : home.env) cmd.env[k] = v;
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Null;
  // O_TRUNC starts the log empty. The Fd stays open here only until the child has started, and
  // place_fds[2] makes it the child's standard error.
  Fd err = Fd::open(err_path_, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
  cmd.place_fds[2] = err.get();
  cmd.own_process_group = true;
  cmd.hooks.push_back(default_stop_signals);
  // The lambda holds its own Inheritance, with `ignored` moved in, so the hook does not depend on
  // this constructor's locals.
  cmd.hooks.push_back([inherited = Inheritance{std::move(ignored), descriptor_limit}] {
    return inherit(inherited);
  });
  child_ = process::Child::start(cmd).value();
  // This loop polls every 20 ms for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Once the daemon has exited, waiting longer could only reach the deadline, so the loop stops
    // at once.
    if (!child_.running() || child_.try_wait().value()) break;
    // With wait_ready, the daemon counts as up only when a status reply contains
    // "worker_ready":true. Without it, the socket file appearing is enough.
    if (wait_ready) {
      auto reply = round_trip(home.socket_path(), status_line());
      if (reply && reply->find("\"worker_ready\":true") != std::string::npos) return;
    } else if (fs::exists(home.socket_path())) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Without wait_ready, a daemon that exited early returns quietly so the test can inspect its
  // exit status. With wait_ready, the failure carries the daemon's stderr.
  if (wait_ready) throw std::runtime_error("daemon did not become ready: " + stderr_text());
}

Daemon::~Daemon() {
  // Only a child still running is killed; one already waited on is left alone.
  if (child_.running()) child_.kill_and_reap();
}

int Daemon::signal_and_wait(int sig, std::chrono::milliseconds limit) {
  child_.signal(sig);
  // Returns -1 when the daemon has not exited within `limit`.
  return wait(limit).value_or(-1);
}

std::optional<int> Daemon::wait(std::chrono::milliseconds limit) {
  auto status = child_.wait_for(limit).value();
  if (!status) return std::nullopt;
  // A signal death maps to 128 plus the signal number, as a shell reports it: SIGTERM (15) gives
  // 143.
  return status->exited() ? status->code() : 128 + status->signal();
}

std::string Daemon::stderr_text() const { return read_file(err_path_); }

std::optional<pid_t> Daemon::worker_pid() const {
  // Fields after the command name are read from after the last ')', because the name in
  // parentheses may itself hold spaces or ')'. close + 2 skips ") ", and the stream then yields
  // the state and the ppid. Only a worker whose parent is this daemon counts, so workers of other
  // daemons are ignored.
  for (pid_t pid : processes_mentioning("__request-worker")) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
    line = line.substr(0, line.find('\n'));
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == child_.pid()) return pid;
  }
  return std::nullopt;
}

Fd connect_raw(const std::string& socket_path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // A failed connect returns an empty Fd, which round_trip tests as false; the socket closes with
  // the discarded fd.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns writing to a peer that has gone into an error instead of a SIGPIPE that
    // would kill the test. Any error or zero-byte send ends the loop silently.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is recomputed on every pass, so `limit` bounds the whole read across partial
    // chunks. A poll timeout or error loops back, and the next check then returns nothing.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of stream or a read error returns nothing, even when part of a line is already buffered.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    const auto newline = buffer.find('\n');
    // Only the text before the first newline is returned, and bytes after it are dropped, so one
    // connection yields one reply.
    if (newline != std::string::npos) return buffer.substr(0, newline);
  }
}

std::optional<std::string> round_trip(const std::string& socket_path, const std::string& line) {
  Fd fd = connect_raw(socket_path);
  if (!fd) return std::nullopt;
  send_all(fd.get(), line + "\n");
  return read_line(fd.get());
}

std::string say_line(const std::string& id, const std::string& text, bool no_play,
                     const std::optional<std::string>& output) {
  // ordered_json keeps insertion order, so the keys always come out as protocol, id, type, text,
  // speed, voice, output, no_play. A missing output is sent as null rather than left out.
  nlohmann::ordered_json j = {{"protocol", 1}, {"id", id},     {"type", "say"},
                              {"text", text},  {"speed", 1.0}, {"voice", 0}};
  j["output"] = output ? nlohmann::ordered_json(*output) : nlohmann::ordered_json(nullptr);
  j["no_play"] = no_play;
  return j.dump();
}

std::string status_line(const std::string& id) {
  // The id is pasted in without JSON escaping, so it must contain no quote or backslash.
  return R"({"protocol":1,"id":")" + id + R"(","type":"status"})";
}

std::string cancel_line(const std::string& id, const std::optional<std::string>& target) {
  nlohmann::ordered_json j = {{"protocol", 1}, {"id", id}, {"type", "cancel"}};
  j["request_id"] = target ? nlohmann::ordered_json(*target) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

bool wait_for_status(const std::string& socket_path,
                     const std::function<bool(const std::string&)>& predicate,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A failed connection counts as "not yet", so this also waits out a socket that does not exist
  // yet. Each try is 20 ms apart.
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = round_trip(socket_path, status_line());
    if (reply && predicate(*reply)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for ".", ".." and other non-numeric entries, and these are skipped. The test's
    // own pid is skipped too.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // A zombie's cmdline reads empty, so the empty check keeps zombies out of the result.
    if (!cmdline.empty() && cmdline.find(needle) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool wait_no_process_mentioning(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The check runs before the deadline test, so even a zero limit looks once.
    if (processes_mentioning(needle).empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return zombies;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
    line = line.substr(0, line.find('\n'));
    const auto close = line.rfind(')');
    // An entry must have at least one byte after ") " to hold a state. Entries that vanished
    // between readdir and the read give an empty line and are skipped here.
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // State 'Z' marks a zombie, and its ppid must be `parent`.
    if (state == 'Z' && ppid == parent) zombies.push_back(pid);
  }
  ::closedir(proc);
  return zombies;
}

std::vector<std::string> staged_files(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overloads make a missing `dir` give an empty list instead of throwing. The
  // first iteration error ends the walk.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".kestrune-") && name.ends_with(".wav")) found.push_back(it->path());
  }
  return found;
}

}  // namespace kestrune::testing
