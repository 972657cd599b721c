// A configuration handed over in a memory file is taken only by the image that `say` or
// `benchmark` started again with its loader path. A command started by someone else with the
// variable set, and such a memory file inherited, reads its configuration file itself, saves
// from it, and leaves the descriptor as it was given; no child of it sees the variable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

// What the memory file holds: nothing of it may show in what the commands print or save.
const std::string kHanded =
    "[audio]\ndevice = \"pipewire:handed\"\n\n[daemon]\nmax_text_bytes = 100\n";

struct HandMadeCase {
  const char* name;
  std::string file;  // the configuration file at the default path
  std::vector<std::string> args;
  bool guard;  // the re-execution guard set as well
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> saved;  // what the file holds afterwards; empty: as it was
  bool starts_systemctl;           // asks whether a service runs with the file
  friend void PrintTo(const HandMadeCase& c, std::ostream* os) { *os << c.name; }
};

class HandMadeHandOver : public ::testing::TestWithParam<HandMadeCase> {
 protected:
  HandMadeHandOver() {
    home_.prepend_path(fakes_dir() + "/bin");
    home_.env["FAKE_PW_DUMP_EXIT"] = "1";
    // A systemctl of the test's own: what a child of the command inherits, a line for each call,
    // and no service.
    write_file(home_.root() + "/tools/systemctl",
               "#!/bin/sh\nfd=$(readlink /proc/$$/fd/" + std::to_string(handed_.get()) +
                   ") || fd=closed\necho \"$fd, variable ${KESTRUNE_CONFIG_HANDOFF_FD-unset}\" >>" +
                   shell_quote(log()) + "\nexit 3\n",
               0755);
    home_.prepend_path(home_.root() + "/tools");
  }

  std::string log() const { return home_.root() + "/systemctl.log"; }

  TempHome home_;
  Fd handed_{::memfd_create("kestrune-config", MFD_CLOEXEC)};
};

TEST_P(HandMadeHandOver, IsIgnoredAndLeftAsGiven) {
  const HandMadeCase& c = GetParam();
  ASSERT_TRUE(handed_);
  ASSERT_TRUE(write_all(handed_.get(), kHanded));
  write_file(home_.config_file(), c.file);
  home_.env["KESTRUNE_CONFIG_HANDOFF_FD"] = std::to_string(handed_.get());
  if (c.guard) home_.env["KESTRUNE_LIBRARY_PATH_READY"] = "1";
  RunOptions options;
  options.timeout_seconds = 60;
  options.kept_descriptors = {handed_.get()};
  const RunResult r = run_kestrune(home_, c.args, options);

  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  const std::string saved = read_file(home_.config_file());
  if (c.saved.empty()) {
    EXPECT_EQ(saved, c.file);
  }
  for (const std::string& part : c.saved) EXPECT_THAT(saved, ::testing::HasSubstr(part));
  EXPECT_THAT(saved, ::testing::Not(::testing::HasSubstr("handed")));
  if (c.starts_systemctl) {
    const std::string calls = read_file(log());
    EXPECT_NE(calls, "") << "systemctl was not asked";
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line, "/memfd:kestrune-config (deleted), variable unset");
  }
}

const std::string kFileDevice = "[audio]\ndevice = \"pipewire:file\"\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, HandMadeHandOver,
    ::testing::Values(HandMadeCase{"ConfigGet",
                                   kFileDevice,
                                   {"config", "get", "audio.device"},
                                   false,
                                   0,
                                   "pipewire:file\n",
                                   "",
                                   {},
                                   false},
                      HandMadeCase{"ConfigGetWithTheGuard",
                                   kFileDevice,
                                   {"config", "get", "audio.device"},
                                   true,
                                   0,
                                   "pipewire:file\n",
                                   "",
                                   {},
                                   false},
                      HandMadeCase{"ConfigSet",
                                   kFileDevice,
                                   {"config", "set", "daemon.max_text_bytes", "7"},
                                   false,
                                   0,
                                   "",
                                   "",
                                   {"device = \"pipewire:file\"", "max_text_bytes = 7"},
                                   true},
                      // Not started again: its own first image, which reads the file.
                      HandMadeCase{"SayNotStartedAgain",
                                   "[daemon]\nmax_text_bytes = 3\n",
                                   {"say", "--no-play", "hello"},
                                   false,
                                   1,
                                   "",
                                   "kestrune: text exceeds 3 bytes\n",
                                   {},
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
