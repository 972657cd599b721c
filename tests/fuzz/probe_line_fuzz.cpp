// The probe child's output as the parent reads it: whatever record it accepts, written back
// compactly, reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/probe_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = runtime_inventory::read_probe(text);
  if (!probe) return 0;
  auto line = runtime_inventory::to_compact(*probe);
  if (!line) return 0;  // a provider path that is not UTF-8 cannot be written
  auto again = runtime_inventory::read_probe(*line + "\n");
  if (!again || !(*again == *probe)) __builtin_trap();
  return 0;
}
