// What the kernel tells about the peer of a Unix socket.
#include "base/socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/harness.hpp"

namespace kestrune {
namespace {

using testing::TempDir;

// A listening socket at `path`, made with the helpers under test.
Fd listen_at(const std::string& path) {
  Fd fd = unix_stream_socket().value();
  sockaddr_un addr;
  EXPECT_TRUE(unix_address(path, addr));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(SocketPeer, DisconnectIsSeenWithoutConsumingData) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd mine(pair[0]), theirs(pair[1]);
  EXPECT_FALSE(socket_peer_disconnected(mine.get()));
  ASSERT_EQ(::write(theirs.get(), "x", 1), 1);
  EXPECT_FALSE(socket_peer_disconnected(mine.get()));
  char c;
  ASSERT_EQ(::read(mine.get(), &c, 1), 1) << "the peeked byte stays queued";
  theirs.reset();
  EXPECT_TRUE(socket_peer_disconnected(mine.get()));
}

// How a peer ends, and whether it sent bytes we have not read first.
struct HangUpCase {
  const char* name;
  std::string sent;  // before it ends
  bool close;        // closes its end; otherwise it shuts down its sending side
};
void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class SocketHangUp : public ::testing::TestWithParam<HangUpCase> {};

// A hang-up counts whether or not unread bytes are ahead of it, and is seen without consuming
// them; dropping input reads at most one chunk a look and tells the same.
TEST_P(SocketHangUp, IsSeenBehindUnreadBytes) {
  const HangUpCase& c = GetParam();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd mine(pair[0]), theirs(pair[1]);
  ASSERT_EQ(::write(theirs.get(), c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
  EXPECT_FALSE(socket_peer_disconnected(mine.get()));
  std::size_t budget = kDroppedInputLimit;
  EXPECT_FALSE(drop_input_and_check_hang_up(mine.get(), 1, budget));
  if (c.close) {
    theirs.reset();
  } else {
    ASSERT_EQ(::shutdown(theirs.get(), SHUT_WR), 0);
  }
  EXPECT_TRUE(socket_peer_disconnected(mine.get()));
  EXPECT_TRUE(socket_peer_disconnected(mine.get())) << "nothing was consumed";
  EXPECT_TRUE(drop_input_and_check_hang_up(mine.get(), 1, budget));
  // What is left after the first dropped byte is still there for a reader, then the end.
  std::string rest(16, '\0');
  const ssize_t n = ::read(mine.get(), rest.data(), rest.size());
  ASSERT_GE(n, 0);
  rest.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(rest, c.sent.empty() ? "" : c.sent.substr(2));
  EXPECT_TRUE(drop_input_and_check_hang_up(mine.get(), 8192, budget));
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketHangUp,
                         ::testing::Values(HangUpCase{"ShutsDownAfterNothing", "", false},
                                           HangUpCase{"ShutsDownBehindBytes", "abc", false},
                                           HangUpCase{"ClosesAfterNothing", "", true},
                                           HangUpCase{"ClosesBehindBytes", "abc", true}),
                         [](const auto& info) { return info.param.name; });

// Past its budget a connection is read no more: what the peer sends stays unread, a wait on it
// asks only for its hang-up and is not ended by the bytes waiting, and the hang-up is still told.
TEST_P(SocketHangUp, IsSeenPastTheDroppedInputBudget) {
  const HangUpCase& c = GetParam();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd mine(pair[0]), theirs(pair[1]);
  const std::string sent = c.sent + std::string(100, 'x');
  ASSERT_EQ(::write(theirs.get(), sent.data(), sent.size()), ssize_t(sent.size()));
  std::size_t budget = 10;
  EXPECT_FALSE(drop_input_and_check_hang_up(mine.get(), 8192, budget));
  EXPECT_EQ(budget, 0u);
  EXPECT_FALSE(drop_input_and_check_hang_up(mine.get(), 8192, budget));
  auto unread = [&] {
    int n = -1;
    ::ioctl(mine.get(), FIONREAD, &n);
    return n;
  };
  EXPECT_EQ(unread(), int(sent.size()) - 10);
  pollfd p{mine.get(), dropped_input_events(budget), 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "unread bytes end no wait";
  if (c.close) {
    theirs.reset();
  } else {
    ASSERT_EQ(::shutdown(theirs.get(), SHUT_WR), 0);
  }
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(drop_input_and_check_hang_up(mine.get(), 8192, budget));
  EXPECT_EQ(unread(), int(sent.size()) - 10);
}

TEST(SocketPeer, OnlyPeersOfOurOwnUserAreAccepted) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  EXPECT_TRUE(peer_is_same_user(a.get()));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

  TempDir tmp(TempDir::Access::Everyone);
  const std::string path = tmp / "s";
  Fd listener = listen_at(path);
  ::chmod(path.c_str(), 0777);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char c;
    (void)!::read(fd.get(), &c, 1);
    ::_exit(0);
  }
  Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  EXPECT_FALSE(peer_is_same_user(conn.get()));
  conn.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UnixAddress, PathMustFitWithItsTerminator) {
  sockaddr_un addr;
  const std::string longest(sizeof addr.sun_path - 1, 'a');
  ASSERT_TRUE(unix_address(longest, addr));
  EXPECT_EQ(addr.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(addr.sun_path), longest);
  EXPECT_FALSE(unix_address(longest + "a", addr));
}

}  // namespace
}  // namespace kestrune
