#pragma once
// The pieces of one Supertonic synthesis that do not depend on a graph runner: the seedable
// generator of the start noise and the length rules. SupertonicFrontend::generate_with_shapes
// (declared with the front end) strings them together with the four graph calls.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrune::supertonic {

// A small, fast generator (xoshiro256**, seeded through splitmix64). What matters is that one
// configured seed always gives the same sequence, so the same request gives the same samples.
class NoiseGenerator {
 public:
  explicit NoiseGenerator(std::uint64_t seed);
  // Seeded from a per-thread generator that the operating system seeds once per thread, so
  // unseeded calls differ from each other.
  static NoiseGenerator unseeded();
  // The configured seed when there is one.
  static NoiseGenerator for_seed(std::optional<std::uint64_t> seed) {
    return seed ? NoiseGenerator(*seed) : unseeded();
  }

  std::uint64_t next_u64();
  // Uniform in [0, 1) with 24 bits of precision.
  float next_uniform();

 private:
  std::array<std::uint64_t, 4> state_{};
};

// Standard normal values by the Box-Muller transform, drawn in pairs (cosine, then sine). With an
// odd count the last sine is dropped, though both of its uniforms were drawn.
void fill_gaussian(NoiseGenerator& generator, std::span<float> out);

// Audio samples for `seconds` at `sample_rate`, computed in float and truncated (NaN gives 0,
// values beyond the range saturate).
std::int64_t audio_samples(float seconds, std::int32_t sample_rate);

// Latent frames needed for `samples` audio samples: the ceiling of samples / samples_per_frame,
// computed without overflow. `samples` must not be negative, `samples_per_frame` at least 1.
std::int64_t latent_frames(std::int64_t samples, std::int64_t samples_per_frame);

// Samples of silence between chunks: truncated like audio_samples, never negative.
std::size_t silence_samples(float seconds, std::int32_t sample_rate);

}  // namespace kestrune::supertonic
