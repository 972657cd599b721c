#pragma once
// Unix stream sockets and what the kernel says about their peers. Nothing here knows who is at
// the other end: the daemon's control socket and the pause service's both use it.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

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

// Whether the peer of a connected stream socket has gone (end of stream or a reset), without
// blocking and without consuming anything. Never fails.
bool socket_peer_disconnected(int fd);

}  // namespace kestrune
