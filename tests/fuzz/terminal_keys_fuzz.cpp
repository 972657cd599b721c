// Bytes from a terminal in, keys out: every input must decode to events that each use at least
// one byte, or stop at an unfinished sequence at its very end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/terminal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  while (!bytes.empty()) {
    const kestrune::terminal::Decoded d = kestrune::terminal::decode(bytes);
    if (!d.event) {
      if (d.consumed != 0) std::abort();
      break;
    }
    if (d.consumed == 0 || d.consumed > bytes.size()) std::abort();
    bytes.remove_prefix(d.consumed);
  }
  return 0;
}
