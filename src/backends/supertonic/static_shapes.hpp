#pragma once
// The shapes that Supertonic synthesis uses, shared by the generation loop and the Intel NPU
// compiled-model cache. The NPU runs only graphs compiled for fixed shapes, so with static shapes
// every text input is padded to one token length and every latent to the smallest bucket that
// holds it: one text length and four latent lengths give the ten compiled models of the cache.
// These values are also part of the cache's fingerprint and manifest, so changing one makes every
// prepared cache stale.
#include <array>
#include <cstdint>
#include <optional>

namespace kestrune::supertonic {

// Token length of every text input with static shapes.
inline constexpr std::int64_t kStaticTokenLength = 320;
// Latent lengths (frames) compiled for the NPU, ascending.
inline constexpr std::array<std::int64_t, 4> kStaticLatentBuckets = {32, 64, 128, 256};
// Latent lengths accepted at all (frames).
inline constexpr std::int64_t kMinLatentLength = 1;
inline constexpr std::int64_t kMaxLatentLength = 10000;
// Largest predicted duration accepted after division by the speed, in seconds.
inline constexpr float kMaxDurationSeconds = 600.0f;
// Shorter predicted durations are raised to this, in seconds.
inline constexpr float kMinDurationSeconds = 0.1f;

// The smallest bucket that holds `latent_length` frames; nothing when it exceeds the largest.
constexpr std::optional<std::int64_t> static_latent_bucket(std::int64_t latent_length) {
  for (std::int64_t bucket : kStaticLatentBuckets)
    if (latent_length <= bucket) return bucket;
  return std::nullopt;
}

}  // namespace kestrune::supertonic
