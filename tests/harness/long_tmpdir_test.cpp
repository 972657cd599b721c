// A TMPDIR longer than a Unix socket's path may be, and holding a space, as build farms give: the
// tests' files go there, their sockets into short private directories under /tmp (in the run's
// directory there), so a private PipeWire session and a daemon started under it both answer, and
// nothing is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/daemon_support.hpp"
#include "support/harness.hpp"
#include "support/pipewire_session.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTmpdirBytes = 120;

TEST(LongTmpdir, TakesASessionAndADaemonThatBothAnswer) {
  if (auto why = pipewire_session_unavailable()) GTEST_SKIP() << *why;
  TempDir outer;
  std::string tmpdir = outer / "a b/";
  tmpdir += std::string(tmpdir.size() < kTmpdirBytes ? kTmpdirBytes - tmpdir.size() : 1, 't');
  fs::create_directories(tmpdir);
  ScopedEnv env;
  env.set("TMPDIR", tmpdir);
  std::string runtime;
  {
    ServeHome home;
    EXPECT_TRUE(home.root().starts_with(tmpdir + "/")) << home.root();
    runtime = home.xdg_runtime_dir();
    EXPECT_EQ(fs::path(runtime).parent_path(), run_tmp_dir());
    struct stat st {};
    ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    PipeWireSession session(home.xdg_runtime_dir(), home.envp());
    for (const auto& [name, value] : session.env()) home.env[name] = value;
    home.only_tools({"pw-play", "pw-dump"});
    Daemon daemon(home);

    RunResult r = run_kestrune(home, {"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto status = nlohmann::json::parse(r.out);
    EXPECT_EQ(status["running"], true) << r.out;
    EXPECT_EQ(status["pid"], daemon.pid()) << r.out;

    r = run_kestrune(home, {"audio-devices"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\npipewire:") + kTestSink + "\tKestrune Test Sink\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_FALSE(exists(runtime));
  EXPECT_TRUE(fs::is_empty(tmpdir));
}

}  // namespace
}  // namespace kestrune::testing
