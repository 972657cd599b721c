// Model files come from downloads and from users' own directories: tts.json, the indexer and the
// voice style files must be refused cleanly whatever they hold. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backends/supertonic/model_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::supertonic;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto tts = TtsFileConfig::parse(text);
      if (tts && tts->check()) {
        (void)tts->latent_channels();
        (void)tts->samples_per_latent_frame();
      }
      break;
    }
    case 1:
      (void)parse_indexer("unicode_indexer.json", text);
      break;
    case 2: {
      auto style = VoiceStyleFile::parse(text);
      if (style) {
        (void)flatten_style_component("M1.json", "style_ttl", style->style_ttl);
        (void)flatten_style_component("M1.json", "style_dp", style->style_dp);
      }
      break;
    }
    case 3:
      (void)parse_seed_option(text);
      (void)parse_silence_option(text);
      break;
  }
  return 0;
}
