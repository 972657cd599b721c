/*
 * Drives SupertonicFrontend::generate_with_shapes on the tiny model against FakePipeline, then
 * reads the recorded calls. The tests check the graph order, the name, type, shape and values of
 * every input, and how steps and graphs chain. They also check static-shape padding and bucket
 * choice, silence between chunks, seeded noise, and the length helpers. Parameterised tables pin
 * the exact error message for each bad input or failing graph.
 */
#include "backends/supertonic/generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "backends/supertonic/model_files.hpp"
#include "fixtures.hpp"

namespace kestrune::supertonic {
namespace {

using testing::supertonic::f32_data;
using testing::supertonic::FakePipeline;
using testing::supertonic::i64_data;
using testing::supertonic::RecordedCall;
using testing::supertonic::TinyModel;

using Shape = std::vector<std::int64_t>;

// The tiny model's indexer is the identity over 128 entries, so the expected text_ids are just the
// code points of the normalized text.
std::vector<std::int64_t> code_points(std::u32string_view s) {
  return std::vector<std::int64_t>(s.begin(), s.end());
}

// A recorded input without its values: its name, whether it holds floats (otherwise int64), and
// its shape.
struct Seen {
  std::string name;
  bool f32;
  Shape shape;
};

// Keeps the inputs in order, so comparing with an expected list also checks the order the frontend
// passes them in.
std::vector<Seen> seen(const RecordedCall& call) {
  std::vector<Seen> out;
  for (const NamedTensor& t : call.inputs)
    out.push_back({t.name(), std::holds_alternative<std::vector<float>>(t.data()), t.shape()});
  return out;
}

bool operator==(const Seen& a, const Seen& b) {
  return a.name == b.name && a.f32 == b.f32 && a.shape == b.shape;
}
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.name << (s.f32 ? " f32 " : " i64 ") << format_shape(s.shape);
}

class SupertonicGenerate : public ::testing::Test {
 protected:
  TinyModel model;
  FakePipeline pipeline;

  // Builds the frontend anew on each call, so option changes a test makes beforehand, such as
  // silence_duration or seed, are read. Voice 3 is the default, so its style values start at 300
  // (ttl) and 350 (dp).
  Result<std::vector<float>> generate(std::string_view text, std::int32_t voice = 3,
                                      float speed = 1.0f, bool static_shapes = false) {
    const SupertonicFrontend frontend = model.frontend();
    return frontend.generate_with_shapes(pipeline, text, voice, speed, static_shapes);
  }
};

TEST_F(SupertonicGenerate, OneChunkRunsTheGraphsInOrder) {
  // "Hello" becomes "<en>Hello.</en>", gaining a period: 4 + 6 + 5 = 15 tokens. A 1 s duration at
  // 8000 Hz is 8000 samples, or 1000 latent frames of 8, and the vocoder turns 1000 × 8 into 8000
  // samples of 0.25.
  auto samples = generate("Hello");
  ASSERT_TRUE(samples) << samples.error().render();

  std::vector<Graph> graphs;
  std::vector<std::string> outputs;
  for (const RecordedCall& c : pipeline.calls) {
    graphs.push_back(c.graph);
    outputs.push_back(c.output);
  }
  EXPECT_EQ(graphs, (std::vector<Graph>{Graph::DurationPredictor, Graph::TextEncoder,
                                        Graph::VectorEstimator, Graph::VectorEstimator,
                                        Graph::VectorEstimator, Graph::Vocoder}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"duration", "text_emb", "denoised_latent",
                                               "denoised_latent", "denoised_latent", "wav_tts"}));

  const RecordedCall& duration = pipeline.calls[0];
  EXPECT_EQ(seen(duration), (std::vector<Seen>{{"text_ids", false, {1, 15}},
                                               {"style_dp", true, {1, 2, 2}},
                                               {"text_mask", true, {1, 1, 15}}}));
  EXPECT_EQ(i64_data(duration.input("text_ids")), code_points(U"<en>Hello.</en>"));
  // Voice 3's dp block of shape [1, 2, 2] holds 4 values starting at 100 × 3 + 50 = 350.
  EXPECT_EQ(f32_data(duration.input("style_dp")), (std::vector<float>{350, 351, 352, 353}));
  EXPECT_EQ(f32_data(duration.input("text_mask")), std::vector<float>(15, 1.0f));

  const RecordedCall& encoder = pipeline.calls[1];
  EXPECT_EQ(seen(encoder), (std::vector<Seen>{{"text_ids", false, {1, 15}},
                                              {"style_ttl", true, {1, 2, 3}},
                                              {"text_mask", true, {1, 1, 15}}}));
  EXPECT_EQ(f32_data(encoder.input("style_ttl")),
            (std::vector<float>{300, 301, 302, 303, 304, 305}));

  for (int step = 0; step < 3; ++step) {
    const RecordedCall& estimator = pipeline.calls[2 + step];
    SCOPED_TRACE(step);
    EXPECT_EQ(seen(estimator), (std::vector<Seen>{{"noisy_latent", true, {1, 6, 1000}},
                                                  {"text_emb", true, {1, 4, 15}},
                                                  {"style_ttl", true, {1, 2, 3}},
                                                  {"latent_mask", true, {1, 1, 1000}},
                                                  {"text_mask", true, {1, 1, 15}},
                                                  {"current_step", true, {1}},
                                                  {"total_step", true, {1}}}));
    // text_emb is the encoder's output passed on unchanged. From step 1 on, noisy_latent is the
    // previous step's output, so the three steps chain.
    EXPECT_EQ(estimator.input("text_emb").data(), encoder.result->data());
    EXPECT_EQ(f32_data(estimator.input("style_ttl")),
              (std::vector<float>{300, 301, 302, 303, 304, 305}));
    EXPECT_EQ(f32_data(estimator.input("latent_mask")), std::vector<float>(1000, 1.0f));
    EXPECT_EQ(f32_data(estimator.input("current_step")), std::vector<float>{float(step)});
    EXPECT_EQ(f32_data(estimator.input("total_step")), std::vector<float>{3.0f});
    if (step > 0) {
      EXPECT_EQ(estimator.input("noisy_latent").data(), pipeline.calls[1 + step].result->data());
    }
  }

  const RecordedCall& vocoder = pipeline.calls[5];
  EXPECT_EQ(seen(vocoder), (std::vector<Seen>{{"latent", true, {1, 6, 1000}}}));
  // The vocoder gets the last estimator step's latent, so every step feeds the audio.
  EXPECT_EQ(vocoder.input("latent").data(), pipeline.calls[4].result->data());
  EXPECT_EQ(*samples, std::vector<float>(8000, 0.25f));
}

TEST_F(SupertonicGenerate, VoicesTakeTheirOwnStyleBlocks) {
  // Voice 9 selects 950 and 900, and voice 0 selects 50, so the voice index picks the block
  // directly.
  ASSERT_TRUE(generate("Hi", 9));
  EXPECT_EQ(f32_data(pipeline.calls[0].input("style_dp")),
            (std::vector<float>{950, 951, 952, 953}));
  EXPECT_EQ(f32_data(pipeline.calls[1].input("style_ttl")),
            (std::vector<float>{900, 901, 902, 903, 904, 905}));
  // Clearing calls makes the next generation's calls start again at index 0.
  pipeline.calls.clear();
  ASSERT_TRUE(generate("Hi", 0));
  EXPECT_EQ(f32_data(pipeline.calls[0].input("style_dp")), (std::vector<float>{50, 51, 52, 53}));
}

// Every channel's frames from `used` on are zero in a [1, channels, frames] latent.
void expect_padding_zero(const NamedTensor& latent, std::int64_t used) {
  // Index k × frames + j follows the row-major layout of a [1, channels, frames] tensor. An ASSERT
  // failure here leaves only this helper, not the calling test.
  const auto& values = f32_data(latent);
  const std::int64_t frames = latent.shape()[2];
  for (std::int64_t k = 0; k < latent.shape()[1]; ++k)
    for (std::int64_t j = used; j < frames; ++j)
      ASSERT_EQ(values[static_cast<std::size_t>(k * frames + j)], 0.0f)
          << latent.name() << " channel " << k << " frame " << j;
  // The frames in use are not: the fake estimator adds 1 at every step.
  EXPECT_NE(values[static_cast<std::size_t>(used - 1)], 0.0f);
}

TEST_F(SupertonicGenerate, StaticShapesPadTokensAndLatent) {
  // 0.1 s at 8000 Hz is 800 samples, or 100 frames, which go into the 128-frame bucket. The 15
  // tokens are padded with id 0 to 320, and the mask is 1 only over the real tokens.
  pipeline.durations = {0.1f};
  auto samples = generate("Hello", 3, 1.0f, true);
  ASSERT_TRUE(samples) << samples.error().render();
  ASSERT_EQ(pipeline.calls.size(), 6u);

  std::vector<std::int64_t> ids = code_points(U"<en>Hello.</en>");
  ids.resize(320, 0);
  std::vector<float> mask(320, 0.0f);
  std::fill_n(mask.begin(), 15, 1.0f);
  for (int i : {0, 1}) {
    EXPECT_EQ(pipeline.calls[i].input("text_ids").shape(), (Shape{1, 320}));
    EXPECT_EQ(i64_data(pipeline.calls[i].input("text_ids")), ids);
    EXPECT_EQ(f32_data(pipeline.calls[i].input("text_mask")), mask);
  }
  std::vector<float> latent_mask(128, 0.0f);
  std::fill_n(latent_mask.begin(), 100, 1.0f);
  for (int step = 0; step < 3; ++step) {
    const RecordedCall& estimator = pipeline.calls[2 + step];
    SCOPED_TRACE(step);
    EXPECT_EQ(estimator.input("noisy_latent").shape(), (Shape{1, 6, 128}));
    EXPECT_EQ(estimator.input("text_mask").shape(), (Shape{1, 1, 320}));
    EXPECT_EQ(f32_data(estimator.input("latent_mask")), latent_mask);
    // The fake estimator adds 1 to every value. Padding found zero again at steps 1 and 2, and at
    // the vocoder, means generation zeroes it before each of those calls.
    expect_padding_zero(estimator.input("noisy_latent"), 100);
  }
  expect_padding_zero(pipeline.calls[5].input("latent"), 100);
  // 0.1 s at 8000 Hz: 800 of the vocoder's 1024 samples.
  EXPECT_EQ(samples->size(), 800u);
}

// One static-shape case: the predicted duration, and either the bucket width the latent must get
// or 0 with the refusal message.
struct Bucket {
  std::string name;
  bool coarse;  // 8192 Hz and 128 samples per latent frame instead of the tiny model's 8000 and 8
  float seconds;
  std::int64_t frames;  // 0: refused
  std::string message;
};

void PrintTo(const Bucket& b, std::ostream* os) { *os << b.name; }

class SupertonicStaticBucket : public ::testing::TestWithParam<Bucket> {};

TEST_P(SupertonicStaticBucket, LatentGoesToTheSmallestBucket) {
  TinyModel model;
  // The coarse rows rewrite tts.json with the 8192 Hz, 128-samples-per-frame geometry the `coarse`
  // field describes; the latent still has 6 channels.
  if (GetParam().coarse)
    model.write(
        "onnx/tts.json",
        R"({"ae":{"sample_rate":8192,"base_chunk_size":64},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
  FakePipeline pipeline;
  pipeline.durations = {GetParam().seconds};
  auto samples = model.frontend().generate_with_shapes(pipeline, "Hi", 0, 1.0f, true);
  if (GetParam().frames == 0) {
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().render(), GetParam().message);
    return;
  }
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(pipeline.calls.back().input("latent").shape(), (Shape{1, 6, GetParam().frames}));
  // Counting the 1s in latent_mask gives the frames in use, worked out the same way from the
  // duration raised to at least 0.1 s.
  const auto used = f32_data(pipeline.calls_of(Graph::VectorEstimator)[0]->input("latent_mask"));
  EXPECT_EQ(std::count(used.begin(), used.end(), 1.0f),
            latent_frames(
                audio_samples(std::max(GetParam().seconds, 0.1f), GetParam().coarse ? 8192 : 8000),
                GetParam().coarse ? 128 : 8));
}

// Examples: 0.5 s × 8192 = 4096 samples is 32 frames, giving bucket 32. 0.5078125 s is 4160
// samples, 32.5 rounded up to 33, giving bucket 64. 4.015625 s is 32896 samples, or 257 frames,
// past 256, so it is refused. 0.001 s is raised to 0.1 s, about 819 samples or 7 frames, giving
// bucket 32. 263/1024 s at 8000 Hz is about 2054.7 samples, 257 frames of 8.
INSTANTIATE_TEST_SUITE_P(
    Durations, SupertonicStaticBucket,
    ::testing::Values(Bucket{"ShortestInThirtyTwo", true, 0.001f, 32, ""},  // 7 frames
                      Bucket{"ThirtyTwo", true, 0.5f, 32, ""},
                      Bucket{"ThirtyThree", true, 0.5078125f, 64, ""},
                      Bucket{"SixtyFour", true, 1.0f, 64, ""},
                      Bucket{"OneHundredTwentyEight", true, 2.0f, 128, ""},
                      Bucket{"TwoFiftySix", true, 4.0f, 256, ""},
                      Bucket{"TwoFiftySeven", true, 4.015625f, 0,
                             "predicted latent length 257 exceeds the prepared Intel NPU limit "
                             "of 256"},
                      Bucket{"TinyTenthOfASecond", false, 0.1f, 128, ""},
                      Bucket{"TinyQuarter", false, 0.25f, 256, ""},
                      Bucket{"TinyTwoFiftySeven", false, 263.0f / 1024.0f, 0,
                             "predicted latent length 257 exceeds the prepared Intel NPU limit "
                             "of 256"}),
    [](const auto& info) { return info.param.name; });

// 0 s is raised to 0.1 s, giving 100 frames and so the 128 bucket.
TEST(SupertonicStaticBucketEdges, SmallestDurationGivesOneHundredFrames) {
  TinyModel model;
  FakePipeline pipeline;
  pipeline.durations = {0.0f};
  ASSERT_TRUE(model.frontend().generate_with_shapes(pipeline, "Hi", 0, 1.0f, true));
  EXPECT_EQ(pipeline.calls.back().input("latent").shape(), (Shape{1, 6, 128}));
}

// 120 "at" words are 240 letters, plus 119 spaces, a period and 9 tag characters. The refusal
// comes before any graph runs.
TEST_F(SupertonicGenerate, StaticShapesRefuseTooManyTokens) {
  // 120 at signs become "at at … at." inside the tags: 369 tokens.
  auto samples = generate(std::string(120, '@'), 0, 1.0f, true);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().render(),
            "normalized text chunk has 369 tokens, exceeding the prepared Intel NPU limit of 320; "
            "split the input into shorter sentences");
  EXPECT_TRUE(pipeline.calls.empty());
  // Without static shapes the same text runs.
  EXPECT_TRUE(generate(std::string(120, '@'), 0, 1.0f, false));
}

TEST_F(SupertonicGenerate, SilenceGoesBetweenChunks) {
  // 0.5 s at 8000 Hz is 4000 zero samples between two 8000-sample chunks: 20000 samples in all.
  model.config.model.options["silence_duration"] = "0.5";
  auto samples = generate("Hello.\n\nWorld.");
  ASSERT_TRUE(samples) << samples.error().render();
  ASSERT_EQ(samples->size(), 20000u);
  EXPECT_EQ(std::vector<float>(samples->begin(), samples->begin() + 8000),
            std::vector<float>(8000, 0.25f));
  EXPECT_EQ(std::vector<float>(samples->begin() + 8000, samples->begin() + 12000),
            std::vector<float>(4000, 0.0f));
  EXPECT_EQ(std::vector<float>(samples->begin() + 12000, samples->end()),
            std::vector<float>(8000, 0.25f));
  // The second chunk starts at index 6, since the first chunk used six calls: duration, encoder,
  // three estimator steps and vocoder. "World." already ends in a period and gets no second one.
  EXPECT_EQ(i64_data(pipeline.calls[6].input("text_ids")), code_points(U"<en>World.</en>"));
}

TEST_F(SupertonicGenerate, ZeroSilenceJoinsChunksDirectly) {
  model.config.model.options["silence_duration"] = "0";
  auto samples = generate("Hello.\n\nWorld.");
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(*samples, std::vector<float>(16000, 0.25f));
}

TEST_F(SupertonicGenerate, OneChunkHasNoSilence) {
  model.config.model.options["silence_duration"] = "10";
  // Both sentences fit in one chunk of one paragraph, so the 10 s of silence never enters.
  auto samples = generate("Hello. World.");
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(samples->size(), 8000u);
}

// noisy_latent of the first estimator call is the initial noise, before any step has added to it.
std::vector<float> first_noise(const FakePipeline& p) {
  return f32_data(p.calls_of(Graph::VectorEstimator).front()->input("noisy_latent"));
}

TEST_F(SupertonicGenerate, ConfiguredSeedRepeatsTheNoise) {
  model.config.model.options["seed"] = "42";
  ASSERT_TRUE(generate("Hello"));
  const std::vector<float> first = first_noise(pipeline);
  pipeline.calls.clear();
  ASSERT_TRUE(generate("Hello"));
  EXPECT_EQ(first_noise(pipeline), first);

  model.config.model.options["seed"] = "43";
  pipeline.calls.clear();
  ASSERT_TRUE(generate("Hello"));
  EXPECT_NE(first_noise(pipeline), first);
}

// With no seed configured, two runs on the same text must draw different noise.
TEST_F(SupertonicGenerate, WithoutSeedEveryCallDiffers) {
  ASSERT_TRUE(generate("Hello"));
  const std::vector<float> first = first_noise(pipeline);
  pipeline.calls.clear();
  ASSERT_TRUE(generate("Hello"));
  EXPECT_NE(first_noise(pipeline), first);
}

TEST_F(SupertonicGenerate, NoiseIsStandardNormal) {
  model.config.model.options["seed"] = "42";
  ASSERT_TRUE(generate("Hello"));
  const std::vector<float> noise = first_noise(pipeline);
  // 6 channels × 1000 frames. The bounds allow for sampling spread over 6000 values.
  ASSERT_EQ(noise.size(), 6000u);
  const double mean = std::accumulate(noise.begin(), noise.end(), 0.0) / 6000.0;
  double variance = 0.0;
  for (float x : noise) variance += (x - mean) * (x - mean);
  variance /= 6000.0;
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(variance, 1.0, 0.08);
}

// Both generators share a seed. A three-value fill matches the first three of a four-value fill,
// and the generators then yield the same next value. So an odd count still uses up a whole pair's
// draws.
TEST(SupertonicNoise, OddCountDropsTheLastSineButDrawsBoth) {
  NoiseGenerator a(7), b(7);
  std::vector<float> odd(3), even(4);
  fill_gaussian(a, odd);
  fill_gaussian(b, even);
  EXPECT_EQ(std::vector<float>(even.begin(), even.begin() + 3), odd);
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(SupertonicNoise, UniformsLieInTheUnitInterval) {
  NoiseGenerator g(0);
  for (int i = 0; i < 10000; ++i) {
    const float u = g.next_uniform();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
}

// latent_frames rounds up: 100 / 30 gives 4 and 90 / 30 gives 3. For the largest int64, which is
// odd, the result max / 2 + 1 shows the rounding does not overflow. NaN seconds give 0 samples,
// and negative silence gives none.
TEST(SupertonicLengths, LatentFramesRoundUp) {
  EXPECT_EQ(latent_frames(100, 30), 4);
  EXPECT_EQ(latent_frames(90, 30), 3);
  EXPECT_EQ(latent_frames(0, 30), 0);
  EXPECT_EQ(latent_frames(std::numeric_limits<std::int64_t>::max(), 2),
            std::numeric_limits<std::int64_t>::max() / 2 + 1);
  EXPECT_EQ(audio_samples(0.1f, 8000), 800);
  EXPECT_EQ(audio_samples(std::nanf(""), 8000), 0);
  EXPECT_EQ(silence_samples(0.3f, 8000), 2400u);
  EXPECT_EQ(silence_samples(-1.0f, 8000), 0u);
}

// setup changes the model or pipeline before generation. message is the rendered error the call
// must return.
struct Failure {
  std::string name;
  std::function<void(TinyModel&, FakePipeline&)> setup;
  std::string text;
  std::int32_t voice;
  float speed;
  std::string message;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class SupertonicGenerateFailure : public ::testing::TestWithParam<Failure> {};

// Static shapes are off here, so only the dynamic limits apply.
TEST_P(SupertonicGenerateFailure, FailsWithItsMessage) {
  TinyModel model;
  FakePipeline pipeline;
  GetParam().setup(model, pipeline);
  auto samples = model.frontend().generate_with_shapes(pipeline, GetParam().text, GetParam().voice,
                                                       GetParam().speed, false);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().render(), GetParam().message);
}

void nothing(TinyModel&, FakePipeline&) {}
// duration makes every predictor call answer `seconds`; failing makes the named graph return the
// fake failure.
auto duration(float seconds) {
  return [seconds](TinyModel&, FakePipeline& p) { p.durations = {seconds}; };
}
auto failing(Graph graph) {
  return [graph](TinyModel&, FakePipeline& p) { p.fail_on = graph; };
}

// Blank text is reported before a bad voice. Voices 10 and -1 are both refused. The duration is
// divided by speed before the check: 400 at speed 0.5 reports 800, and 1e38 at 0.25 overflows
// float to inf. 20 s gives 160000 samples, or 20000 frames of 8, which is over 10000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupertonicGenerateFailure,
    ::testing::Values(
        Failure{"BlankText", nothing, " \n\t\r\n ", 0, 1.0f, "text must not be empty"},
        Failure{"VoiceTen", nothing, "Hi", 10, 1.0f,
                "voice 10 is outside the Supertonic speaker range 0..10"},
        Failure{"VoiceNegative", nothing, "Hi", -1, 1.0f,
                "voice -1 is outside the Supertonic speaker range 0..10"},
        Failure{"BlankTextBeforeVoice", nothing, "", 10, 1.0f, "text must not be empty"},
        Failure{"TwoDurations", [](TinyModel&, FakePipeline& p) { p.two_durations = true; }, "Hi",
                0, 1.0f, "duration predictor returned 2 values; expected one"},
        Failure{"DurationTooLong", duration(1200.0f), "Hi", 0, 1.0f,
                "duration predictor returned invalid duration 1200"},
        Failure{"DurationTooLongAtHalfSpeed", duration(400.0f), "Hi", 0, 0.5f,
                "duration predictor returned invalid duration 800"},
        Failure{"DurationNaN", duration(std::nanf("")), "Hi", 0, 1.0f,
                "duration predictor returned invalid duration NaN"},
        Failure{"DurationInfinite", duration(1e38f), "Hi", 0, 0.25f,
                "duration predictor returned invalid duration inf"},
        Failure{"LatentTooLong", duration(20.0f), "Hi", 0, 1.0f,
                "predicted latent length 20000 is outside 1..=10000"},
        Failure{"EstimatorShape",
                [](TinyModel&, FakePipeline& p) {
                  p.estimator_shape = Shape{1, 6, 999};
                },
                "Hi", 0, 1.0f,
                "vector estimator returned shape [1, 6, 999]; expected [1, 6, 1000]"},
        Failure{"VocoderNaN", [](TinyModel&, FakePipeline& p) { p.vocoder_nan = true; }, "Hi", 0,
                1.0f, "vocoder returned empty or non-finite audio with shape [1, 8000]"},
        Failure{"DurationPredictorError", failing(Graph::DurationPredictor), "Hi", 0, 1.0f,
                "fake failure in duration_predictor"},
        Failure{"TextEncoderError", failing(Graph::TextEncoder), "Hi", 0, 1.0f,
                "fake failure in text_encoder"},
        Failure{"VectorEstimatorError", failing(Graph::VectorEstimator), "Hi", 0, 1.0f,
                "fake failure in vector_estimator"},
        Failure{"VocoderError", failing(Graph::Vocoder), "Hi", 0, 1.0f, "fake failure in vocoder"},
        Failure{"SecondChunkFails",
                [](TinyModel&, FakePipeline& p) {
                  // The second chunk's 30 s gives 30000 frames, so the whole call fails even
                  // though the first chunk succeeded.
                  p.durations = {1.0f, 30.0f};
                },
                "One.\n\nTwo.", 0, 1.0f, "predicted latent length 30000 is outside 1..=10000"}),
    [](const auto& info) { return info.param.name; });

struct Raised {
  std::string name;
  float seconds;
};

class SupertonicShortDuration : public ::testing::TestWithParam<Raised> {};

// 0, -5 and 0.01 s are all raised to 0.1 s: 800 samples, or 100 frames.
TEST_P(SupertonicShortDuration, IsRaisedToATenthOfASecond) {
  TinyModel model;
  FakePipeline pipeline;
  pipeline.durations = {GetParam().seconds};
  auto samples = model.frontend().generate_with_shapes(pipeline, "Hi", 0, 1.0f, false);
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(pipeline.calls.back().input("latent").shape(), (Shape{1, 6, 100}));
  EXPECT_EQ(samples->size(), 800u);
}

INSTANTIATE_TEST_SUITE_P(Durations, SupertonicShortDuration,
                         ::testing::Values(Raised{"Zero", 0.0f}, Raised{"NegativeFive", -5.0f},
                                           Raised{"Tiny", 0.01f}),
                         [](const auto& info) { return info.param.name; });

// 1 s at speed 2 becomes 0.5 s: 4000 samples, or 500 frames.
TEST(SupertonicGenerateSpeed, DividesTheDuration) {
  TinyModel model;
  FakePipeline pipeline;
  pipeline.durations = {1.0f};
  auto samples = model.frontend().generate_with_shapes(pipeline, "Hi", 0, 2.0f, false);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 4000u);
  EXPECT_EQ(pipeline.calls.back().input("latent").shape(), (Shape{1, 6, 500}));
}

}  // namespace
}  // namespace kestrune::supertonic
