// The daemon's socket and start-up lock: who may start, what is cleared, what is left alone.
#include "request_service/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "support/daemon_support.hpp"
#include "support/harness.hpp"

namespace kestrune::request_service {
namespace {

using testing::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A socket file with nobody listening, as a killed daemon leaves it. With `listen_too` false the
// socket is bound but not yet listening, as a daemon between bind and listen has it.
Fd bind_at(const std::string& path, bool listen_too) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listen_too) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

bool lock_is_free(const std::string& lock_path) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

class DaemonSocketTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TempDir sockets{TempDir::Access::Sockets};
  std::string runtime = sockets / "run/kestrune";
  std::string state = tmp / "state/kestrune";
  std::string sock = runtime + "/control.sock";
  std::string lock = runtime + "/daemon.lock";
};

TEST_F(DaemonSocketTest, StartCreatesDirectoriesAndRestrictsModes) {
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(prepared) << prepared.error().render();
  EXPECT_EQ(prepared->socket_path, sock);
  EXPECT_EQ(mode_of(runtime), 0700u);
  EXPECT_EQ(mode_of(lock), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(state));
  auto bound = bind_daemon_socket(sock);
  ASSERT_TRUE(bound) << bound.error().render();
  EXPECT_EQ(mode_of(sock), 0600u);
  EXPECT_TRUE(bound->identity.is_socket());
  EXPECT_EQ(bound->identity.ino, inode_of(sock));
  EXPECT_TRUE(fcntl(bound->listener.get(), F_GETFL) & O_NONBLOCK);
}

TEST_F(DaemonSocketTest, StartFromTheUsersPaths) {
  paths::AppPaths paths;
  paths.runtime_dir = runtime;
  paths.state_dir = state;
  auto prepared = prepare_daemon_socket(paths);
  ASSERT_TRUE(prepared) << prepared.error().render();
  EXPECT_EQ(prepared->socket_path, paths.socket());
}

TEST_F(DaemonSocketTest, ExistingRuntimeDirectoryAndLockFileAreTightened) {
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0755);
  testing::write_file(lock, "", 0644);
  ::chmod(lock.c_str(), 0644);
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(prepared) << prepared.error().render();
  EXPECT_EQ(mode_of(runtime), 0700u);
  EXPECT_EQ(mode_of(lock), 0600u);
}

TEST_F(DaemonSocketTest, RuntimeDirectoryThatIsALinkIsRefused) {
  std::filesystem::create_directories(sockets / "elsewhere");
  std::filesystem::create_directories(sockets / "run");
  std::filesystem::create_directory_symlink(sockets / "elsewhere", runtime);
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().render(),
            "runtime directory " + runtime + " is a symbolic link; refusing to use it");
  EXPECT_FALSE(testing::exists(sockets / "elsewhere/daemon.lock"));
  // A client is refused too, rather than trusting a socket behind the link.
  auto connected = connect_daemon(sock);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().render(),
            "runtime directory " + runtime + " is a symbolic link; refusing to use it");
}

TEST_F(DaemonSocketTest, RuntimeDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), 54321, 54321), 0);
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().render(),
            "runtime directory " + runtime +
                " is owned by user id 54321, not by this user; refusing to use it");
  EXPECT_FALSE(testing::exists(lock));
  EXPECT_FALSE(connect_daemon(sock));
}

// The directory above the runtime directory belongs to someone else (as when another user
// created the per-user directory of the shared temporary fallback first): whoever owns it could
// swap the runtime directory, so neither the daemon nor a client uses it.
struct ForeignParentCase {
  std::string name;
  bool through_link;  // the parent is our own link to a directory of someone else
};

void PrintTo(const ForeignParentCase& c, std::ostream* os) { *os << c.name; }

class ForeignParent : public DaemonSocketTest,
                      public ::testing::WithParamInterface<ForeignParentCase> {};

TEST_P(ForeignParent, IsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  const std::string parent = sockets / "run";
  const std::string owned = GetParam().through_link ? sockets / "theirs" : parent;
  std::filesystem::create_directories(owned);
  ASSERT_EQ(::chown(owned.c_str(), 54321, 54321), 0);
  if (GetParam().through_link) std::filesystem::create_directory_symlink(owned, parent);
  const std::string message = "runtime directory " + runtime + " lies in " + parent +
                              ", which is owned by user id 54321, not by this user; refusing "
                              "to use it";
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().render(), message);
  EXPECT_FALSE(testing::exists(lock));
  auto connected = connect_daemon(sock);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().render(), message);
}

INSTANTIATE_TEST_SUITE_P(Owners, ForeignParent,
                         ::testing::Values(ForeignParentCase{"owned_by_another_user", false},
                                           ForeignParentCase{"our_link_to_theirs", true}),
                         [](const auto& info) { return info.param.name; });

// A runtime directory that another user can write lets that user bind the control socket. The
// socket is then refused, by a client and by a starting daemon, before a byte reaches it.
struct ForeignServerCase {
  std::string name;
  bool starting_daemon;  // else a client
};

void PrintTo(const ForeignServerCase& c, std::ostream* os) { *os << c.name; }

class ForeignServer : public ::testing::TestWithParam<ForeignServerCase> {};

TEST_P(ForeignServer, IsRefusedBeforeAnythingIsSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  // Ours, but writable by everyone, in a directory the other user can reach.
  TempDir shared(TempDir::Access::Everyone);
  TempDir tmp;
  const std::string runtime = shared / "run";
  const std::string sock = runtime + "/control.sock";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  // Any server will do; the pause service's stand-in in its silent mode logs what it was sent.
  testing::FakeBrevask theirs(sock, "silent", {}, 54321);

  std::string refusal = "(nothing refused)";
  if (GetParam().starting_daemon) {
    if (auto prepared = prepare_daemon_socket(runtime, tmp / "state"); !prepared)
      refusal = prepared.error().render();
  } else if (auto connected = connect_daemon(sock); !connected) {
    refusal = connected.error().render();
  }
  EXPECT_EQ(refusal, "control socket " + sock + " is not served by this user");
  // The server saw one connection, which closed without a byte.
  theirs.wait_for_event("released", std::chrono::seconds(20));
  const std::vector<std::string> log = theirs.log_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].ends_with(" request ")) << log[0];
  EXPECT_TRUE(log[1].ends_with(" released ")) << log[1];
  if (GetParam().starting_daemon) {
    EXPECT_TRUE(lock_is_free(runtime + "/daemon.lock"));
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, ForeignServer,
                         ::testing::Values(ForeignServerCase{"Client", false},
                                           ForeignServerCase{"StartingDaemon", true}),
                         [](const auto& info) { return info.param.name; });

// A file where the runtime directory belongs: the starting daemon names it as a client does.
TEST_F(DaemonSocketTest, AFileAtTheRuntimeDirectoryIsNamed) {
  std::filesystem::create_directories(sockets / "run");
  testing::write_file(runtime, "");
  const std::string message =
      "runtime directory " + runtime + " is not a directory; refusing to use it";
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().render(), message);
  auto connected = connect_daemon(sock);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().render(), message);
  EXPECT_EQ(testing::read_file(runtime), "");
}

// A file where the state directory or one of its parents belongs: the error names that file.
TEST_F(DaemonSocketTest, AFileInTheStateDirectoryPathIsNamed) {
  for (const std::string& in_the_way : {state, tmp / "state"}) {
    std::filesystem::remove_all(tmp / "state");
    testing::write_file(in_the_way, "");
    auto prepared = prepare_daemon_socket(runtime, state);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().render(),
              "create directory " + in_the_way + ": File exists (os error 17)");
  }
}

TEST_F(DaemonSocketTest, SecondDaemonIsRefusedWhileTheFirstStarts) {
  auto first = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(first);
  auto second = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().render(), "daemon is already running or starting at " + sock);
}

TEST_F(DaemonSocketTest, SecondDaemonIsRefusedWhenOneAnswers) {
  // The answering daemon lost its lock file (removed by hand): the socket still proves it runs.
  std::filesystem::create_directories(runtime);
  Fd live = bind_at(sock, true);
  auto second = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().render(), "daemon is already running at " + sock);
  EXPECT_TRUE(lock_is_free(lock)) << "a failed start must not keep the lock";
}

TEST_F(DaemonSocketTest, TwoDaemonsStartingAtOnceLetExactlyOneWin) {
  // `go` starts both at once; `release` (closed by the test) lets the winner go only after both
  // outcomes are read, so the winner keeps its lock while the loser tries.
  int go[2], release[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(results), 0);
  pid_t pids[2];
  for (pid_t& pid : pids) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      ::close(go[1]);
      ::close(release[1]);
      (void)!::read(go[0], &c, 1);
      auto prepared = prepare_daemon_socket(runtime, state);
      std::string line;
      if (prepared) {
        auto bound = bind_daemon_socket(prepared->socket_path);
        line = bound ? "ok" : bound.error().render();
        (void)!::write(results[1], (line + "\n").data(), line.size() + 1);
        (void)!::read(release[0], &c, 1);
      } else {
        line = prepared.error().render();
        (void)!::write(results[1], (line + "\n").data(), line.size() + 1);
      }
      ::_exit(0);
    }
  }
  ::close(results[1]);
  ::close(go[0]);
  ::close(release[0]);
  ASSERT_EQ(::write(go[1], "xx", 2), 2);
  std::string out;
  char buf[512];
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    ssize_t n = ::read(results[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(go[1]);
  ::close(release[1]);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  ::close(results[0]);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ok"), 1) << out;
  for (const auto& line : lines) {
    if (line == "ok") continue;
    EXPECT_TRUE(line == "daemon is already running or starting at " + sock ||
                line == "daemon is already running at " + sock)
        << line;
  }
}

TEST_F(DaemonSocketTest, StaleSocketOfAKilledDaemonIsCleared) {
  std::filesystem::create_directories(runtime);
  { Fd killed = bind_at(sock, true); }
  ASSERT_TRUE(testing::exists(sock));
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(prepared) << prepared.error().render();
  EXPECT_FALSE(testing::exists(sock));
  auto bound = bind_daemon_socket(sock);
  ASSERT_TRUE(bound) << bound.error().render();
}

TEST_F(DaemonSocketTest, RegularFileAtTheSocketPathIsKept) {
  std::filesystem::create_directories(runtime);
  testing::write_file(sock, "not a socket");
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().render(), "refusing to remove non-socket daemon path " + sock);
  EXPECT_EQ(testing::read_file(sock), "not a socket");
  EXPECT_TRUE(lock_is_free(lock));
}

TEST_F(DaemonSocketTest, ClientLeavesTheSocketOfAStartingDaemonAlone) {
  // The daemon holds its lock and has bound, but does not listen yet: connections are refused.
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(prepared);
  Fd starting = bind_at(sock, false);
  const ino_t inode = inode_of(sock);
  auto connected = connect_daemon(sock);
  ASSERT_TRUE(connected) << connected.error().render();
  EXPECT_FALSE(*connected);
  ASSERT_TRUE(testing::exists(sock));
  EXPECT_EQ(inode_of(sock), inode);
  // Once it listens, the same client finds it.
  ASSERT_EQ(::listen(starting.get(), 4), 0);
  auto again = connect_daemon(sock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST_F(DaemonSocketTest, ClientClearsAStaleSocketWhenNoDaemonHoldsTheLock) {
  std::filesystem::create_directories(runtime);
  { Fd killed = bind_at(sock, true); }
  auto connected = connect_daemon(sock);
  ASSERT_TRUE(connected) << connected.error().render();
  EXPECT_FALSE(*connected);
  EXPECT_FALSE(testing::exists(sock));
  EXPECT_TRUE(lock_is_free(lock));
}

TEST_F(DaemonSocketTest, ClientFindsNothingWhereNothingIs) {
  auto no_dir = connect_daemon(sock);
  ASSERT_TRUE(no_dir) << no_dir.error().render();
  EXPECT_FALSE(*no_dir);
  EXPECT_FALSE(testing::exists(runtime));
  std::filesystem::create_directories(runtime);
  auto no_socket = connect_daemon(sock);
  ASSERT_TRUE(no_socket);
  EXPECT_FALSE(*no_socket);
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

TEST_F(DaemonSocketTest, NormalFinishRemovesTheSocketAndKeepsTheLockFileUnlocked) {
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(prepared);
  auto bound = bind_daemon_socket(sock);
  ASSERT_TRUE(bound);
  bound->listener.reset();
  auto finished = finish_daemon(sock, bound->identity, fail("serve loop failed"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().render(), "serve loop failed");
  EXPECT_FALSE(testing::exists(sock));
  EXPECT_FALSE(lock_is_free(lock));
  prepared->lock.reset();
  EXPECT_TRUE(testing::exists(lock));
  EXPECT_TRUE(lock_is_free(lock));
}

TEST_F(DaemonSocketTest, ReplacedSocketIsLeftAlone) {
  auto prepared = prepare_daemon_socket(runtime, state);
  ASSERT_TRUE(prepared);
  auto bound = bind_daemon_socket(sock);
  ASSERT_TRUE(bound);
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  Fd other = bind_at(sock, true);
  const ino_t other_inode = inode_of(sock);
  ::testing::internal::CaptureStderr();
  auto finished = finish_daemon(sock, bound->identity, Result<void>{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finished);
  EXPECT_EQ(err, "kestrune: failed to remove daemon socket after shutdown: daemon socket " + sock +
                     " changed while checking it; refusing to remove it\n");
  EXPECT_EQ(inode_of(sock), other_inode);
}

}  // namespace
}  // namespace kestrune::request_service
