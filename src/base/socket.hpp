#pragma once
// Unix stream sockets and what the kernel says about their peers. Nothing here knows who is at
// the other end: the daemon's control socket and the pause service's both use it.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kestrune {

// A close-on-exec AF_UNIX stream socket. The system error is returned without context.
Result<Fd> unix_stream_socket();

// Fills `addr` for `path`; false when the path does not fit.
bool unix_address(const std::string& path, sockaddr_un& addr);

// The user id of the peer of a connected Unix socket (SO_PEERCRED); nothing when the credentials
// cannot be read.
std::optional<uid_t> peer_uid(int fd);

// Whether the peer of a connected Unix socket runs under our effective user id. False when the
// credentials cannot be read.
bool peer_is_same_user(int fd);

// Whether the peer of a connected stream socket has hung up: it closed its end or shut down its
// sending side (also while bytes it sent before are still unread here), or the connection was
// reset or reports another error. Without blocking and without consuming anything. Never fails.
bool socket_peer_disconnected(int fd);

// How much a connection whose peer has nothing more to say to us is still read (and dropped) of
// what it sends anyway. Past that it is watched for its hang-up alone: a peer that goes on
// writing then blocks on its full buffer instead of keeping us busy.
inline constexpr std::size_t kDroppedInputLimit = 64 * 1024;

// For such a connection: reads once, without blocking, at most `chunk` bytes it sent and no more
// than is left of `budget` (dropped, and counted off `budget`), then tells whether it has hung up,
// as socket_peer_disconnected says or as the read found (end of stream, a connection error). So
// bytes sent after the last expected one can neither keep a wait for this connection from
// sleeping nor hide a hang-up behind them. Once `budget` is spent nothing more is read. Never
// fails.
bool drop_input_and_check_hang_up(int fd, std::size_t chunk, std::size_t& budget);

// What a wait asks for on such a connection: its bytes and its hang-up while `budget` lasts, then
// its hang-up alone (POLLRDHUP, reported even with unread bytes waiting; POLLHUP and POLLERR come
// unasked), so that bytes left unread never end a wait.
short dropped_input_events(std::size_t budget);

}  // namespace kestrune
