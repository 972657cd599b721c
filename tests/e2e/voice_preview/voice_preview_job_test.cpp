// A well-formed job through the built `__voice-preview` role with the audio.cpp stand-in: the
// sample file it writes, the player it must not start, and the voice it cannot resolve.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "setup/menu/voice_preview.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

struct WavFormat {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t data_bytes = 0;
};

// The format and data chunks of a RIFF WAV file; all zero when the file is not one.
WavFormat read_wav(const std::string& path) {
  const std::string b = read_file(path);
  WavFormat w;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return w;
  auto u16 = [&b](size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  auto u32 = [&b](size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt " && at + 24 <= b.size()) {
      w.format = u16(at + 8);
      w.channels = u16(at + 10);
      w.rate = u32(at + 12);
      w.bits = u16(at + 22);
    } else if (id == "data") {
      w.data_bytes = size;
    }
    at += 8 + size + (size & 1);
  }
  return w;
}

// The stand-in home with the fake players first on PATH, recording every start.
class PreviewJobHome : public ServeHome {
 public:
  PreviewJobHome() {
    env["FAKE_PLAYER_LOG"] = root() + "/player.log";
    env["AUDIOCPP_FAKE_PID_FILE"] = root() + "/provider.pids";
    fs::create_directories(root() + "/sample");
  }
  std::string output() const { return root() + "/sample/sample.wav"; }

  // The job the preview would send for `voice`: the stand-in provider and its model file.
  std::string job(std::int32_t voice) const {
    config::Config config;
    config.backend.library = fakes_build_dir() + "/audiocpp/libaudiocpp.so";
    config.model.directory = root() + "/model";
    config.model.file = "model.gguf";
    config.model.voice = voices::VoiceSelection::id(voice);
    const paths::AppPaths paths{config_file(), data_dir(), cache_dir(), state_dir(), runtime_dir()};
    return voice_preview::Job{config, paths, output()}.to_json().value();
  }
};

TEST(VoicePreviewJob, WritesAMono16BitWavAndStartsNoPlayer) {
  PreviewJobHome home;
  const RunResult r = run_kestrune(home, {"__voice-preview", home.job(3)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const WavFormat wav = read_wav(home.output());
  EXPECT_EQ(wav.format, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_GT(wav.rate, 0u);
  EXPECT_GT(wav.data_bytes, 0u);
  EXPECT_EQ(wav.data_bytes % 2, 0u);
  EXPECT_FALSE(exists(home.root() + "/player.log"));
  // Only the sample is written beside the job's output.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.root() + "/sample"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"sample.wav"});
  // The provider worker the role started is gone with it.
  ASSERT_TRUE(exists(home.root() + "/provider.pids"));
  std::istringstream pids(read_file(home.root() + "/provider.pids"));
  for (pid_t pid; pids >> pid;) {
    bool gone = gone_or_zombie(pid);
    for (int i = 0; i < 250 && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gone = gone_or_zombie(pid);
    }
    EXPECT_TRUE(gone) << pid;
  }
}

TEST(VoicePreviewJob, UnknownVoiceNamesTheChoices) {
  PreviewJobHome home;
  const RunResult r = run_kestrune(home, {"__voice-preview", home.job(42)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrune: voice 42 is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 (4), "
            "F1 (5), F2 (6), F3 (7), F4 (8), F5 (9)\n");
  EXPECT_FALSE(exists(home.output()));
  EXPECT_FALSE(exists(home.root() + "/player.log"));
}

}  // namespace
}  // namespace kestrune::testing
