// The parent side of the provider probe, with the built executable or a scripted child playing
// the probe role.
#include "backends/audio_cpp/provider_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::audio_cpp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Canonical form lets the expected strings match the paths the probe passes on, such as the
// child's LD_LIBRARY_PATH.
std::string fake_dir() { return fs::canonical(testing::fakes_build_dir() + "/audiocpp"); }
std::string fake_library() { return fake_dir() + "/libaudiocpp.so"; }
// A separate child whose stderr text, exit code, signal and start log are driven by FAKE_PROBE_*
// variables.
std::string scripted_child() { return testing::fakes_build_dir() + "/probe/kestrune-fake-probe"; }

class ProviderProbeTest : public ::testing::Test {
 protected:
  ProviderProbeTest() {
    for (const char* v :
         {"AUDIOCPP_FAKE_DIRECTIVES", "AUDIOCPP_FAKE_ABI", "AUDIOCPP_FAKE_LOG", "FAKE_PROBE_STDERR",
          "FAKE_PROBE_EXIT", "FAKE_PROBE_LOG", "FAKE_PROBE_SLEEP", "FAKE_PROBE_SIGNAL"})
      ::unsetenv(v);
    ::setenv("AUDIOCPP_FAKE_PID_FILE", (dir / "pids").c_str(), 1);
    config.backend.library = fake_library();
    hooks.program = testing::kestrune_binary();
  }
  // Unsetting here keeps a later test from writing pids into a deleted directory.
  ~ProviderProbeTest() override { ::unsetenv("AUDIOCPP_FAKE_PID_FILE"); }

  Result<std::string> run() {
    return probe_provider(config, dir / "config.toml", hooks, runtime::ProcessInputs{});
  }
  // Every probe process the stand-in saw has ended and been reaped.
  void expect_no_survivor() {
    if (!testing::exists(dir / "pids")) return;
    std::string pids = testing::read_file(dir / "pids");
    for (std::size_t at = 0; at < pids.size();) {
      std::size_t end = pids.find('\n', at);
      pid_t pid = std::stoi(pids.substr(at, end - at));
      // A process that has exited but not been reaped still accepts signal 0, so this check fails
      // unless the parent both killed and reaped it.
      EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " survived";
      at = end + 1;
    }
  }

  TempDir dir;
  config::Config config;
  ProviderProbeHooks hooks;
};

TEST_F(ProviderProbeTest, PassingProviderGivesItsPath) {
  for (const char* family : {"supertonic", "kokoro"}) {
    config.model.family = family;
    auto library = run();
    ASSERT_TRUE(library) << library.error().render();
    EXPECT_EQ(*library, fake_library());
  }
}

TEST_F(ProviderProbeTest, ChildsErrorLineIsTheFailure) {
  // This variant registers only supertonic, so asking for kokoro fails in the child, and the
  // child's error line follows the failure prefix.
  config.backend.library = fake_dir() + "/variants/one-family/libaudiocpp.so";
  config.model.family = "kokoro";
  auto library = run();
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().render(),
            "audio.cpp provider probe failed: kestrune: audio.cpp provider is missing required "
            "model family kokoro_tts; install a provider built with that family (registered: "
            "supertonic)");
}

TEST_F(ProviderProbeTest, OldInterfaceFailsInTheChild) {
  ::setenv("AUDIOCPP_FAKE_ABI", "0x000009", 1);
  // The variable is unset before the asserts, so a failed check cannot leave it set for the rest
  // of this test.
  auto library = run();
  ::unsetenv("AUDIOCPP_FAKE_ABI");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().render(),
            "audio.cpp provider probe failed: kestrune: audio.cpp ABI 0.0.9 is incompatible; "
            "expected 0.1 or newer with the same major");
}

TEST_F(ProviderProbeTest, AbortIsReportedByItsSignalWithoutCore) {
  ::setenv("AUDIOCPP_FAKE_DIRECTIVES", "abort registry_create", 1);
  auto library = run();
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().render(), "audio.cpp provider probe failed with signal: 6 (SIGABRT)");
  expect_no_survivor();
}

TEST_F(ProviderProbeTest, HangIsKilledAtTheLimitAndReaped) {
  ::setenv("AUDIOCPP_FAKE_DIRECTIVES", "hang registry_create", 1);
  // The limit has to pass while the provider hangs (its pid is written just before), not while
  // the probe is still starting; a busy machine starts it later, so the limit doubles until the
  // hang was reached in time.
  for (hooks.limit = std::chrono::milliseconds(400); !testing::exists(dir / "pids");
       hooks.limit *= 2) {
    // Starting at 400 ms and doubling, the eighth attempt runs at 51.2 s; one more doubling (102.4
    // s) exceeds 60 s and ends the test.
    ASSERT_LE(hooks.limit, std::chrono::seconds(60)) << "the probe never reached the provider";
    auto library = run();
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().render(), "audio.cpp provider probe timed out");
  }
  expect_no_survivor();
}

TEST_F(ProviderProbeTest, ChattyChildIsDrainedAndItsLastWordsKept) {
  ::setenv("AUDIOCPP_FAKE_DIRECTIVES", "registry_stderr_bytes 200000; fail registry_create", 1);
  const auto started = std::chrono::steady_clock::now();
  auto library = run();
  ASSERT_FALSE(library);
  // Well before the limit: a child blocked on a full pipe would only end at it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, hooks.limit / 2);
  const std::string message = library.error().render();
  // The message begins with filler, which shows that the front of the output was dropped and its
  // end was kept.
  EXPECT_TRUE(message.starts_with("audio.cpp provider probe failed: eeee"))
      << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with("\nkestrune: audio.cpp registry creation failed (7)"));
  // The 64 spare bytes leave room for the "audio.cpp provider probe failed: " prefix.
  EXPECT_LE(message.size(), provider_probe_stderr_limit + 64);
}

TEST_F(ProviderProbeTest, MissingProviderStartsNothing) {
  // Without a configured library, discovery finds nothing and the probe must fail before spawning;
  // the absent start log shows the child never ran.
  config.backend.library.reset();
  ::setenv("FAKE_PROBE_LOG", (dir / "started").c_str(), 1);
  hooks.program = scripted_child();
  auto library = run();
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().render(),
            "audio.cpp provider was not found; install the packaged default or set "
            "backend.library");
  EXPECT_FALSE(testing::exists(dir / "started"));
}

// The fields are strings because they are passed as environment values; an empty signal means the
// child raises none.
struct ScriptedCase {
  const char* name;
  const char* stderr_text;
  const char* exit_code;
  const char* signal;
  std::optional<std::string> error;  // nothing: success
};

class ScriptedProviderProbe : public ProviderProbeTest,
                              public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedProviderProbe, ReadsTheChildsStatusAndText) {
  const ScriptedCase& c = GetParam();
  hooks.program = scripted_child();
  ::setenv("FAKE_PROBE_STDERR", c.stderr_text, 1);
  ::setenv("FAKE_PROBE_EXIT", c.exit_code, 1);
  ::setenv("FAKE_PROBE_SIGNAL", c.signal, 1);
  ::setenv("FAKE_PROBE_LOG", (dir / "started").c_str(), 1);
  auto library = run();
  if (c.error) {
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().render(), *c.error);
  } else {
    ASSERT_TRUE(library) << library.error().render();
  }
  // The child's loader path is exactly the chosen directories and its spec follows the role.
  std::string log = testing::read_file(dir / "started");
  // The family was not set in the config, so it appears as supertonic in the spec.
  EXPECT_TRUE(log.starts_with(
      "__audiocpp-probe --spec {\"library\":\"" + fake_library() + "\",\"library_dirs\":[\"" +
      fake_dir() + "\"],\"family\":\"supertonic\"}\nLD_LIBRARY_PATH=" + fake_dir() + "\n"))
      << log;
}

// Text with exit 0 is still success, a lone newline falls back to the exit status, text is
// trimmed, non-UTF-8 text gives its own error, and a signal takes precedence even with exit code
// 0. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Children, ScriptedProviderProbe,
    ::testing::Values(
        ScriptedCase{"TextWithSuccessIsSuccess", "warning: noisy provider\n", "0", "", {}},
        ScriptedCase{"LoneNewlineGivesTheStatus", "\n", "1", "",
                     "audio.cpp provider probe failed with exit status: 1"},
        ScriptedCase{"TextIsTrimmed", "  broken provider \n\n", "2", "",
                     "audio.cpp provider probe failed: broken provider"},
        ScriptedCase{"NonUtf8TextCannotBeRead", "bad \xff byte\n", "1", "",
                     "read audio.cpp provider probe error: stream did not contain valid UTF-8"},
        ScriptedCase{"SignalWithoutText", "", "0", "11",
                     "audio.cpp provider probe failed with signal: 11 (SIGSEGV)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JoinLibraryPath, RefusesWhatTheLoaderWouldMisread) {
  // Each entry must be absolute and free of ":", and an empty list joins to an empty string.
  EXPECT_EQ(join_library_path({"/a", "/b/c"}).value(), "/a:/b/c");
  EXPECT_EQ(join_library_path({}).value(), "");
  EXPECT_EQ(join_library_path({"/a:b"}).error().render(),
            "library directory /a:b contains the path separator \":\"");
  EXPECT_EQ(join_library_path({"lib"}).error().render(),
            "library directory \"lib\" is not absolute");
  EXPECT_EQ(join_library_path({""}).error().render(), "library directory \"\" is not absolute");
}

// Encoding writes keys in a fixed order. Decoding accepts any order, skips unknown keys even when
// nested, and refuses a duplicate key with its position. A path that is not valid UTF-8 cannot be
// encoded.
TEST(ProbeSpec, RoundTripsAndSkipsUnknownKeys) {
  ProviderProbeSpec spec{"/lib/libaudiocpp.so", {"/lib", "/opt"}, "kokoro"};
  auto text = encode_probe_spec(spec);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"library":"/lib/libaudiocpp.so","library_dirs":["/lib","/opt"],"family":"kokoro"})");
  EXPECT_EQ(decode_probe_spec(*text).value(), spec);
  EXPECT_EQ(
      decode_probe_spec(R"({"x":{"y":[1]},"family":"f","library":"l","library_dirs":[]})").value(),
      (ProviderProbeSpec{"l", {}, "f"}));
  EXPECT_EQ(decode_probe_spec(R"({"library":"l","library":"m","library_dirs":[],"family":"f"})")
                .error()
                .render(),
            "duplicate field `library` at line 1 column 24");
  EXPECT_EQ(encode_probe_spec({"/bad\xff", {}, "supertonic"}).error().render(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrune::audio_cpp
