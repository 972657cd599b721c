// What stands at the configuration path, and several commands changing it at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e/config/config_fixture.hpp"
#include "support/fifo.hpp"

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

// --config may name a FIFO (a shell's process substitution): it is read as asked, and only
// once, however many steps of the command look at the configuration. A second read would wait
// for a writer that never comes back, or find the end and run on the defaults.
struct FifoCommand {
  std::string name;
  friend void PrintTo(const FifoCommand& c, std::ostream* os) { *os << c.name; }
  std::string config;
  std::vector<std::string> args;
  int status;
  std::string out_has;  // what the output shows of the configuration read
  std::string err;
};

class ConfigFifo : public ::testing::TestWithParam<FifoCommand> {};

TEST_P(ConfigFifo, IsReadOnceAsAsked) {
  const FifoCommand& c = GetParam();
  ConfigHome home;
  const std::string fifo = home.root() + "/settings.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args = {"--config", fifo};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r;
  {
    FifoWriter writer(fifo, c.config);
    r = run_kestrune(home, args, bounded(30));
  }
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr(c.out_has));
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Commands, ConfigFifo,
                         ::testing::Values(FifoCommand{"ConfigGet",
                                                       "[audio]\ndevice = \"pipewire:piped\"\n",
                                                       {"config", "get", "audio.device"},
                                                       0,
                                                       "pipewire:piped\n",
                                                       ""},
                                           // The runtime's library path, then the request itself.
                                           FifoCommand{"Say",
                                                       "[daemon]\nmax_text_bytes = 3\n",
                                                       {"say", "--no-play", "hello"},
                                                       1,
                                                       "",
                                                       "kestrune: text exceeds 3 bytes\n"},
                                           // The stopped status, then the saved audio device.
                                           FifoCommand{"Status",
                                                       "[audio]\ndevice = \"pipewire:piped\"\n",
                                                       {"status"},
                                                       0,
                                                       "stopped\n",
                                                       ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
