/*
 * Turns one request's text into audio samples by running four graphs per chunk. generate cuts the
 * text into chunks, checks the voice, copies that voice's two style blocks and builds one
 * CallContext, whose noise generator carries on from chunk to chunk. For each chunk,
 * synthesise_chunk tokenises the text, predicts the duration, encodes the text, plans the latent
 * length, denoises a Gaussian latent over the configured number of steps and vocodes it. The
 * chunks' audio is joined with silence between them. With static shapes, tokens are padded to a
 * fixed length, latents are padded to a bucket, and padded frames are zeroed after every step.
 */
#include "backends/supertonic/generation.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "backends/supertonic/chunking.hpp"
#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/static_shapes.hpp"
#include "backends/supertonic/text.hpp"

namespace kestrune::supertonic {

// ---- Generator ------------------------------------------------------------------------------

namespace {

// Adds a fixed constant to x through the reference and mixes the sum with shifts and multiplies.
// Repeated calls expand one 64-bit seed into the generator's four state words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Only a complete 8-byte read from getrandom is used. Otherwise two draws of std::random_device
// are combined, the first shifted into the high half.
std::uint64_t os_seed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

NoiseGenerator::NoiseGenerator(std::uint64_t seed) {
  // Each of the four words takes the next splitmix64 output; seed advances through the reference
  // between calls.
  for (auto& word : state_) word = splitmix64(seed);
}

NoiseGenerator NoiseGenerator::unseeded() {
  // The per-thread generator is built on first use in each thread. Every call takes one 64-bit
  // value from it as a new seed, so unseeded generators on one thread differ, and threads share no
  // state.
  thread_local NoiseGenerator per_thread(os_seed());
  return NoiseGenerator(per_thread.next_u64());
}

std::uint64_t NoiseGenerator::next_u64() {
  // k is only 7 or 45 here, so the right shift by 64 - k never reaches 64.
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  // The output is taken from state_[1] before the state words are updated.
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

// Keeps the top 24 bits and scales them by 2^-24, giving k/2^24 for k in 0..2^24-1. Zero is
// possible and one is not, and every value is exact in a float's 24-bit significand.
float NoiseGenerator::next_uniform() { return static_cast<float>(next_u64() >> 40) * 0x1.0p-24f; }

void fill_gaussian(NoiseGenerator& generator, std::span<float> out) {
  // Each pass fills two outputs from two uniforms. For a span of 5, the passes run at i = 0, 2 and
  // 4, and the last pass writes only out[4].
  for (std::size_t i = 0; i < out.size(); i += 2) {
    const float u1 = generator.next_uniform();
    const float u2 = generator.next_uniform();
    // The smallest normal float keeps the logarithm away from zero.
    const float r = std::sqrt(-2.0f * std::log(std::max(u1, 1.17549435e-38f)));
    const float theta = 6.2831855f * u2;
    out[i] = r * std::cos(theta);
    if (i + 1 < out.size()) out[i + 1] = r * std::sin(theta);
  }
}

// ---- Lengths --------------------------------------------------------------------------------

namespace {

std::int64_t saturating_i64(float x) {
  // NaN has no integer value; it maps to 0, which plan_latent then refuses as too short a latent.
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (x >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  // The symmetric bound; a negative product saturates to the int64 minimum instead of being
  // undefined.
  if (x <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  // The conversion truncates toward zero, so 2.9 gives 2.
  return static_cast<std::int64_t>(x);
}

}  // namespace

std::int64_t audio_samples(float seconds, std::int32_t sample_rate) {
  // The product is rounded to float before truncation: 1.5 s at 44100 Hz gives 66150.0, so 66150
  // samples.
  return saturating_i64(seconds * static_cast<float>(sample_rate));
}

std::int64_t latent_frames(std::int64_t samples, std::int64_t samples_per_frame) {
  // Example: 1000 samples at 512 per frame gives 1 + (488 != 0) = 2 frames. Adding
  // samples_per_frame - 1 before dividing could overflow near the int64 maximum; this form cannot.
  return samples / samples_per_frame + (samples % samples_per_frame != 0 ? 1 : 0);
}

std::size_t silence_samples(float seconds, std::int32_t sample_rate) {
  const float x = seconds * static_cast<float>(sample_rate);
  // Written as !(x > 0) so that NaN, like zero and negatives, gives no silence.
  if (!(x > 0.0f)) return 0;
  // Values at or beyond 2^64 saturate to the size_t maximum; anything smaller is truncated by the
  // cast.
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

// ---- The loop -------------------------------------------------------------------------------

namespace {

// A float as messages show it: plain decimal, shortest round trip ("800", "0.5", "inf", "NaN").
std::string display_float(float x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Fixed notation never switches to an exponent, so 800 prints as "800".
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<NamedTensor> i64_tensor(std::string name, std::vector<std::int64_t> shape,
                               std::vector<std::int64_t> data) {
  return NamedTensor::create(std::move(name), std::move(shape), TensorData(std::move(data)));
}

// What stays the same for every chunk of one call.
struct CallContext {
  const SupertonicFrontend& frontend;
  ModelPipeline& pipeline;
  float speed;
  bool static_shapes;
  // Copied out of the concatenated style data once per call, so each graph input is built from
  // this block alone.
  std::vector<float> style_ttl;  // the voice's block
  std::vector<float> style_dp;
  // Advanced by every chunk's noise draw. With a fixed seed, the whole call reproduces, but
  // successive chunks get different noise.
  NoiseGenerator generator;
};

// The token inputs of one chunk, padded for static shapes.
struct ChunkTokens {
  std::vector<std::int64_t> ids;
  std::vector<float> mask;
  // The token count after any padding; it sets the shapes of text_ids and text_mask.
  std::int64_t length = 0;
};

Result<ChunkTokens> chunk_tokens(const CallContext& call, std::string_view chunk) {
  TextTokens tokens = process_text(chunk, call.frontend.language, call.frontend.indexer);
  const auto count = static_cast<std::int64_t>(tokens.ids.size());
  if (call.static_shapes) {
    // With static shapes, the graphs were prepared for exactly kStaticTokenLength tokens, so
    // longer chunks cannot run.
    if (count > kStaticTokenLength)
      return fail(fmt::format(
          "normalized text chunk has {} tokens, exceeding the prepared Intel NPU limit of {}; "
          "split the input into shorter sentences",
          count, kStaticTokenLength));
    // Padding uses id 0 and mask 0, so the graphs see the padded positions as masked out.
    tokens.ids.resize(kStaticTokenLength, 0);
    tokens.mask.resize(kStaticTokenLength, 0.0f);
  }
  // Equals kStaticTokenLength with static shapes, otherwise the chunk's own token count.
  const auto length = static_cast<std::int64_t>(tokens.ids.size());
  return ChunkTokens{std::move(tokens.ids), std::move(tokens.mask), length};
}

// The three inputs the duration predictor and the text encoder share, with the given style.
Result<std::vector<NamedTensor>> text_inputs(const ChunkTokens& tokens, std::string style_name,
                                             const std::array<std::int64_t, 3>& style_shape,
                                             const std::vector<float>& style) {
  std::vector<NamedTensor> inputs;
  // text_ids is [1, length]; the style keeps its file's last two dimensions with batch 1;
  // text_mask is [1, 1, length].
  inputs.push_back(TRY(i64_tensor("text_ids", {1, tokens.length}, tokens.ids)));
  inputs.push_back(TRY(NamedTensor::f32(std::move(style_name),
                                        std::array{1L, style_shape[1], style_shape[2]}, style)));
  inputs.push_back(
      TRY(NamedTensor::f32("text_mask", std::array{1L, 1L, tokens.length}, tokens.mask)));
  return inputs;
}

Result<float> predict_duration(CallContext& call, const ChunkTokens& tokens) {
  std::vector<NamedTensor> inputs =
      TRY(text_inputs(tokens, "style_dp", call.frontend.styles.dp_shape, call.style_dp));
  NamedTensor output =
      TRY(call.pipeline.run(Graph::DurationPredictor, std::move(inputs), "duration"));
  auto [shape, values] = TRY(std::move(output).into_f32());
  if (values.size() != 1)
    return fail(fmt::format("duration predictor returned {} values; expected one", values.size()));
  // Speed divides the predicted seconds: a 2.0 s prediction at speed 1.25 gives 1.6 s. A speed of
  // zero yields infinity or NaN, which isfinite refuses.
  const float seconds = values[0] / call.speed;
  if (!std::isfinite(seconds) || seconds > kMaxDurationSeconds)
    return fail("duration predictor returned invalid duration " + display_float(seconds));
  // Negative or very small durations are raised to kMinDurationSeconds rather than refused.
  return std::max(seconds, kMinDurationSeconds);
}

Result<NamedTensor> encode_text(CallContext& call, const ChunkTokens& tokens) {
  std::vector<NamedTensor> inputs =
      TRY(text_inputs(tokens, "style_ttl", call.frontend.styles.ttl_shape, call.style_ttl));
  NamedTensor output = TRY(call.pipeline.run(Graph::TextEncoder, std::move(inputs), "text_emb"));
  // Handed on to the estimator as it came (not copied), under the estimator's input name.
  auto [shape, data] = std::move(output).into_parts();
  // The text encoder's output name and the estimator's input name are both "text_emb"; the shape
  // and data are taken apart and rebuilt under that name.
  return NamedTensor::create("text_emb", std::move(shape), std::move(data));
}

// Zeroes the padded frames [used, frames) of every channel of a channel-major latent.
void clear_padding(std::vector<float>& latent, std::int64_t frames, std::int64_t used) {
  // Nothing is padded when the bucket equals the frames used, for example without static shapes.
  if (used >= frames) return;
  // Each channel holds frames consecutive values. With frames 8 and used 5, indices 5..7, 13..15
  // and so on are zeroed.
  for (std::size_t start = 0; start < latent.size(); start += static_cast<std::size_t>(frames))
    std::fill(latent.begin() + static_cast<std::ptrdiff_t>(start + used),
              latent.begin() + static_cast<std::ptrdiff_t>(start + frames), 0.0f);
}

struct LatentPlan {
  std::int64_t samples = 0;  // W: audio samples the chunk keeps
  std::int64_t used = 0;     // Lt: frames the duration asks for
  std::int64_t frames = 0;   // Ls: frames of every latent tensor
};

// Derives the audio length from seconds and the frame count by ceiling division by
// samples_per_latent_frame. The unpadded count must lie within the latent limits. With static
// shapes, the tensor length becomes the bucket returned by static_latent_bucket, while used keeps
// the real count.
Result<LatentPlan> plan_latent(const CallContext& call, float seconds) {
  const TtsFileConfig& tts = call.frontend.tts;
  LatentPlan plan;
  plan.samples = audio_samples(seconds, tts.ae.sample_rate);
  plan.used = latent_frames(plan.samples, tts.samples_per_latent_frame());
  if (plan.used < kMinLatentLength || plan.used > kMaxLatentLength)
    return fail(fmt::format("predicted latent length {} is outside {}..={}", plan.used,
                            kMinLatentLength, kMaxLatentLength));
  // Without static shapes, every latent frame is a used frame.
  plan.frames = plan.used;
  if (call.static_shapes) {
    auto bucket = static_latent_bucket(plan.used);
    if (!bucket)
      return fail(
          fmt::format("predicted latent length {} exceeds the prepared Intel NPU limit of {}",
                      plan.used, kStaticLatentBuckets.back()));
    plan.frames = *bucket;
  }
  return plan;
}

Result<std::vector<float>> denoise(CallContext& call, const ChunkTokens& tokens,
                                   const NamedTensor& text_emb, const LatentPlan& plan) {
  const SupertonicFrontend& frontend = call.frontend;
  const std::int64_t channels = frontend.tts.latent_channels();
  const std::array<std::int64_t, 3> latent_shape{1, channels, plan.frames};
  const auto& ttl = frontend.styles.ttl_shape;

  std::vector<float> latent(static_cast<std::size_t>(channels * plan.frames));
  // The start noise is drawn from the call's generator, which also advances the sequence for the
  // next chunk.
  fill_gaussian(call.generator, latent);
  std::vector<float> latent_mask(static_cast<std::size_t>(plan.frames), 0.0f);
  // The mask is one over the used frames and zero over the padding; it is sent unchanged at every
  // step.
  std::fill_n(latent_mask.begin(), plan.used, 1.0f);
  // Zeroing the padding keeps noise out of frames that the mask marks unused.
  if (call.static_shapes) clear_padding(latent, plan.frames, plan.used);

  // Each step moves the latent into the input tensor and replaces it with the estimator's output.
  // current_step counts from 0 to steps - 1.
  for (std::int32_t step = 0; step < frontend.steps; ++step) {
    std::vector<NamedTensor> inputs;
    inputs.reserve(7);
    inputs.push_back(TRY(NamedTensor::f32("noisy_latent", latent_shape, std::move(latent))));
    inputs.push_back(text_emb);
    inputs.push_back(
        TRY(NamedTensor::f32("style_ttl", std::array{1L, ttl[1], ttl[2]}, call.style_ttl)));
    inputs.push_back(
        TRY(NamedTensor::f32("latent_mask", std::array{1L, 1L, plan.frames}, latent_mask)));
    inputs.push_back(
        TRY(NamedTensor::f32("text_mask", std::array{1L, 1L, tokens.length}, tokens.mask)));
    inputs.push_back(
        TRY(NamedTensor::f32("current_step", std::array{1L}, {static_cast<float>(step)})));
    inputs.push_back(
        TRY(NamedTensor::f32("total_step", std::array{1L}, {static_cast<float>(frontend.steps)})));
    NamedTensor output =
        TRY(call.pipeline.run(Graph::VectorEstimator, std::move(inputs), "denoised_latent"));
    // The output shape is checked before its values become the next step's latent, so a wrong size
    // cannot slip into the next input.
    if (!std::ranges::equal(output.shape(), latent_shape))
      return fail(fmt::format("vector estimator returned shape {}; expected {}",
                              format_shape(output.shape()), format_shape(latent_shape)));
    auto [shape, values] = TRY(std::move(output).into_f32());
    latent = std::move(values);
    // The padding is re-zeroed after every step, not only at the start.
    if (call.static_shapes) clear_padding(latent, plan.frames, plan.used);
  }
  return latent;
}

Result<std::vector<float>> vocode(CallContext& call, std::vector<float> latent,
                                  const LatentPlan& plan) {
  const std::array<std::int64_t, 3> latent_shape{1, call.frontend.tts.latent_channels(),
                                                 plan.frames};
  std::vector<NamedTensor> inputs;
  inputs.push_back(TRY(NamedTensor::f32("latent", latent_shape, std::move(latent))));
  NamedTensor output = TRY(call.pipeline.run(Graph::Vocoder, std::move(inputs), "wav_tts"));
  auto [shape, audio] = TRY(std::move(output).into_f32());
  // The output is refused whole if any sample is NaN or infinite.
  const bool finite = std::ranges::all_of(audio, [](float x) { return std::isfinite(x); });
  if (shape.empty() || audio.empty() || !finite)
    return fail("vocoder returned empty or non-finite audio with shape " + format_shape(shape));
  // Output longer than plan.samples is cut to it, dropping what lies past the predicted duration;
  // shorter output is kept as is.
  if (static_cast<std::uint64_t>(plan.samples) < audio.size())
    audio.resize(static_cast<std::size_t>(plan.samples));
  return std::move(audio);
}

Result<std::vector<float>> synthesise_chunk(CallContext& call, std::string_view chunk) {
  // The order matters: the duration decides the latent plan, and denoising needs the tokens' mask,
  // the text embedding and the plan.
  const ChunkTokens tokens = TRY(chunk_tokens(call, chunk));
  const float seconds = TRY(predict_duration(call, tokens));
  const NamedTensor text_emb = TRY(encode_text(call, tokens));
  const LatentPlan plan = TRY(plan_latent(call, seconds));
  std::vector<float> latent = TRY(denoise(call, tokens, text_emb, plan));
  return vocode(call, std::move(latent), plan);
}

std::vector<float> voice_block(const std::vector<float>& data,
                               const std::array<std::int64_t, 3>& shape, std::int32_t voice) {
  // Voice v's block starts at v * shape[1] * shape[2]; with shape [10, 50, 256], voice 3 starts at
  // index 38400.
  const auto block = static_cast<std::size_t>(shape[1] * shape[2]);
  const auto start =
      data.begin() + static_cast<std::ptrdiff_t>(block * static_cast<std::size_t>(voice));
  return std::vector<float>(start, start + static_cast<std::ptrdiff_t>(block));
}

// The chunks' audio, with silence between them, in `samples`. With `reuse` every chunk's audio
// is copied into `samples` (whose capacity the caller keeps) and its buffer handed back to the
// pipeline for the next chunk; without it the first chunk's buffer becomes `samples` as it is.
Result<void> generate(const SupertonicFrontend& frontend, ModelPipeline& pipeline,
                      std::string_view text, std::int32_t voice, float speed, bool static_shapes,
                      std::vector<float>& samples, bool reuse) {
  // Cleared first, so a failure part way through never leaves an earlier call's audio in the
  // caller's buffer.
  samples.clear();
  const std::vector<std::string> chunks = chunk_text(text, frontend.language, static_shapes);
  // chunk_text returns no chunks for empty or white-space-only text.
  if (chunks.empty()) return fail("text must not be empty");
  // With a configured seed, the same text, voice and speed give the same noise, and so the same
  // samples.
  NoiseGenerator generator = NoiseGenerator::for_seed(frontend.seed);
  // A negative voice would read before the style data.
  if (voice < 0 || static_cast<std::size_t>(voice) >= frontend.styles.voice_count)
    return fail(fmt::format("voice {} is outside the Supertonic speaker range 0..{}", voice,
                            frontend.styles.voice_count));
  CallContext call{frontend,
                   pipeline,
                   speed,
                   static_shapes,
                   voice_block(frontend.styles.style_ttl_data, frontend.styles.ttl_shape, voice),
                   voice_block(frontend.styles.style_dp_data, frontend.styles.dp_shape, voice),
                   generator};
  // Computed once per call; 0.5 s at 44100 Hz gives 22050 zero samples per gap.
  const std::size_t silence =
      silence_samples(frontend.silence_duration, frontend.tts.ae.sample_rate);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::vector<float> audio = TRY(synthesise_chunk(call, chunks[i]));
    // A minute of audio is megabytes: without a kept buffer, the first chunk's buffer becomes
    // the result as it is.
    if (i == 0 && !reuse) {
      samples = std::move(audio);
      continue;
    }
    // Silence goes before every chunk but the first, so three chunks have two gaps.
    if (i != 0) samples.insert(samples.end(), silence, 0.0f);
    samples.insert(samples.end(), audio.begin(), audio.end());
    // The chunk buffer goes back to the pipeline once its samples are copied out.
    if (reuse) pipeline.recycle(std::move(audio));
  }
  return {};
}

}  // namespace

Result<std::vector<float>> SupertonicFrontend::generate_with_shapes(ModelPipeline& pipeline,
                                                                    std::string_view text,
                                                                    std::int32_t voice, float speed,
                                                                    bool static_shapes) const {
  std::vector<float> samples;
  // Without reuse, the first chunk's buffer becomes the result.
  TRY(generate_with_shapes_into(pipeline, text, voice, speed, static_shapes, samples, false));
  return samples;
}

Result<void> SupertonicFrontend::generate_with_shapes_into(
    ModelPipeline& pipeline, std::string_view text, std::int32_t voice, float speed,
    bool static_shapes, std::vector<float>& out, bool reuse) const {
  // Allocation failures thrown anywhere in the loop or its graph calls become one error message
  // instead of an exception.
  try {
    Result<void> done = generate(*this, pipeline, text, voice, speed, static_shapes, out, reuse);
    // An allocation that failed inside a layer comes back as the system's ENOMEM.
    if (!done && done.error().os_error() == ENOMEM)
      return fail("not enough memory for Supertonic synthesis");
    return done;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for Supertonic synthesis");
  } catch (const std::length_error&) {
    return fail("not enough memory for Supertonic synthesis");
  }
}

}  // namespace kestrune::supertonic
