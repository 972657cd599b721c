/*
 * Drives the checkout's session script to start, stop and dump the logs of a private PipeWire
 * session, each run bounded by a timeout, and parses the NAME=value lines that `start` prints.
 * PipeWireSession swaps the caller's PATH for kStandardPath, keeps the parsed variables, and stops
 * the session from its destructor or when the start fails. SinkWatch forks `pw-dump --monitor`
 * into a log file in its own temporary directory and waits until that log names kTestSink. Its
 * stop() ends the watcher, parses the logged JSON arrays and maps each active link into the sink
 * to its source node's name.
 */
#include "support/pipewire_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace {

// The programs the script and the tests run.
constexpr const char* kSessionPrograms[] = {"pipewire",  "wireplumber", "pw-metadata",
                                            "pw-dump",   "pw-play",     "dbus-daemon",
                                            "dbus-send", "bash",        "python3"};

// Only the timeout is set; every other option keeps its default.
RunOptions bounded(int seconds) {
  RunOptions options;
  options.timeout_seconds = seconds;
  return options;
}

}  // namespace

std::string pipewire_session_script() { return source_dir() + "/tests/support/pipewire-session"; }

std::optional<std::string> pipewire_session_unavailable() {
  for (const char* program : kSessionPrograms) {
    // The reason names only the first missing program, in the array's order.
    if (!find_program(program))
      return std::string("no real PipeWire session: ") + program + " is not installed";
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_session_env(const std::string& out) {
  std::map<std::string, std::string> env;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // A line with an empty name such as "=x", or one with no '=', is rejected. The split is at the
    // first '=': "A=b=c" gives A = "b=c", and "A=" gives an empty value. A later line with the
    // same name overwrites an earlier one.
    if (eq == 0 || eq == std::string::npos)
      throw std::runtime_error("not a NAME=value line: " + line);
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The required names are checked only after every line has been read.
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (env.find(name) == env.end()) throw std::runtime_error(std::string("no ") + name);
  }
  return env;
}

PipeWireSession::PipeWireSession(std::string dir, const std::vector<std::string>& envp)
    : dir_(std::move(dir)) {
  // The real programs, whatever stand-ins the caller's PATH puts first.
  for (const auto& entry : envp) {
    // Every PATH entry is dropped, duplicates included, so exactly one PATH reaches the script.
    if (!entry.starts_with("PATH=")) envp_.push_back(entry);
  }
  envp_.push_back(std::string("PATH=") + kStandardPath);
  const RunResult r =
      run_program({"/bin/bash", pipewire_session_script(), "start", dir_}, envp_, bounded(60));
  try {
    if (r.status != 0) throw std::runtime_error("status " + std::to_string(r.status));
    env_ = parse_session_env(r.out);
  } catch (const std::runtime_error& e) {
    // A start that failed has ended what it started; one that ran out of time has not.
    stop();
    // The message carries both of the script's output streams after the reason.
    throw std::runtime_error(std::string("PipeWire session did not start (") + e.what() +
                             "): " + r.out + r.err);
  }
}

PipeWireSession::~PipeWireSession() { stop(); }

void PipeWireSession::stop() {
  (void)run_program({"/bin/bash", pipewire_session_script(), "stop", dir_}, envp_, bounded(30));
}

std::string PipeWireSession::logs() const {
  const RunResult r =
      run_program({"/bin/bash", pipewire_session_script(), "logs", dir_}, envp_, bounded(30));
  return r.out + r.err;
}

// dir_ is declared before log_, so the directory exists by the time log_ is built from its path.
SinkWatch::SinkWatch(const std::vector<std::string>& envp) : log_(dir_ / "graph.json") {
  // O_CLOEXEC keeps this descriptor out of other children. The dup2 onto standard output in the
  // child gives the watcher a copy without that flag.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("open " + log_);
  // execve does not search PATH, so when the bare name is used the exec fails and the child exits
  // with 127.
  const std::string program = find_program("pw-dump").value_or("pw-dump");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--monitor"),
                            nullptr};
    std::vector<char*> env;
    for (const auto& e : envp) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  ::close(out);
  // `out` is closed before this check, so it is released whether or not the fork worked.
  if (pid_ < 0) throw std::runtime_error("fork failed");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The whole file is read again every 20 ms, until it contains the sink's name or 10 seconds have
  // passed.
  while (read_file(log_).find(kTestSink) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when the constructor throws, so the watcher has to be ended
      // here.
      stop();
      throw std::runtime_error("pw-dump --monitor did not show " + std::string(kTestSink));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SinkWatch::~SinkWatch() { (void)stop(); }

std::vector<std::string> SinkWatch::stop() {
  if (pid_ > 0) {
    // The last changes may still be on their way to the watcher.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Resetting pid_ makes a later stop(), such as the destructor's, skip the kill and only parse
    // the log again.
    pid_ = -1;
  }
  // The watcher prints one JSON array of changed objects after another; the last may be cut
  // short by the stop.
  std::istringstream in(read_file(log_));
  std::map<long long, std::string> names;
  std::vector<std::pair<long long, long long>> active_links;  // output node, input node
  for (;;) {
    nlohmann::json changes;
    try {
      in >> changes;
    } catch (const nlohmann::json::exception&) {
      // A parse error, from a cut-off last array or from the end of the stream, ends the reading.
      break;
    }
    if (!changes.is_array()) break;
    for (const auto& object : changes) {
      if (!object.is_object() || !object.contains("info") || !object["info"].is_object()) continue;
      const auto& info = object["info"];
      const std::string type = object.value("type", "");
      if (type == "PipeWire:Interface:Node" && info.contains("props") &&
          info["props"].contains("node.name"))
        names[object.value("id", -1LL)] = info["props"].value("node.name", "");
      // Links are recorded only in the active state, and the same link may be recorded more than
      // once.
      if (type == "PipeWire:Interface:Link" && info.value("state", "") == "active")
        active_links.emplace_back(info.value("output-node-id", -1LL),
                                  info.value("input-node-id", -1LL));
    }
  }
  std::vector<std::string> played;
  for (const auto& [from, to] : active_links) {
    auto sink = names.find(to);
    auto source = names.find(from);
    // Names come from the whole log, so a node named after its link was logged still matches.
    // Example: links 5→3, 7→3, 5→3 with 3 named kTestSink, 5 "a" and 7 "b" yield ["a", "b"].
    if (sink == names.end() || sink->second != kTestSink || source == names.end()) continue;
    if (std::find(played.begin(), played.end(), source->second) == played.end())
      played.push_back(source->second);
  }
  return played;
}

}  // namespace kestrune::testing
