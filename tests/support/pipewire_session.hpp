#pragma once
// A real, private PipeWire session for the tests where the real tools matter: a D-Bus session
// bus, PipeWire, WirePlumber and the null sink kTestSink (the default output), started by the
// checkout's own tests/support/pipewire-session script, and always stopped again.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {

inline constexpr const char* kTestSink = "kestrune_test_sink";

// The session script, tests/support/pipewire-session of the checkout.
std::string pipewire_session_script();
// Why a real session cannot run here (a program it needs is not installed), or nothing. Its
// directory is the caller's to choose short enough: a TempDir::Access::Sockets directory, or one
// in it; the script refuses a longer one.
std::optional<std::string> pipewire_session_unavailable();
// The NAME=value lines the script's `start` prints, as a map; throws when a line is not of that
// form or when XDG_RUNTIME_DIR or DBUS_SESSION_BUS_ADDRESS is missing.
std::map<std::string, std::string> parse_session_env(const std::string& out);

class PipeWireSession {
 public:
  // Starts a session whose runtime directory is `dir` (created, mode 0700, when absent, and then
  // removed again by the stop), the script running with `envp` and the ordinary search path.
  // Throws with the script's words and the session's logs when the session does not come up (the
  // script has then ended whatever part of it did).
  PipeWireSession(std::string dir, const std::vector<std::string>& envp);
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  // The variables a client of the session needs: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS.
  const std::map<std::string, std::string>& env() const { return env_; }
  // The session's logs, to explain a failure.
  std::string logs() const;

 private:
  void stop();
  std::string dir_;
  std::vector<std::string> envp_;
  std::map<std::string, std::string> env_;
};

// Watches a session's graph with `pw-dump --monitor` from construction to stop(): which nodes
// were linked into kTestSink with the link becoming active, that is, played into the sink.
class SinkWatch {
 public:
  // `envp` reaches the session. Returns once the watcher has seen the sink (throws after 10 s).
  explicit SinkWatch(const std::vector<std::string>& envp);
  ~SinkWatch();
  SinkWatch(const SinkWatch&) = delete;
  SinkWatch& operator=(const SinkWatch&) = delete;

  // Ends the watch; the node names (node.name) of what played into the sink, in order, once each.
  std::vector<std::string> stop();

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace kestrune::testing
