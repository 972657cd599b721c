// A daemon given a FIFO for its configuration waits for the FIFO's writer. Its stop signals end
// that wait as they end the rest of its start-up: it exits 0, says nothing and leaves no socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether process `pid` holds a descriptor open on `path`.
bool holds_open(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == path) return true;
  }
  return false;
}

struct StopCase {
  const char* name;
  int sig;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class DaemonWaitingForItsConfig : public ::testing::TestWithParam<StopCase> {};

TEST_P(DaemonWaitingForItsConfig, EndsQuietlyOnAStopSignal) {
  ServeHome home;
  // Nobody ever writes to it, and nothing frees the reader: only the signal may end the wait.
  const std::string fifo = home.root() + "/settings.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  process::Command cmd(kestrune_binary(), {"--config", fifo, "daemon"});
  cmd.env_clear = true;
  for (const auto& [k, v] : home.env) cmd.env[k] = v;
  cmd.in = process::Stdio::Null;
  const std::string out_path = home.root() + "/daemon.out";
  const std::string err_path = home.root() + "/daemon.err";
  Fd out = Fd::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
  Fd err = Fd::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
  cmd.place_fds[1] = out.get();
  cmd.place_fds[2] = err.get();
  cmd.own_process_group = true;
  cmd.hooks.push_back(default_stop_signals);
  process::Child daemon = process::Child::start(cmd).value();

  ASSERT_TRUE(eventually([&] { return holds_open(daemon.pid(), fifo); }, 20s))
      << "the daemon never opened its configuration";
  daemon.signal(GetParam().sig);
  Result<std::optional<process::ExitStatus>> ended = daemon.wait_for(20s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << "the daemon still waits for its configuration";
  EXPECT_EQ((*ended)->describe(), "exit status: 0");
  EXPECT_EQ(read_file(out_path), "");
  EXPECT_EQ(read_file(err_path), "");
  EXPECT_FALSE(exists(home.socket_path()));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonWaitingForItsConfig,
                         ::testing::Values(StopCase{"Terminate", SIGTERM},
                                           StopCase{"Interrupt", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
