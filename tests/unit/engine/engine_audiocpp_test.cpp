// The engine driving the default backend through a real worker process and the provider stand-in.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "backends/audio_cpp/backend.hpp"
#include "backends/factory.hpp"
#include "engine/engine.hpp"
#include "support/harness.hpp"

namespace kestrune::engine {
namespace {

using testing::TempDir;

// Build directory holding the audio.cpp fakes: the worker program and the library set in SetUp.
std::string fake_dir() { return testing::fakes_build_dir() + "/audiocpp"; }

// The real dispatch, except that audio.cpp workers are this test program's worker stand-in
// (the test binary's own image cannot play the worker role).
Result<std::unique_ptr<TtsBackend>> build_with_test_worker(const config::Config& c,
                                                           const paths::AppPaths& p,
                                                           backend::Runtime r) {
  // Only audiocpp builds are redirected; other kinds use the ordinary factory.
  if (c.backend.kind != "audiocpp") return backends::build_backend(c, p, r);
  audio_cpp::WorkerLaunch launch;
  launch.program = fake_dir() + "/kestrune-audiocpp-worker";
  auto built = TRY(audio_cpp::AudioCppBackend::create(c, p, r, launch));
  return std::unique_ptr<TtsBackend>(std::move(built));
}

// Collects each warning line in order, so a test can compare the whole list.
LoadHooks catching_warnings(std::vector<std::string>* warnings) {
  return LoadHooks{[warnings](const std::string& line) { warnings->push_back(line); }};
}

class EngineAudioCppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, writing to a worker that has exited fails with EPIPE instead of ending
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("AUDIOCPP_FAKE_DIRECTIVES");
    ::unsetenv("KESTRUNE_LIBRARY_PATH");
    ::setenv("AUDIOCPP_FAKE_LOG", log.c_str(), 1);
    testing::write_file(dir / "config.toml", "");
    config.backend.library = fake_dir() + "/libaudiocpp.so";
    // The second path is the data directory; the first test places its model files under its
    // models folder.
    paths = {dir / "config.toml", dir / "data", dir / "cache", dir / "state", dir / "run"};
  }

  // Declared before log, so it is constructed first, because log's initializer needs its path.
  TempDir dir;
  std::string log = dir / "calls.log";
  config::Config config;
  paths::AppPaths paths;
};

TEST_F(EngineAudioCppTest, BothFamiliesWriteWavFilesThatAnIndependentReaderAccepts) {
  struct Case {
    std::string family;
    std::string name;
    std::string file;
    std::int32_t voice;
    std::string expected;  // channels, width, rate, frames
  };
  // 22050 frames at 44100 Hz and 12000 frames at 24000 Hz are both half a second of mono 16-bit
  // audio.
  const Case cases[] = {
      {"supertonic", "supertonic-3-gguf", "supertonic.gguf", 9, "1 2 44100 22050"},
      {"kokoro", "kokoro-gguf", "kokoro.gguf", 53, "1 2 24000 12000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    config.model.family = c.family;
    config.model.name = c.name;
    config.model.file = c.file;
    std::filesystem::create_directories(dir / ("data/models/" + c.name));
    testing::write_file(dir / ("data/models/" + c.name + "/" + c.file), "");
    std::vector<std::string> warnings;
    auto engine = Engine::load(config, paths, build_with_test_worker, catching_warnings(&warnings));
    ASSERT_TRUE(engine) << engine.error().render();
    EXPECT_EQ(engine->kind, "audiocpp");
    EXPECT_FALSE(engine->fallback_used);
    EXPECT_EQ(engine->model, c.name);
    const std::string out = dir / ("out/" + c.family + ".wav");
    auto done = engine->synthesize("Hello", c.voice, out, 1.0f);
    ASSERT_TRUE(done) << done.error().render();
    // Python's wave module reads the file on its own and fails if every audio byte is zero.
    auto run = testing::run_program(
        {"/usr/bin/python3", "-c",
         "import wave,sys\n"
         "w=wave.open(sys.argv[1])\n"
         "d=w.readframes(w.getnframes())\n"
         "assert any(d), 'silent'\n"
         "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes())",
         out},
        {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected + "\n");
    EXPECT_TRUE(warnings.empty());
  }
  // Only the Kokoro worker was told where its eSpeak data lives.
  auto lines = testing::read_file(log);
  // One worker ran with the eSpeak variable unset, and the other with it pointing into the Kokoro
  // model directory.
  EXPECT_NE(lines.find("env AUDIOCPP_ESPEAK_DATA=(unset)"), std::string::npos);
  EXPECT_NE(lines.find("env AUDIOCPP_ESPEAK_DATA=" + dir.path() +
                       "/data/models/kokoro-gguf/espeak-ng-data.bin"),
            std::string::npos);
}

// The audio.cpp backend refuses the openvino runtime. With CPU fallback, the engine rebuilds on
// the default runtime and warns once.
TEST_F(EngineAudioCppTest, OpenvinoRuntimeFallsBackToTheCpuWorker) {
  config.backend.runtime = backend::Runtime::Openvino;
  config.backend.device = "gpu";
  config.backend.fallback = backend::Fallback::Cpu;
  // With a directory set, the model file is taken from it rather than from data/models.
  config.model.directory = dir.path();
  config.model.file = "model.gguf";
  testing::write_file(dir / "model.gguf", "");
  std::vector<std::string> warnings;
  auto engine = Engine::load(config, paths, build_with_test_worker, catching_warnings(&warnings));
  ASSERT_TRUE(engine) << engine.error().render();
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "kestrune: warning: accelerated backend initialization failed: "
                          "runtime=openvino uses Kestrune's direct OpenVINO provider; falling "
                          "back to cpu"});
  EXPECT_TRUE(engine->fallback_used);
  EXPECT_EQ(engine->effective_runtime, backend::Runtime::Default);
  // The cast holds only because the loaded kind is audiocpp.
  EXPECT_EQ(static_cast<const audio_cpp::AudioCppBackend&>(*engine->backend).spec().backend, "cpu");
}

}  // namespace
}  // namespace kestrune::engine
