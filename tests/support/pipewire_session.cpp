#include "support/pipewire_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace {

// The programs the script and the tests run.
constexpr const char* kSessionPrograms[] = {"pipewire", "wireplumber", "pw-dump", "pw-cli",
                                            "pw-play",  "dbus-daemon", "bash"};

}  // namespace

std::string pipewire_session_script() {
  return std::filesystem::path(source_dir() + "/../shared/pipewire-session")
      .lexically_normal()
      .string();
}

std::optional<std::string> pipewire_session_unavailable() {
  if (!exists(pipewire_session_script()))
    return "no real PipeWire session: " + pipewire_session_script() + " is absent";
  for (const char* program : kSessionPrograms) {
    if (!find_program(program))
      return std::string("no real PipeWire session: ") + program + " is not installed";
  }
  return std::nullopt;
}

PipeWireSession::PipeWireSession(std::string dir, const std::vector<std::string>& envp)
    : dir_(std::move(dir)) {
  // The real programs, whatever stand-ins the caller's PATH puts first.
  for (const auto& entry : envp) {
    if (!entry.starts_with("PATH=")) envp_.push_back(entry);
  }
  envp_.push_back(std::string("PATH=") + kStandardPath);
  // The script prints shell export lines; the shell that reads them hands the two values back.
  const char* start =
      "out=$(bash \"$0\" start \"$1\") || exit 1\n"
      "eval \"$out\"\n"
      "printf '%s\\n%s\\n' \"$XDG_RUNTIME_DIR\" \"$DBUS_SESSION_BUS_ADDRESS\"\n";
  RunOptions bounded;
  bounded.timeout_seconds = 60;
  const RunResult r =
      run_program({"/bin/bash", "-c", start, pipewire_session_script(), dir_}, envp_, bounded);
  std::istringstream lines(r.out);
  std::string runtime, bus;
  std::getline(lines, runtime);
  std::getline(lines, bus);
  if (r.status != 0 || runtime.empty() || bus.empty()) {
    const std::string why = "PipeWire session did not start (status " + std::to_string(r.status) +
                            "): " + r.err + logs();
    stop();
    throw std::runtime_error(why);
  }
  env_ = {{"XDG_RUNTIME_DIR", runtime}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
}

PipeWireSession::~PipeWireSession() { stop(); }

void PipeWireSession::stop() {
  RunOptions bounded;
  bounded.timeout_seconds = 30;
  (void)run_program({"/bin/bash", pipewire_session_script(), "stop", dir_}, envp_, bounded);
}

std::string PipeWireSession::logs() const {
  std::string out;
  for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log"})
    out += std::string("\n--- ") + name + "\n" + read_file(dir_ + "/" + name);
  return out;
}

SinkWatch::SinkWatch(const std::vector<std::string>& envp) : log_(dir_ / "graph.json") {
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("open " + log_);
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
  if (pid_ < 0) throw std::runtime_error("fork failed");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_file(log_).find(kTestSink) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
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
      if (type == "PipeWire:Interface:Link" && info.value("state", "") == "active")
        active_links.emplace_back(info.value("output-node-id", -1LL),
                                  info.value("input-node-id", -1LL));
    }
  }
  std::vector<std::string> played;
  for (const auto& [from, to] : active_links) {
    auto sink = names.find(to);
    auto source = names.find(from);
    if (sink == names.end() || sink->second != kTestSink || source == names.end()) continue;
    if (std::find(played.begin(), played.end(), source->second) == played.end())
      played.push_back(source->second);
  }
  return played;
}

}  // namespace kestrune::testing
