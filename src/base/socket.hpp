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

// For a connection whose peer has nothing more to say to us: reads once, without blocking, at most
// `chunk` bytes it sent (dropped), then tells whether it has hung up, as socket_peer_disconnected
// says or as the read found (end of stream, a connection error). So bytes sent after the last
// expected one can neither keep a wait for this connection from sleeping nor hide a hang-up behind
// them. Never fails.
bool drop_input_and_check_hang_up(int fd, std::size_t chunk);

}  // namespace kestrune
