#pragma once
// The Supertonic front end the benchmarks share: the largest shapes the NPU plan allows (144
// latent channels, 3072 samples per latent frame, 8 steps) with ten voices of constant style.
#include <numeric>

#include "backends/supertonic/model_files.hpp"

namespace kestrune::supertonic {

inline SupertonicFrontend bench_frontend() {
  SupertonicFrontend f;
  f.seed = 1;
  f.indexer.resize(65536);
  std::iota(f.indexer.begin(), f.indexer.end(), 0);
  f.language = "en";
  f.tts.ae = AeConfig{44100, 512};
  f.tts.ttl = TtlConfig{6, 24};  // 144 channels, 3072 samples per latent frame
  f.steps = 8;
  f.styles.voice_count = 10;
  f.styles.ttl_shape = {10, 50, 256};
  f.styles.dp_shape = {10, 8, 16};
  f.styles.style_ttl_data.assign(10 * 50 * 256, 0.01f);
  f.styles.style_dp_data.assign(10 * 8 * 16, 0.02f);
  return f;
}

}  // namespace kestrune::supertonic
