/*
 * Asks a local playback-control service, over a Unix socket, to hold its playback paused, and
 * keeps the connection. acquire_at connects, checks that the peer runs as the same user, and sends
 * a one-line JSON hold_pause request with a fresh id. It then reads a single reply line before a
 * deadline and requires it to acknowledge that request. A service that is absent or refuses the
 * connection yields an empty WakePause, not an error. retain_in_player adds a command hook that
 * clears close-on-exec on the socket, so the started program keeps the descriptor.
 */
#include "wake_pause/wake_pause.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fd.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "base/wait.hpp"

namespace kestrune::wake_pause {

namespace {

using Clock = std::chrono::steady_clock;

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one are both treated as absent.
  return value && *value ? value : nullptr;
}

Result<void> set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // For 2500 ms this sets 2 s and 500000 µs.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return fail(Error::last_os());
  }
  return {};
}

bool is_string(const json::Value& obj, std::string_view key, std::string_view expected) {
  const json::Value* v = obj.find(key);
  return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

// An integer 1 (1.0 does not count), the request's id, and the paused state.
bool acknowledges(const json::Value& reply, const std::string& id) {
  // The protocol value is checked to be a non-negative integer before as_u64 is read; a missing
  // key or a non-string id, type or state fails.
  if (!reply.is_object()) return false;
  const json::Value* protocol = reply.find("protocol");
  return protocol && protocol->is_integer() && !protocol->is_negative_integer() &&
         protocol->as_u64() == 1 && is_string(reply, "id", id) &&
         is_string(reply, "type", "state") && is_string(reply, "state", "paused");
}

// Reads the acknowledgement line one byte at a time, so nothing after its newline is taken.
Result<std::string> read_acknowledgement(int fd, const PauseLimits& limits) {
  // The deadline is fixed once, so repeated waits share a single time budget.
  const auto deadline = Clock::now() + limits.ack_timeout;
  std::string line;
  for (;;) {
    if (Clock::now() >= deadline) {
      return fail("Brevask did not acknowledge playback pause within 3 seconds");
    }
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0) {
      // The socket is non-blocking by now, so an empty read waits for POLLIN until the same
      // deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(wait_ready_until(fd, POLLIN, deadline), "read Brevask playback pause acknowledgement");
        continue;
      }
      if (errno == EINTR) continue;
      return fail_os("read Brevask playback pause acknowledgement");
    }
    if (n == 0) return fail("Brevask closed the playback pause connection");
    // The newline is not included, and the line is not parsed here.
    if (byte == '\n') return line;
    // A line of exactly max_reply bytes followed by its newline is still accepted; one more byte
    // fails.
    if (line.size() >= limits.max_reply) {
      return fail(fmt::format("Brevask pause response exceeds {} bytes", limits.max_reply));
    }
    line.push_back(byte);
  }
}

Result<void> check_acknowledgement(std::string_view line, const std::string& id) {
  json::Value reply = TRY(json::parse(line));
  if (acknowledges(reply, id)) return {};
  // Keys are sorted so that the reply shown in the error has a stable order.
  reply.sort_keys();
  std::string shown = TRY(json::write_compact(reply));
  return fail("Brevask cannot hold playback pause; update Brevask before playing speech: " + shown);
}

std::string pause_socket_path() {
  if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR")) {
    std::string dir = runtime;
    // A slash is added only when the directory does not already end with one.
    if (dir.back() != '/') dir += '/';
    return dir + "brevask/control.sock";
  }
  const char* user = std::getenv("USER");
  // TMPDIR falls back to "/tmp", and a missing USER becomes "unknown".
  std::string tmp = non_empty_env("TMPDIR") ? non_empty_env("TMPDIR") : "/tmp";
  if (tmp.back() != '/') tmp += '/';
  return tmp + "velquist-" + (user ? text::lossy_utf8(user) : std::string("unknown")) +
         "/brevask/control.sock";
}

Result<WakePause> WakePause::acquire() { return acquire_at(pause_socket_path()); }

Result<WakePause> WakePause::acquire_at(const std::string& socket_path, const PauseLimits& limits) {
  const std::string connect_context = "connect to Brevask for playback pause";
  sockaddr_un addr;
  // A path too long for sockaddr_un is reported as ENAMETOOLONG.
  if (!unix_address(socket_path, addr)) return fail(Error::os(connect_context, ENAMETOOLONG));
  Fd sock = TRY(unix_stream_socket(), connect_context);
  // The send time-out also bounds the connection itself: a service whose backlog is full makes
  // connect wait, and a hung service must not block playback forever.
  TRY(set_send_timeout(sock.get(), limits.write_timeout));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket file, or nothing listening, means there is no service to pause; playback goes
    // ahead without a hold.
    if (errno == ENOENT || errno == ECONNREFUSED) return WakePause();
    return fail_os(connect_context);
  }
  if (!peer_is_same_user(sock.get())) {
    return fail(Error(fmt::format("the service at {} runs under another user", socket_path))
                    .context(connect_context));
  }
  const std::string id = fresh_id();
  std::string request = TRY(json::write_compact(
      json::Value::object({{"id", id}, {"protocol", 1}, {"type", "hold_pause"}})));
  request += '\n';
  TRY(send_all(sock.get(), request));
  // The socket switches to non-blocking only after the request is sent, so sending still uses the
  // blocking send with its time-out.
  TRY(set_nonblocking(sock.get(), true));
  std::string line = TRY(read_acknowledgement(sock.get(), limits));

  TRY(check_acknowledgement(line, id));
  // The connected socket moves into the result and stays open as long as the WakePause does.
  return WakePause(std::move(sock));
}

void WakePause::retain_in_player(process::Command& cmd) const {
  const int fd = socket_.get();
  // The hook captures only the descriptor number, so this WakePause must still hold the socket
  // when the hook runs; a failing fcntl reports its errno.
  cmd.hooks.push_back([fd]() -> process::HookOutcome {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return {errno, nullptr};
    if (::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) return {errno, nullptr};
    return {};
  });
}

}  // namespace kestrune::wake_pause
