// The configuration loader over any text: a configuration it accepts is written back as TOML it
// reads again to the same configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = config::Config::from_toml(text);
  if (!config) return 0;
  auto written = config->to_toml();
  if (!written) return 0;  // a path that is not UTF-8 cannot be written back
  auto again = config::Config::from_toml(*written);
  if (!again || !(*again == *config)) __builtin_trap();
  return 0;
}
