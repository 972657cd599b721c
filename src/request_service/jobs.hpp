#pragma once
// What the daemon's serve loop holds besides its worker: the connections whose request line is
// still arriving, the admitted requests (jobs), and the limits it enforces.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/child.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/ids.hpp"
#include "base/socket.hpp"
#include "base/temp_file.hpp"
#include "protocol/protocol.hpp"

namespace kestrune::request_service {

using Clock = std::chrono::steady_clock;

// Room for the JSON around the text of a say request.
inline constexpr std::uint64_t kRequestEnvelopeBytes = 16'384;

// The limits of the serve loop. The program always runs with the defaults; tests shorten the long
// ones instead of waiting minutes.
struct ServeLimits {
  std::size_t admission = 16;                         // readings at once, and accepts per pass
  std::chrono::milliseconds read_timeout{2000};       // to complete a request line
  std::size_t read_chunk = 8192;                      // bytes per read, per connection, per pass
  std::size_t queue_capacity = 8;                     // queued say requests (the active one aside)
  std::chrono::milliseconds active_timeout{300'000};  // since dispatch, playback included
  std::chrono::milliseconds worker_startup{300'000};  // until the worker's "ready" line
  // The longest wait between two passes while a watched child gives no descriptor for its exit,
  // and how long the listener rests after accept failed for want of descriptors or memory. With
  // nothing pending the wait has no time limit.
  std::chrono::milliseconds pass_sleep{10};
  // How long a child that died of SIGTERM or SIGINT waits for our own stop signal before its
  // death counts as a failure (a service manager signals every process of the unit at once).
  // For the worker it is counted from when its output closed or it exited, and covers the wait
  // for its status too. The loop goes on serving everyone else meanwhile. It is also the longest
  // the orderly stop waits for the reaps of the children it ends, all of them together.
  std::chrono::milliseconds stop_signal_grace{500};
};

// The line limit for client connections: max_text_bytes plus the envelope, saturating, and never
// above the protocol's own limit. 65536 gives 81920.
std::size_t client_line_limit(std::uint64_t max_text_bytes);

// A connection whose request line is still arriving.
struct Reading {
  std::string buffer;
  Clock::time_point started;
  Fd stream;
};

// One admitted request. Only say jobs outlive the pass that read them. Destroying a job releases
// it: its playback child's group is killed and reaped (in the loop, once it can be reaped without
// waiting), its staged file removed, its connection closed; no reply is written by that.
struct Job {
  protocol::Request request;
  Fd stream;
  Clock::time_point started;
  std::optional<TempFile> staged;
  std::optional<std::string> destination;
  std::optional<protocol::Response> held_reply;
  std::optional<process::Child> playback;
  // What is left to read and drop of what the client sends after its line.
  std::size_t droppable = kDroppedInputLimit;
  // Set when the playback child died of a stop signal: until then our own stop signal may still
  // come and make it an ordinary stop.
  std::optional<Clock::time_point> playback_grace;
  // Its place in the order in which the loop queued say requests (the first is 1); 0 until it is
  // queued. A worker's death concerns only the requests queued up to the moment it was seen.
  std::uint64_t queued_as = 0;

  Job(protocol::Request r, Fd s)
      : request(std::move(r)), stream(std::move(s)), started(Clock::now()) {}
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& id() const { return request.id; }
  // Best-effort replies on the client's connection; neither closes it.
  void reply(protocol::ResultPayload result);
  void error(std::string code, std::string message);
  // Code "runtime" with the error's outermost message.
  void error(const Error& error);
};

using JobPtr = std::unique_ptr<Job>;

// The daemon's staged file names and the client's request ids.
using kestrune::fresh_id;

}  // namespace kestrune::request_service
