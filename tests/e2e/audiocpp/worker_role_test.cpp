// The product's own executable playing the audio.cpp worker role, as the client starts it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "backends/audio_cpp/client.hpp"
#include "backends/audio_cpp/worker.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

std::string fake_dir() { return fakes_build_dir() + "/audiocpp"; }

// Only the family and the model file vary. The fake runs on CPU with one thread, English and 5
// steps.
audio_cpp::WorkerSpec spec_for(const std::string& family, const std::string& model) {
  audio_cpp::WorkerSpec spec;
  spec.library = fake_dir() + "/libaudiocpp.so";
  spec.library_dirs = {fake_dir()};
  spec.model = model;
  spec.backend = "cpu";
  spec.family = family;
  spec.threads = 1;
  spec.language = "en";
  spec.steps = 5;
  return spec;
}

// SIGPIPE is ignored so that writing to a worker that has closed its pipe returns an error instead
// of killing the test. The directives are cleared so the fake acts normally.
TEST(WorkerRole, TheExecutableServesFramesAndStopsCleanly) {
  std::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("AUDIOCPP_FAKE_DIRECTIVES");
  TempDir dir;
  write_file(dir / "model.gguf", "");
  for (auto [family, rate] : {std::pair{"supertonic", 44100}, std::pair{"kokoro", 24000}}) {
    SCOPED_TRACE(family);
    audio_cpp::WorkerLaunch launch;
    launch.program = kestrune_binary();
    auto client = audio_cpp::WorkerClient::launch(spec_for(family, dir / "model.gguf"), launch);
    ASSERT_TRUE(client) << client.error().render();
    ASSERT_TRUE((*client)->write_request(audio_cpp::GenerateRequest{"Hello", 1.0f, 1}));
    auto response = (*client)->read_response();
    ASSERT_TRUE(response) << response.error().render();
    auto* audio = std::get_if<audio_cpp::AudioResponse>(&*response);
    ASSERT_NE(audio, nullptr) << audio_cpp::describe(*response);
    EXPECT_EQ(audio->sample_rate, rate);
    auto samples = (*client)->read_audio(*audio);
    ASSERT_TRUE(samples) << samples.error().render();
    // Each reply must be half a second of audio: 22050 samples at 44100 Hz for supertonic, 12000
    // at 24000 Hz for kokoro.
    EXPECT_EQ(samples->size(), static_cast<std::size_t>(rate / 2));
    ASSERT_TRUE((*client)->stop());
    // Stopping must end the worker with status 0, not by a signal.
    EXPECT_EQ((*client)->exit_status()->describe(), "exit status: 0");
  }
}

// "{}" lacks `library`, so decoding fails first. The command exits with 1 and writes nothing on
// standard output.
TEST(WorkerRole, UnreadableSpecIsTheCommandsErrorAndNoFrame) {
  TempHome home;
  RunResult r = run_kestrune(home, {"__audiocpp-worker", "--spec", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kestrune: decode audio.cpp worker spec: missing field `library`"))
      << r.err;
}

}  // namespace
}  // namespace kestrune::testing
