/*
 * Exercises Engine::synthesize and Engine::load against backends defined only in this test.
 * synthesize is checked for the order of its input checks, the text it passes on, the WAV file it
 * writes and the sample buffer it keeps between requests. load is checked through a recording
 * factory: when a failed accelerated build is retried on the CPU, and what the loaded engine
 * reports. FakeBackend returns fixed audio or a fixed error and records every text it receives.
 * engine_with wraps a FakeBackend in an Engine without going through load.
 */
#include "engine/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/wav.hpp"
#include "support/harness.hpp"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns the same samples for every request, or fails with error when it is set. texts is mutable
// because generate is const and still records each call.
struct FakeBackend : TtsBackend {
  std::int32_t rate = 24000;
  std::int32_t voices = 10;
  std::vector<float> samples = {0.5f, -0.5f};
  std::optional<std::string> error;
  mutable std::vector<std::string> texts;

  std::string_view kind() const override { return "fake"; }
  std::int32_t sample_rate() const override { return rate; }
  std::int32_t num_voices() const override { return voices; }
  Result<std::vector<float>> generate(std::string_view text, std::int32_t, float) const override {
    texts.emplace_back(text);
    if (error) return fail(*error);
    return samples;
  }
};

// Assembles an Engine by hand, skipping load. rate and kind are read before the move, because the
// pointer is empty afterwards.
Engine engine_with(std::unique_ptr<FakeBackend> backend) {
  Engine e;
  e.model = "m";
  e.sample_rate = backend->rate;
  e.kind = backend->kind();
  e.backend = std::move(backend);
  return e;
}

// Valid only for engines whose backend is a FakeBackend, as engine_with builds them.
FakeBackend& fake(const Engine& e) { return static_cast<FakeBackend&>(*e.backend); }

// Each row breaks an earlier rule, or no more rules, than the row before. Blank text wins over a
// bad speed and voice. A bad speed wins over a model with no voices. Zero voices is reported
// before the range check. Both speed bounds are inclusive. With 10 voices the range is 0..9, so 10
// and -1 fail. A refused request never reaches the backend.
TEST(SynthesizeTest, ChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    float speed;
    std::int32_t voice;
    std::int32_t voices;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {" \n\t", 0.0f, 99, 0, "text must not be empty"},
      {"", 1.0f, 0, 10, "text must not be empty"},
      {"hi", 0.2499f, 99, 0, "speed must be finite and between 0.25 and 4.0"},
      {"hi", 4.0001f, 0, 10, "speed must be finite and between 0.25 and 4.0"},
      {"hi", inf, 0, 10, "speed must be finite and between 0.25 and 4.0"},
      {"hi", nan, 0, 10, "speed must be finite and between 0.25 and 4.0"},
      {"hi", 1.0f, 0, 0, "model m reported no voices"},
      {"hi", 1.0f, 10, 10, "voice 10 is outside the speaker range 0..9 for model m"},
      {"hi", 1.0f, -1, 10, "voice -1 is outside the speaker range 0..9 for model m"},
      {"hi", 0.25f, 9, 10, nullptr},
      {"hi", 4.0f, 0, 10, nullptr},
  };
  // One directory serves all rows; synthesize creates the nested a/b folders itself on accepted
  // rows.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    auto backend = std::make_unique<FakeBackend>();
    backend->voices = c.voices;
    Engine e = engine_with(std::move(backend));
    auto done = e.synthesize(c.text, c.voice, dir / "a/b/out.wav", c.speed);
    if (c.message) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().render(), c.message);
      EXPECT_TRUE(fake(e).texts.empty());
    } else {
      ASSERT_TRUE(done) << done.error().render();
    }
  }
}

// The backend gets the text as given, blanks and newline included, even though emptiness is judged
// after trimming. 48 bytes is a 44-byte WAV header plus two 16-bit samples.
TEST(SynthesizeTest, BackendGetsTheUntrimmedTextAndTheFileIsWritten) {
  TempDir dir;
  Engine e = engine_with(std::make_unique<FakeBackend>());
  const std::string out = dir / "x/y/out.wav";
  auto done = e.synthesize("  Hello \n", 3, out, 1.0f);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(fake(e).texts, (std::vector<std::string>{"  Hello \n"}));
  EXPECT_EQ(done->output, out);
  EXPECT_EQ(done->samples, 2u);
  EXPECT_EQ(done->sample_rate, 24000);
  EXPECT_EQ(fs::file_size(out), 48u);
}

// A backend that fills the caller's buffer in place, as the worker backends do.
struct InPlaceBackend : FakeBackend {
  // The address of the caller's buffer at each call, to show whether a later request reuses the
  // first request's storage.
  mutable std::vector<const float*> storage;
  Result<void> generate_into(std::string_view text, std::int32_t voice, float speed,
                             std::vector<float>& out) const override {
    // Recorded before assign, so it shows the buffer as the engine handed it over.
    storage.push_back(out.data());
    const std::vector<float> fresh = TRY(generate(text, voice, speed));
    out.assign(fresh.begin(), fresh.end());
    return {};
  }
};

// The engine keeps one sample buffer between requests: a shorter request after a longer one
// writes exactly its own samples, the second request fills the first one's buffer, and a
// buffer over the cap is not kept.
TEST(SynthesizeTest, TheSampleBufferIsKeptWithinItsCap) {
  TempDir dir;
  auto owned = std::make_unique<InPlaceBackend>();
  InPlaceBackend& backend = *owned;
  Engine e;
  e.model = "m";
  e.sample_rate = backend.rate;
  e.kind = backend.kind();
  e.backend = std::move(owned);

  // A 1000-sample request leaves at least 1000 floats of capacity kept.
  backend.samples.assign(1000, 0.25f);
  ASSERT_TRUE(e.synthesize("long", 0, dir / "long.wav", 1.0f));
  EXPECT_GE(e.kept_samples->kept_capacity(), 1000u);
  backend.samples = {0.5f, -0.5f};
  auto done = e.synthesize("short", 0, dir / "short.wav", 1.0f);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(done->samples, 2u);
  auto wav = wav::read_file(dir / "short.wav");
  ASSERT_TRUE(wav) << wav.error().render();
  // Only the two short samples are written, none of the 1000 left in the buffer. 16383 is 0.5 ×
  // 32767 with its fraction dropped.
  EXPECT_EQ(wav->samples, (std::vector<std::int16_t>{16383, -16383}));
  ASSERT_EQ(backend.storage.size(), 2u);
  // The first request got an empty buffer with no storage; the second got the first one's storage.
  EXPECT_EQ(backend.storage[0], nullptr);
  EXPECT_NE(backend.storage[1], nullptr);

  // Over the cap: 16 MiB of floats and one more.
  backend.samples.assign((kKeptBufferBytes / sizeof(float)) + 1, 0.0f);
  // The cap divided by sizeof(float), plus one, is the smallest float count whose bytes exceed the
  // cap. After this request the engine keeps no buffer at all.
  ASSERT_TRUE(e.synthesize("longest", 0, dir / "longest.wav", 1.0f));
  EXPECT_EQ(e.kept_samples->kept_capacity(), 0u);
}

TEST(SynthesizeTest, BareFileNameIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  // A bare name resolves against the working directory, which this points at the temp directory,
  // so there is no parent folder to create.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Engine e = engine_with(std::make_unique<FakeBackend>());
  auto done = e.synthesize("hi", 0, "plain.wav", 1.0f);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_TRUE(fs::exists(dir / "plain.wav"));
}

// An empty result and a result containing NaN are both refused with one message, and no file
// appears at the output path.
TEST(SynthesizeTest, BadAudioLeavesNoFile) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto samples : {std::vector<float>{}, std::vector<float>{0.1f, nan, 0.2f}}) {
    TempDir dir;
    auto backend = std::make_unique<FakeBackend>();
    backend->samples = samples;
    Engine e = engine_with(std::move(backend));
    const std::string out = dir / "sub/out.wav";
    auto done = e.synthesize("hi", 0, out, 1.0f);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().render(), "synthesis returned empty or non-finite audio");
    EXPECT_FALSE(fs::exists(out));
  }
}

// Backend errors pass through unchanged. A negative rate fails the conversion to the WAV rate
// type. An output path that is a directory fails when the file is created. A parent that is a
// regular file fails while creating directories. The last two carry the OS message and errno.
TEST(SynthesizeTest, OtherFailures) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir / "taken"));
  testing::write_file(dir / "file", "");
  struct Case {
    std::function<void(FakeBackend&)> edit;
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {[](FakeBackend& b) { b.error = "backend broke"; }, dir / "o.wav", "backend broke"},
      {[](FakeBackend& b) { b.rate = -1; }, dir / "o.wav",
       "invalid WAV sample rate: out of range integral type conversion attempted"},
      {[](FakeBackend&) {}, dir / "taken",
       "create WAV " + (dir / "taken") + ": Is a directory (os error 21)"},
      {[](FakeBackend&) {}, dir / "file/o.wav",
       "create output directory " + (dir / "file") + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto backend = std::make_unique<FakeBackend>();
    c.edit(*backend);
    Engine e = engine_with(std::move(backend));
    auto done = e.synthesize("hi", 0, c.output, 1.0f);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().render(), c.message);
  }
}

// A factory that records every build and fails the first `failures` of them.
struct Builds {
  // How many builds, counted from the first, fail before builds start succeeding.
  int failures = 0;
  std::vector<std::string> seen;  // "<runtime> <device> <device_id>"

  // The factory captures this, so the Builds object must outlive every load that uses it.
  BackendFactory factory() {
    return [this](const config::Config& c, const paths::AppPaths&,
                  backend::Runtime r) -> Result<std::unique_ptr<TtsBackend>> {
      seen.push_back(
          fmt::format("{} {} {}", backend::name(r), c.backend.device, c.backend.device_id));
      // seen.size() is already this build's 1-based number, so failures = 1 fails only the first
      // build and failures = 2 fails the first two.
      if (static_cast<int>(seen.size()) <= failures)
        return fail(Error("boom " + std::to_string(seen.size())).context("build"));
      return std::unique_ptr<TtsBackend>(std::make_unique<FakeBackend>());
    };
  }
};

// The rows pin the fallback rules. audiocpp falls back only from a non-default runtime, and its
// retry uses runtime default, device cpu and device_id 0. supertonic and kokoro-genai on openvino
// retry on openvino with device cpu, even when the device was already cpu, so the effective
// runtime stays openvino. Fallback::Error never retries. The warning still appears when the retry
// also fails, and then the error names both failures.
TEST(LoadTest, CpuFallbackTable) {
  using backend::Fallback;
  using backend::Runtime;
  struct Case {
    std::string kind;
    Runtime runtime;
    std::string device;
    Fallback fallback;
    int failures;
    std::vector<std::string> builds;
    bool warned;
    std::string error;  // empty: loads
    bool fallback_used;
    Runtime effective;
  };
  const std::string warning1 =
      "kestrune: warning: accelerated backend initialization failed: build: boom 1; falling back "
      "to cpu";
  const std::string both =
      "accelerated backend initialization failed (build: boom 1); CPU fallback also failed: "
      "build: boom 2";
  const Case cases[] = {
      {"audiocpp",
       Runtime::Cuda,
       "gpu",
       Fallback::Cpu,
       1,
       {"cuda gpu 3", "default cpu 0"},
       true,
       "",
       true,
       Runtime::Default},
      {"audiocpp",
       Runtime::Vulkan,
       "auto",
       Fallback::Cpu,
       2,
       {"vulkan auto 3", "default cpu 0"},
       true,
       both,
       false,
       Runtime::Default},
      {"audiocpp",
       Runtime::Cuda,
       "gpu",
       Fallback::Error,
       1,
       {"cuda gpu 3"},
       false,
       "build: boom 1",
       false,
       Runtime::Default},
      {"audiocpp",
       Runtime::Default,
       "auto",
       Fallback::Cpu,
       1,
       {"default auto 0"},
       false,
       "build: boom 1",
       false,
       Runtime::Default},
      {"audiocpp",
       Runtime::Cuda,
       "gpu",
       Fallback::Cpu,
       0,
       {"cuda gpu 3"},
       false,
       "",
       false,
       Runtime::Cuda},
      {"supertonic",
       Runtime::Openvino,
       "gpu",
       Fallback::Cpu,
       1,
       {"openvino gpu 0", "openvino cpu 0"},
       true,
       "",
       true,
       Runtime::Openvino},
      {"supertonic",
       Runtime::Openvino,
       "cpu",
       Fallback::Cpu,
       2,
       {"openvino cpu 0", "openvino cpu 0"},
       true,
       both,
       false,
       Runtime::Openvino},
      {"kokoro-genai",
       Runtime::Openvino,
       "npu",
       Fallback::Cpu,
       1,
       {"openvino npu 0", "openvino cpu 0"},
       true,
       "",
       true,
       Runtime::Openvino},
      // Qualifies but has no CPU configuration: the first error, no warning.
      {"supertonic",
       Runtime::Default,
       "auto",
       Fallback::Cpu,
       1,
       {"default auto 0"},
       false,
       "build: boom 1",
       false,
       Runtime::Default},
      {"supertonic",
       Runtime::Default,
       "CPU",
       Fallback::Cpu,
       1,
       {"default CPU 0"},
       false,
       "build: boom 1",
       false,
       Runtime::Default},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::string(backend::name(c.runtime)) + " " + c.device);
    config::Config config;
    config.backend.kind = c.kind;
    config.backend.runtime = c.runtime;
    config.backend.device = c.device;
    config.backend.fallback = c.fallback;
    // CUDA and Vulkan rows use device_id 3, so the retry's reset to 0 shows in the recorded
    // builds.
    config.backend.device_id = c.runtime == Runtime::Cuda || c.runtime == Runtime::Vulkan ? 3 : 0;
    config.model.name = "the-model";
    // load must leave the caller's config unchanged, even when it retries with other settings.
    const config::Config before = config;
    Builds builds;
    builds.failures = c.failures;
    std::vector<std::string> warnings;
    LoadHooks hooks{[&](const std::string& w) { warnings.push_back(w); }};
    auto engine = Engine::load(
        config,
        paths::AppPaths{dir / "config.toml", dir.path(), dir.path(), dir.path(), dir.path()},
        builds.factory(), hooks);
    EXPECT_EQ(builds.seen, c.builds);
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{warning1} : std::vector<std::string>{});
    EXPECT_EQ(config, before);
    if (!c.error.empty()) {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error().render(), c.error);
      continue;
    }
    ASSERT_TRUE(engine) << engine.error().render();
    EXPECT_EQ(engine->fallback_used, c.fallback_used);
    EXPECT_EQ(engine->effective_runtime, c.effective);
    EXPECT_EQ(engine->model, "the-model");
    EXPECT_EQ(engine->kind, "fake");
    EXPECT_EQ(engine->sample_rate, 24000);
    // A successful load records a positive duration.
    EXPECT_GT(engine->load_time.count(), 0);
  }
}

// threads = 0 fails validation, and the factory is never called.
TEST(LoadTest, InvalidBackendTableIsRefusedBeforeAnyBuild) {
  config::Config config;
  config.backend.threads = 0;
  Builds builds;
  auto engine = Engine::load(config, paths::AppPaths{}, builds.factory());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().render(), backend::BackendError::invalid_threads().message());
  EXPECT_TRUE(builds.seen.empty());
}

}  // namespace
}  // namespace kestrune::engine
