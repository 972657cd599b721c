/*
 * Exercises the audio.cpp backend from configuration through synthesis. build_spec turns a
 * config::Config, the app paths and a runtime into a worker spec or a refusal, and create launches
 * a worker program and returns a backend whose generate and generate_into calls are served by that
 * worker. The fixture writes an empty model file and points the config at a fake library, so each
 * test starts from a configuration that passes validation and changes only what it needs. Later
 * tests kill the worker or script malformed replies. They check that a failed request is not
 * replayed, that the next request gets a new worker, and that a request refused before sending
 * leaves the worker in place.
 */
#include "backends/audio_cpp/backend.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixtures.hpp"
#include "support/harness.hpp"

namespace kestrune::audio_cpp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using testing::audiocpp::fake_dir;
using testing::audiocpp::fake_library;
using testing::audiocpp::read_lines;
using testing::audiocpp::scripted_worker;
using testing::audiocpp::worker_program;

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignoring SIGPIPE means a write to a worker that has died returns an error the backend can
    // report, rather than ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Several tests call setenv on these variables to steer the fake provider and worker, so they
    // are cleared before each test to keep one test's value from changing the next test's worker.
    for (const char* v : {"AUDIOCPP_FAKE_DIRECTIVES", "AUDIOCPP_FAKE_LOG", "FAKE_WORKER_MODE",
                          "FAKE_WORKER_AUDIO", "KESTRUNE_LIBRARY_PATH"})
      ::unsetenv(v);
    // An empty model file lets the fake provider load normally; tests write directive text into it
    // to script failures, as FailedRelaunchKeepsTheStoppedClient does.
    write_file(dir / "model.gguf", "");
    config.backend.library = fake_library();
    config.model.directory = dir.path();
    config.model.file = "model.gguf";
    // A positive step count keeps the Supertonic configuration valid, since zero steps is refused
    // (the "no steps" case).
    config.model.steps = 5;
    paths.config_file = dir / "config.toml";
    paths.data_dir = dir / "data";
  }

  // Builds through the public factory with the default runtime and the real worker program; tests
  // that need scripted replies pass scripted_worker instead.
  Result<std::unique_ptr<AudioCppBackend>> create(
      backend::Runtime runtime = backend::Runtime::Default,
      std::string program = worker_program()) {
    WorkerLaunch launch;
    launch.program = std::move(program);
    return AudioCppBackend::create(config, paths, runtime, launch);
  }

  TempDir dir;
  config::Config config;
  paths::AppPaths paths;
};

TEST_F(BackendTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    backend::Runtime runtime;
    std::string message;
  };
  using backend::Runtime;
  // Each case edits the valid fixture config and names the exact first refusal build_spec reports.
  // Cases with two faults pin which check comes first.
  const Case cases[] = {
      {"capital family", [](config::Config& c) { c.model.family = "Supertonic"; },
       Runtime::Openvino,
       "the audio.cpp backend requires model.family=\"supertonic\" or \"kokoro\"; got "
       "\"Supertonic\""},
      {"openvino before any file",
       [](config::Config& c) {
         // Both the library and the file are removed, yet the openvino refusal is the one
         // reported, so the runtime is checked before either of them.
         c.backend.library.reset();
         c.model.file = "";
       },
       Runtime::Openvino, "runtime=openvino uses Kestrune's direct OpenVINO provider"},
      {"no steps", [](config::Config& c) { c.model.steps = 0; }, Runtime::Default,
       "model.steps must be positive for Supertonic"},
      {"kokoro ignores steps",
       [](config::Config& c) {
         // Zero steps would be refused for Supertonic; for kokoro no steps check fires, and the
         // missing library is reported instead.
         c.model.family = "kokoro";
         c.model.steps = 0;
         c.backend.library.reset();
       },
       Runtime::Default,
       "audio.cpp provider was not found; install the packaged default or set backend.library"},
      {"no scope",
       [](config::Config& c) {
         c.backend.options = {{"threads", "1"}};
       },
       Runtime::Default,
       "audio.cpp backend option \"threads\" has no scope; use load.NAME, session.NAME, or "
       "request.NAME"},
      {"empty name",
       [](config::Config& c) {
         c.backend.options = {{"load.", "1"}};
       },
       Runtime::Default, "audio.cpp backend option \"load.\" has an empty option name"},
      {"empty scope",
       [](config::Config& c) {
         c.backend.options = {{".x", "1"}};
       },
       Runtime::Default,
       "audio.cpp backend option \".x\" has unknown scope \"\"; use load, session, or request"},
      {"unknown scope",
       [](config::Config& c) {
         c.backend.options = {{"model.x", "1"}};
       },
       Runtime::Default,
       "audio.cpp backend option \"model.x\" has unknown scope \"model\"; use load, session, or "
       "request"},
      {"managed language",
       [](config::Config& c) {
         c.backend.options = {{"request.language", "de"}};
       },
       Runtime::Default,
       "audio.cpp request option \"language\" is managed by model.steps/model.language and "
       "cannot be overridden through backend.options"},
      {"managed steps",
       [](config::Config& c) {
         // The unscoped "x" is also invalid, but the managed-option refusal is the one reported.
         c.backend.options = {{"request.num_inference_steps", "2"}, {"x", "1"}};
       },
       Runtime::Default,
       "audio.cpp request option \"num_inference_steps\" is managed by "
       "model.steps/model.language and cannot be overridden through backend.options"},
      {"blank model file", [](config::Config& c) { c.model.file = " \t"; }, Runtime::Default,
       "model.file must name the audio.cpp GGUF model"},
      {"device id", [](config::Config& c) { c.backend.device_id = 2147483648u; }, Runtime::Cuda,
       "device_id is too large: out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring the saved config after each case keeps one case's edit from causing or hiding the
    // next case's refusal.
    config::Config saved = config;
    c.edit(config);
    auto spec = AudioCppBackend::build_spec(config, paths, c.runtime);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().render(), c.message);
    config = saved;
  }
}

// Every runtime except openvino maps to a compute backend name; openvino yields the same refusal
// that build_spec gives.
TEST(ComputeBackendTest, RuntimeNames) {
  using backend::Runtime;
  EXPECT_EQ(*compute_backend_name(Runtime::Default), "cpu");
  EXPECT_EQ(*compute_backend_name(Runtime::Cuda), "cuda");
  EXPECT_EQ(*compute_backend_name(Runtime::Vulkan), "vulkan");
  EXPECT_EQ(*compute_backend_name(Runtime::Hip), "hip");
  EXPECT_EQ(compute_backend_name(Runtime::Openvino).error().render(),
            "runtime=openvino uses Kestrune's direct OpenVINO provider");
}

TEST_F(BackendTest, SpecFromTheConfiguration) {
  config.model.family = "kokoro";
  config.model.language = "fr";
  config.backend.threads = 7;
  // 2147483647 is accepted and carried into spec->device, while one more, 2147483648, is refused
  // in the "device id" case, so this is the top of the accepted range.
  config.backend.device_id = 2147483647u;
  config.backend.device = "gpu";
  // Options are split at the first dot: the part before it picks the map, and everything after it,
  // dots included, becomes the key, so "session.a.b" lands as "a.b". load.language is allowed even
  // though request.language is refused as managed.
  config.backend.options = {
      {"load.language", "x"}, {"session.a.b", "1"}, {"request.seed", "3"}, {"load.cache", "on"}};
  auto spec = AudioCppBackend::build_spec(config, paths, backend::Runtime::Vulkan);
  ASSERT_TRUE(spec) << spec.error().render();
  EXPECT_EQ(spec->library, fake_library());
  EXPECT_EQ(spec->library_dirs, std::vector<std::string>{fake_dir()});
  // The model path is model.directory joined with model.file.
  EXPECT_EQ(spec->model, dir / "model.gguf");
  EXPECT_EQ(spec->backend, "vulkan");
  EXPECT_EQ(spec->family, "kokoro");
  EXPECT_EQ(spec->device, 2147483647);
  EXPECT_EQ(spec->threads, 7);
  EXPECT_EQ(spec->language, "fr");
  EXPECT_EQ(spec->steps, 5);
  EXPECT_EQ(spec->load_options,
            (std::map<std::string, std::string>{{"cache", "on"}, {"language", "x"}}));
  EXPECT_EQ(spec->session_options, (std::map<std::string, std::string>{{"a.b", "1"}}));
  EXPECT_EQ(spec->request_options, (std::map<std::string, std::string>{{"seed", "3"}}));
}

// Sample rate and voice count follow the family: 44100 Hz and 10 voices for supertonic, and 24000
// Hz and 54 voices for kokoro.
TEST_F(BackendTest, ConstantsPerFamily) {
  for (auto [family, rate, voices] :
       {std::tuple{"supertonic", 44100, 10}, std::tuple{"kokoro", 24000, 54}}) {
    config.model.family = family;
    auto backend = create();
    ASSERT_TRUE(backend) << backend.error().render();
    EXPECT_EQ((*backend)->kind(), "audiocpp");
    EXPECT_EQ((*backend)->sample_rate(), rate);
    EXPECT_EQ((*backend)->num_voices(), voices);
  }
}

TEST_F(BackendTest, WorkerErrorKeepsTheWorker) {
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  const pid_t first = (*backend)->worker_pid();
  // Voice 10 is one past the range 0..9. The worker refuses it with an ordinary error reply, so
  // the same process, with the same pid, serves the next request.
  auto refused = (*backend)->generate("Hello", 10, 1.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "audio.cpp synthesis failed: voice 10 is outside the Supertonic speaker range 0..9");
  auto samples = (*backend)->generate("Hello", 9, 1.0f);
  ASSERT_TRUE(samples) << samples.error().render();
  // The fake worker gives a tenth of a second per character: "Hello" is 5 characters, so 0.5 s at
  // 44100 Hz is 22050 samples.
  EXPECT_EQ(samples->size(), 22050u);
  EXPECT_EQ((*backend)->worker_pid(), first);
}

// One buffer filled again and again holds exactly each request's own samples: a shorter reply
// after a longer one leaves nothing of the longer one behind, and the buffer's storage is reused.
TEST_F(BackendTest, AReusedBufferHoldsExactlyEachReply) {
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  auto fresh_short = (*backend)->generate("Hi", 3, 1.0f);
  ASSERT_TRUE(fresh_short) << fresh_short.error().render();
  std::vector<float> kept;
  // 100 characters: ten seconds at 44.1 kHz.
  ASSERT_TRUE((*backend)->generate_into(std::string(100, 'a'), 7, 1.0f, kept));
  EXPECT_EQ(kept.size(), 441000u);
  // Recording the data pointer lets the test check that the later, shorter reply was written into
  // the same allocation.
  const float* storage = kept.data();
  ASSERT_TRUE((*backend)->generate_into("Hi", 3, 1.0f, kept));
  EXPECT_EQ(kept, *fresh_short);
  EXPECT_EQ(kept.data(), storage);
  // A refused request leaves the buffer without meaning; the next one fills it whole again.
  EXPECT_FALSE((*backend)->generate_into("Hi", 10, 1.0f, kept));
  ASSERT_TRUE((*backend)->generate_into("Hi", 3, 1.0f, kept));
  EXPECT_EQ(kept, *fresh_short);
}

// A request frame over the limit is refused before a byte of it is sent, so the worker is still
// in step and keeps serving.
TEST_F(BackendTest, OversizedRequestIsRefusedAndTheWorkerKeepsServing) {
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  const pid_t first = (*backend)->worker_pid();
  // The text alone is 24 bytes over the 1048576-byte frame limit, so the frame is refused before
  // it is written, and the error carries an empty kind.
  auto refused = (*backend)->generate(std::string(1'048'600, 'a'), 0, 1.0f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "audio.cpp worker frame exceeds 1048576 bytes");
  EXPECT_EQ(refused.error().kind(), "");
  auto samples = (*backend)->generate("Hello", 0, 1.0f);
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ((*backend)->worker_pid(), first);
}

TEST_F(BackendTest, WorkerKilledBetweenCallsFailsOnceWithoutReplayAndIsReplaced) {
  // Each call the fake provider receives is appended to this log, which lets the test see which
  // texts reached any worker.
  const std::string log = dir / "calls.log";
  ::setenv("AUDIOCPP_FAKE_LOG", log.c_str(), 1);
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  ASSERT_TRUE((*backend)->generate("One", 0, 1.0f));
  const pid_t first = (*backend)->worker_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Waits up to five seconds (500 × 10 ms) so that the next call meets a worker that is already
  // dead, not one that is still dying.
  for (int i = 0; i < 500 && !testing::gone_or_zombie(first); ++i)
    std::this_thread::sleep_for(10ms);

  // The first call after the kill fails and reports the signal. "Two" is counted zero times below,
  // so it was never retried on a fresh worker.
  auto failed = (*backend)->generate("Two", 0, 1.0f);
  ASSERT_FALSE(failed);
  const std::string message = failed.error().render();
  EXPECT_TRUE(message.starts_with("audio.cpp worker failed; request was not replayed: "))
      << message;
  EXPECT_NE(message.find("; worker exited with signal: 9 (SIGKILL)"), std::string::npos) << message;

  // The next request starts a new worker with a different pid, and its text reaches the provider
  // exactly once.
  auto again = (*backend)->generate("Three", 0, 1.0f);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_NE((*backend)->worker_pid(), first);
  auto lines = read_lines(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "request_set_text language=en text=Two"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "request_set_text language=en text=Three"), 1);
}

// Each FAKE_WORKER_AUDIO value makes the scripted worker send one malformed audio reply. Each one
// is reported with the not-replayed worker-failure prefix: a wrong rate, a zero count, one sample
// over the 67108864 limit, a non-finite value, or a cut-off payload.
TEST_F(BackendTest, BadPayloadsCountAsAFailedWorker) {
  struct Case {
    const char* audio;
    std::string message;
  };
  const std::string prefix = "audio.cpp worker failed; request was not replayed: ";
  const Case cases[] = {
      {"rate", prefix + "audio.cpp worker returned unexpected sample rate 16000"},
      {"zero", prefix + "audio.cpp worker declared 0 PCM samples; limit is 67108864"},
      {"too_many", prefix + "audio.cpp worker declared 67108865 PCM samples; limit is 67108864"},
      {"nan_4097", prefix + "audio.cpp worker returned non-finite PCM"},
      // The worker exits right after the partial payload; whether its status is known yet
      // when the error is diagnosed is a race, so only the start is fixed.
      {"truncated", prefix + "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    ::setenv("FAKE_WORKER_AUDIO", c.audio, 1);
    ::setenv("FAKE_WORKER_MODE", "serve", 1);
    auto backend = create(backend::Runtime::Default, scripted_worker());
    ASSERT_TRUE(backend) << backend.error().render();
    auto failed = (*backend)->generate("Hi", 0, 1.0f);
    ASSERT_FALSE(failed);
    // The worker's exit status is appended only when it is known in time, so both the bare message
    // and the message with a status suffix pass.
    EXPECT_TRUE(failed.error().render() == c.message ||
                failed.error().render().starts_with(c.message + "; worker exited with "))
        << failed.error().render();
  }
}

TEST_F(BackendTest, FailedRelaunchKeepsTheStoppedClient) {
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  // A worker that dies leaves a stopped client behind after the failed call.
  const pid_t first = (*backend)->worker_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  for (int i = 0; i < 500 && !testing::gone_or_zombie(first); ++i)
    std::this_thread::sleep_for(10ms);
  // This call meets the dead worker, fails, and leaves the backend holding a stopped client.
  ASSERT_FALSE((*backend)->generate("Hi", 0, 1.0f));
  // A failure directive in the model file makes the relaunch for the next request fail at model
  // load, and that restart error is what the call returns.
  write_file(dir / "model.gguf", "fail model_load\n");
  auto failed = (*backend)->generate("Hi", 0, 1.0f);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().render().starts_with(
      "restart audio.cpp worker for a new request: audio.cpp worker initialization failed: "
      "audio.cpp model load failed (7): fake model load failure"))
      << failed.error().render();
  // With the model restored, a further request relaunches and succeeds, so a failed relaunch does
  // not leave the backend unable to try again.
  write_file(dir / "model.gguf", "");
  EXPECT_TRUE((*backend)->generate("Hi", 0, 1.0f));
}

}  // namespace
}  // namespace kestrune::audio_cpp
