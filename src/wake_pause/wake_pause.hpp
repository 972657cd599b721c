#pragma once
// The playback pause held with the Brevask desktop service while speech plays. The open
// connection is the hold: the service keeps the pause while it stays open and may end it early by
// closing its side, which playback takes as a request to stop speaking.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/child.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"

namespace kestrune::wake_pause {

// The bounds of one acquisition. Tests shorten them; the program uses the defaults.
struct PauseLimits {
  std::chrono::milliseconds write_timeout{500};
  std::chrono::milliseconds ack_timeout{3000};
  std::size_t max_reply = 65536;
};

// Where the service listens: $XDG_RUNTIME_DIR/brevask/control.sock, or, when XDG_RUNTIME_DIR is
// unset or empty, <tmp>/velquist-<user>/brevask/control.sock (<user> from USER, "unknown" when
// unset; <tmp> from TMPDIR, /tmp when unset or empty).
std::string pause_socket_path();

// The acknowledgement line from the service's non-blocking connection, without its line feed,
// read one byte at a time so nothing after it is taken; bounded by `limits.ack_timeout` and
// `limits.max_reply`. Between bytes it sleeps until the next one comes or the service hangs up,
// at the latest until the time-out.
Result<std::string> read_acknowledgement(int fd, const PauseLimits& limits);
// Whether the reply grants the pause asked for with `id`: the integer protocol 1, that id, type
// "state" and state "paused".
bool acknowledges(const json::Value& reply, const std::string& id);
// The reply line as JSON that acknowledges the request `id`; otherwise a parse error, or "Brevask
// cannot hold playback pause; update Brevask before playing speech: <reply, keys sorted>".
Result<void> check_acknowledgement(std::string_view line, const std::string& id);

class WakePause {
 public:
  WakePause() = default;  // no hold: the service is not running

  // Asks the service at pause_socket_path() to hold a pause. An empty hold when no service is
  // there (no socket, or nobody listening); an error when a service is there but does not
  // grant the pause. Blocks for at most the connection, the write (500 ms) and 3 s.
  static Result<WakePause> acquire();
  static Result<WakePause> acquire_at(const std::string& socket_path,
                                      const PauseLimits& limits = {});

  bool held() const { return socket_.valid(); }
  // The held (non-blocking) connection; -1 when empty.
  int fd() const { return socket_.get(); }

  // Lets the child that `cmd` describes inherit the held connection (close-on-exec cleared
  // between fork and exec), so the pause lasts while the player runs. Register it after the
  // parent-death hook; only with a hold.
  void retain_in_player(process::Command& cmd) const;

 private:
  explicit WakePause(Fd socket) : socket_(std::move(socket)) {}
  Fd socket_;
};

}  // namespace kestrune::wake_pause
