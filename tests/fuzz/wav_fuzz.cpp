// The WAV reader over any bytes: a file it accepts has whole frames of 16-bit samples.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  auto audio = wav::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!audio) return 0;
  if (audio->bits_per_sample != 16 || audio->channels == 0 ||
      audio->samples.size() % audio->channels != 0)
    __builtin_trap();
  return 0;
}
