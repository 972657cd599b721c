// What `pw-dump` prints, read as the inventory of either direction: every device found is an
// available PipeWire node of that direction whose selector passes the selector check, and the
// list comes sorted by label, then selector. The default node's name may arrive as JSON text
// inside a metadata string.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio_devices/audio_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::audio_devices;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view direction : {"output", "input"}) {
    auto devices = parse_inventory(bytes, direction);
    if (!devices) continue;
    const Device* previous = nullptr;
    for (const Device& device : *devices) {
      if (!device.selector.starts_with("pipewire:") || device.backend != "pipewire" ||
          device.direction != direction || !device.available)
        __builtin_trap();
      if (!validate(device.selector, direction)) __builtin_trap();
      if (previous != nullptr &&
          (previous->label > device.label ||
           (previous->label == device.label && previous->selector > device.selector)))
        __builtin_trap();
      previous = &device;
    }
  }
  return 0;
}
