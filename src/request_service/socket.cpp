#include "request_service/socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace kestrune::request_service {

namespace {

// The directory that holds `path` ("." for a bare name).
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

SocketIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mode}; }

// mkdir -p with `mode` (before the umask) for every directory it creates; the system error is
// returned unchanged.
Result<void> create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  // The failing component is named: "File exists" alone does not say which file is in the way.
  const std::string context = "create directory " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail_os(context, EEXIST);
  }
  std::string parent = parent_of(path);
  if (parent != path && parent != "." && parent != "/") TRY(create_dir_all(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail_os(context);
  return {};
}

// Takes the start-up lock without waiting. Nothing when another process holds it.
Result<std::optional<Fd>> try_lock_startup(const std::string& lock_path, int mode) {
  auto opened = Fd::open(lock_path, O_RDWR | O_CREAT, mode);
  if (!opened) return fail(std::move(opened.error()).context("open daemon lock " + lock_path));
  Fd lock = std::move(*opened);
  if (::fchmod(lock.get(), 0600) != 0) return fail(Error::last_os());
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>{};
    return fail_os("lock daemon startup " + lock_path);
  }
  return std::optional<Fd>(std::move(lock));
}

// The runtime directory of a starting daemon: checked, then set to 0700 through a descriptor
// opened without following links, so that what is changed is what was checked.
Result<void> restrict_runtime_directory(const std::string& dir) {
  TRY(check_runtime_directory(dir));
  struct stat checked {};
  if (::lstat(dir.c_str(), &checked) != 0) return fail(Error::last_os());
  auto opened = TRY(Fd::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return fail(Error::last_os());
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) {
    return fail(
        fmt::format("runtime directory {} changed while checking it; refusing to use it", dir));
  }
  if (::fchmod(opened.get(), 0700) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

bool SocketIdentity::is_socket() const { return S_ISSOCK(mode); }

std::string socket_path_in(const std::string& runtime_dir) {
  return paths::join(runtime_dir, "control.sock");
}
std::string lock_path_in(const std::string& runtime_dir) {
  return paths::join(runtime_dir, "daemon.lock");
}

Result<void> check_runtime_directory(const std::string& dir, bool missing_ok) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && missing_ok) return {};
    return fail_os("inspect runtime directory " + dir);
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(fmt::format("runtime directory {} is a symbolic link; refusing to use it", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("runtime directory {} is not a directory; refusing to use it", dir));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format(
        "runtime directory {} is owned by user id {}, not by this user; refusing to use it", dir,
        st.st_uid));
  }
  // Whoever owns the directory above can rename ours away and put another in its place, so it
  // must be ours or the system's too. This matters for the fallback in the shared temporary
  // directory, whose per-user directory anyone could have created first. A link there is judged
  // by its own owner and by its target's.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = parent_of(trimmed);
  for (bool follow : {false, true}) {
    struct stat above {};
    const int rc = follow ? ::stat(parent.c_str(), &above) : ::lstat(parent.c_str(), &above);
    if (rc != 0) return fail_os("inspect runtime directory " + parent);
    if (above.st_uid != ::geteuid() && above.st_uid != 0) {
      return fail(fmt::format(
          "runtime directory {} lies in {}, which is owned by user id {}, not by this user; "
          "refusing to use it",
          dir, parent, above.st_uid));
    }
  }
  return {};
}

Result<PreparedSocket> prepare_daemon_socket(const paths::AppPaths& paths) {
  return prepare_daemon_socket(paths.runtime_dir, paths.state_dir);
}

Result<PreparedSocket> prepare_daemon_socket(const std::string& runtime_dir,
                                             const std::string& state_dir) {
  // Checked before anything is created, so that a file in its place is named as the client
  // names it, rather than as a bare "File exists".
  TRY(check_runtime_directory(runtime_dir, /*missing_ok=*/true));
  TRY(create_dir_all(runtime_dir, 0777));
  TRY(restrict_runtime_directory(runtime_dir));
  TRY(create_dir_all(state_dir, 0777));
  const std::string socket_path = socket_path_in(runtime_dir);
  const std::string lock_path = lock_path_in(runtime_dir);
  auto lock = TRY(try_lock_startup(lock_path, 0666));
  if (!lock) {
    return fail(fmt::format("daemon is already running or starting at {}", socket_path));
  }
  // From here on the lock is held, and it goes with `lock` on every failure below.
  auto existing = TRY(connect_daemon(socket_path, /*caller_holds_lock=*/true));
  if (existing) return fail(fmt::format("daemon is already running at {}", socket_path));
  return PreparedSocket{socket_path, std::move(*lock)};
}

Result<BoundSocket> bind_daemon_socket(const std::string& socket_path) {
  sockaddr_un addr;
  if (!unix_address(socket_path, addr)) return fail(Error::os(ENAMETOOLONG));
  auto listener = TRY(unix_stream_socket());
  // The file is created by bind with the umask applied: under 077 it is never wider than 0600,
  // not even for the moment before the chmod below.
  mode_t old_mask = ::umask(077);
  int rc = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) return fail(Error::os(bind_errno));
  if (::listen(listener.get(), 128) != 0) return fail(Error::last_os());
  if (::chmod(socket_path.c_str(), 0600) != 0) return fail(Error::last_os());
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) return fail(Error::last_os());
  TRY(set_nonblocking(listener.get(), true));
  return BoundSocket{std::move(listener), identity_of(st)};
}

Result<std::optional<Fd>> connect_daemon(const std::string& socket_path, bool caller_holds_lock) {
  const std::string dir = parent_of(socket_path);
  // A runtime directory that does not exist yet only means that no daemon ever ran.
  TRY(check_runtime_directory(dir, /*missing_ok=*/true));
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Fd>{};
    return fail_os("inspect daemon socket " + socket_path);
  }
  sockaddr_un addr;
  if (!unix_address(socket_path, addr)) {
    return fail(Error::os("connect to daemon " + socket_path, ENAMETOOLONG));
  }
  auto sock = TRY(unix_stream_socket());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    // Whoever can write the runtime directory can bind a socket there; the request text is
    // only ever sent to a daemon of our own user.
    if (!peer_is_same_user(sock.get())) {
      return fail(fmt::format("control socket {} is not served by this user", socket_path));
    }
    return std::optional<Fd>(std::move(sock));
  }
  const int err = errno;
  if (err != ENOENT && err != ECONNREFUSED && err != ECONNRESET && err != ECONNABORTED) {
    return fail(Error::os("connect to daemon " + socket_path, err));
  }
  if (caller_holds_lock) {
    TRY(remove_stale_socket(socket_path, identity_of(st)));
    return std::optional<Fd>{};
  }
  // A daemon binds its socket while holding the lock and listens right after: a socket that
  // refuses while the lock is held elsewhere may be that daemon's, so it is left alone.
  auto lock = TRY(try_lock_startup(lock_path_in(dir), 0600));
  if (lock) TRY(remove_stale_socket(socket_path, identity_of(st)));
  return std::optional<Fd>{};
}

Result<void> remove_stale_socket(const std::string& socket_path, const SocketIdentity& expected) {
  if (!expected.is_socket()) {
    return fail(fmt::format("refusing to remove non-socket daemon path {}", socket_path));
  }
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_os("inspect stale daemon socket " + socket_path);
  }
  if (S_ISSOCK(st.st_mode) && st.st_dev == expected.dev && st.st_ino == expected.ino) {
    if (::unlink(socket_path.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return fail_os("remove stale daemon socket " + socket_path);
    }
    return {};
  }
  return fail(fmt::format("daemon socket {} changed while checking it; refusing to remove it",
                          socket_path));
}

Result<void> finish_daemon(const std::string& socket_path, const SocketIdentity& identity,
                           Result<void> served) {
  auto removed = remove_stale_socket(socket_path, identity);
  if (!removed) {
    std::string line = fmt::format("kestrune: failed to remove daemon socket after shutdown: {}\n",
                                   removed.error().outermost());
    (void)write_all(STDERR_FILENO, line);
  }
  return served;
}

}  // namespace kestrune::request_service
