#pragma once
// The daemon's control socket and its start-up lock: claiming the place, giving it back, and the
// one way any process decides whether a daemon answers there.
//
// Safety rules kept here: the runtime directory must be a real directory of ours (not a link,
// not someone else's); the socket is bound under umask 077 and only peers of our own user id are
// served, and a client only talks to a daemon of its own user id; a socket file is removed only
// when it is provably the one that was inspected, and a client removes a stale one only while it
// holds the daemon's lock itself.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/socket.hpp"
#include "config/paths.hpp"

namespace kestrune::request_service {

// Device, inode and file type of a path as found by lstat: the proof that a socket file is the
// one a daemon bound (or the one a client found refusing connections).
struct SocketIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  bool is_socket() const;
};

// What a starting daemon holds after prepare_daemon_socket: the socket path it may bind and the
// open, locked `daemon.lock` (the lock lasts exactly as long as this descriptor stays open).
struct PreparedSocket {
  std::string socket_path;
  Fd lock;
};

// A bound, listening, non-blocking control socket and its identity.
struct BoundSocket {
  Fd listener;
  SocketIdentity identity;
};

// `<runtime_dir>/control.sock` and `<runtime_dir>/daemon.lock`.
std::string socket_path_in(const std::string& runtime_dir);
std::string lock_path_in(const std::string& runtime_dir);

// Creates the runtime directory (0700, checked to be a real directory of ours) and the state
// directory, takes the start-up lock without waiting and makes sure no daemon answers yet.
Result<PreparedSocket> prepare_daemon_socket(const paths::AppPaths& paths);
Result<PreparedSocket> prepare_daemon_socket(const std::string& runtime_dir,
                                             const std::string& state_dir);

// Binds and listens at `socket_path` under umask 077, sets the file to 0600, records its identity
// and makes the listener non-blocking. Errors are returned without context.
Result<BoundSocket> bind_daemon_socket(const std::string& socket_path);

// Connects to a daemon. Nothing when none is there: no runtime directory, no socket file, or a
// stale socket file (removed only while the caller, or this call, holds the daemon's lock; a
// socket that refuses while another process holds the lock belongs to a daemon still starting
// and is left alone). `caller_holds_lock` is for the starting daemon itself. A socket served by
// another user is refused before anything is written to it.
Result<std::optional<Fd>> connect_daemon(const std::string& socket_path,
                                         bool caller_holds_lock = false);

// Removes the socket file at `socket_path` when it is still a socket with the identity
// `expected`; succeeds when the path no longer exists.
Result<void> remove_stale_socket(const std::string& socket_path, const SocketIdentity& expected);

// The last step of a daemon: removes its own socket file (a failure is only printed) and passes
// the serve loop's result through unchanged.
Result<void> finish_daemon(const std::string& socket_path, const SocketIdentity& identity,
                           Result<void> served);

// Checks that an existing directory is a real directory (not a symbolic link) owned by the
// effective user, in a directory owned by the effective user or by root (whoever owns the parent
// could swap ours for another). `missing_ok`: a directory that does not exist passes (nothing to
// trust yet).
Result<void> check_runtime_directory(const std::string& dir, bool missing_ok = false);

}  // namespace kestrune::request_service
