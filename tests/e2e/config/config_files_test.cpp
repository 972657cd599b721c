// What stands at the configuration path, and several commands changing it at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e/config/config_fixture.hpp"

namespace kestrune::testing {
namespace {

RunOptions bounded(int seconds) {
  RunOptions options;
  options.timeout_seconds = seconds;
  return options;
}

// Four `config set` at once, round after round, values of two sizes: every command succeeds and
// the file always reads back.
TEST(ConfigSet, ConcurrentSetsKeepTheFileWhole) {
  ConfigHome home;
  const std::string script = R"SH(
exe=$1 config=$2
long=$(printf '%4000s' '' | tr ' ' A)
round=0
while [ $round -lt 25 ]; do
  for j in 1 2 3 4; do
    if [ $((j % 2)) -eq 1 ]; then value=${long}x; else value=x; fi
    "$exe" --config "$config" config set model.options.k$j "$value" || echo "set $j failed" &
  done
  wait
  "$exe" --config "$config" config get >/dev/null || { echo "round $round unreadable"; exit 1; }
  round=$((round + 1))
done
)SH";
  RunResult r = run_program({"/bin/sh", "-c", script, "sh", kestrune_binary(), home.path()},
                            home.envp(), bounded(300));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(home.root() + "/conf/config.toml.tmp"));
}

// A path that leads to a device reads as neither a configuration nor an endless stream.
TEST(ConfigFile, ADeviceIsRefusedByEveryCommand) {
  ConfigHome home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "get"}, {"say", "hello"}, {"daemon"}}) {
    std::vector<std::string> full = {"--config", "/dev/zero"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = run_kestrune(home, full, bounded(60));
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "kestrune: read config /dev/zero: not a regular file\n") << args[0];
  }
}

// --config may name a FIFO (a shell's process substitution): it is read as asked.
TEST(ConfigFile, AFifoIsReadAsAsked) {
  ConfigHome home;
  const std::string fifo = home.root() + "/settings.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string text = "[audio]\ndevice = \"pipewire:piped\"\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
  RunResult r =
      run_kestrune(home, {"--config", fifo, "config", "get", "audio.device"}, bounded(60));
  // A reader that never came would leave the writer waiting: open the other end to release it.
  const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pipewire:piped\n");
}

}  // namespace
}  // namespace kestrune::testing
