// What the client commands and the daemon find at the control socket's place before they use it:
// a socket served by another user, a file where the runtime directory belongs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serve_fixture.hpp"
#include "support/daemon_support.hpp"

namespace kestrune::testing {
namespace {

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

const auto kEveryCommand =
    ::testing::Values(CommandCase{"Say", {"say", "--no-play", "Hello there"}},
                      CommandCase{"Status", {"status"}}, CommandCase{"Cancel", {"cancel"}},
                      CommandCase{"Stop", {"stop"}}, CommandCase{"Daemon", {"daemon"}});

// A runtime directory of ours that everyone may write, where another user has bound the control
// socket: no command sends it anything, and the daemon does not start.
class ForeignControlSocket : public ServeTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ForeignControlSocket, IsRefusedAndSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  TempDir shared(TempDir::Access::Everyone);
  home_->env["XDG_RUNTIME_DIR"] = shared.path();
  const std::string runtime = shared / "kestrune";
  const std::string sock = runtime + "/control.sock";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
  // Any server will do; the pause service's stand-in in its silent mode logs what it was sent.
  FakeBrevask theirs(sock, "silent", {}, 54321);

  RunOptions bounded;
  bounded.timeout_seconds = 60;  // a client that sent its request would wait for an answer
  const RunResult r = kestrune(GetParam().args, bounded);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: control socket " + sock + " is not served by this user\n");
  EXPECT_EQ(r.out, "");
  theirs.wait_for_event("released", std::chrono::seconds(20));
  const std::vector<std::string> log = theirs.log_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].ends_with(" request ")) << log[0];
  EXPECT_TRUE(log[1].ends_with(" released ")) << log[1];
  EXPECT_TRUE(exists(sock)) << "their socket is not ours to remove";
}

INSTANTIATE_TEST_SUITE_P(Commands, ForeignControlSocket, kEveryCommand,
                         [](const auto& info) { return std::string(info.param.name); });

// A file where the runtime directory belongs: the daemon names it as the clients do, and the file
// stays as it was.
class FileAtRuntimeDirectory : public ServeTest,
                               public ::testing::WithParamInterface<CommandCase> {};

TEST_P(FileAtRuntimeDirectory, IsNamed) {
  write_file(home_->runtime_dir(), "mine\n");
  const RunResult r = kestrune(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: runtime directory " + home_->runtime_dir() +
                       " is not a directory; refusing to use it\n");
  EXPECT_EQ(read_file(home_->runtime_dir()), "mine\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, FileAtRuntimeDirectory, kEveryCommand,
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
