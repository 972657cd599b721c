// The strict JSON reader: whatever it accepts, it writes back as JSON it accepts again, equal to
// what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  auto written = json::write_compact(*value);
  if (!written) __builtin_trap();
  auto again = json::parse(*written);
  if (!again) __builtin_trap();
  auto rewritten = json::write_compact(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
