// The WAV reader over any bytes: a file it accepts is 16-bit PCM with at least one channel, and
// its samples are the data chunk's whole 16-bit values (a trailing odd byte is dropped).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  auto audio = wav::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!audio) return 0;
  if (audio->bits_per_sample != 16 || audio->channels == 0) __builtin_trap();
  return 0;
}
