// PCI identifiers as the hardware scan reads them: a parsed number always came from plain
// hexadecimal text, and the same digits written back parse to the same number.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hardware/hardware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = hardware::parse_hex(text);
  if (!value) return 0;
  if (text.find('-') != std::string_view::npos) __builtin_trap();
  auto again = hardware::parse_hex(fmt::format("0x{:x}", *value));
  if (!again || *again != *value) __builtin_trap();
  return 0;
}
