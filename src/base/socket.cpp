/*
 * Thin wrappers over socket system calls for Unix stream connections: creating a socket, filling
 * an address, reading the peer's credentials, and watching a connection whose further input is
 * unwanted. drop_input_and_check_hang_up reads at most one bounded chunk and then asks
 * socket_peer_disconnected. dropped_input_events gives a caller's poll its events from the same
 * budget, so reads stop and only the hang-up is watched once the budget is spent.
 */
#include "base/socket.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrune {

Result<Fd> unix_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_os());
  return Fd(fd);
}

bool unix_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The >= keeps the last byte as the zero that memset left, so a path of exactly sizeof sun_path
  // bytes is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool peer_is_same_user(int fd) {
  const std::optional<uid_t> uid = peer_uid(fd);
  return uid && *uid == ::geteuid();
}

bool socket_peer_disconnected(int fd) {
  // The kernel reports a shut-down sending side (POLLRDHUP) whether or not bytes are still queued
  // ahead of the end of the stream, which a look at the next byte would not see.
  pollfd p{fd, POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Nothing reported yet, or a failed poll, both read as still connected.
  if (n <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool drop_input_and_check_hang_up(int fd, std::size_t chunk, std::size_t& budget) {
  // Also capped at the 8192-byte stack buffer; chunk 65536 with budget 100 reads at most 100
  // bytes.
  const std::size_t wanted = std::min({chunk, budget, sizeof(std::array<char, 8192>)});
  if (wanted > 0) {
    std::array<char, 8192> dropped;
    ssize_t n;
    do {
      n = ::recv(fd, dropped.data(), wanted, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return true;
    // EAGAIN only means nothing is queued now; any other error counts as a hang-up.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    if (n > 0) budget -= static_cast<std::size_t>(n);
  }
  return socket_peer_disconnected(fd);
}

short dropped_input_events(std::size_t budget) {
  return budget > 0 ? POLLIN | POLLRDHUP : POLLRDHUP;
}

}  // namespace kestrune
