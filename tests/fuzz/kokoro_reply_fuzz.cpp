// The Kokoro worker's ready line and reply headers, as the parent reads them: each input line is
// read as a header, checked as a ready line and read as a reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backends/kokoro_genai/backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::kokoro_genai;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto newline = input.find('\n');
    const std::string_view line =
        input.substr(0, newline == std::string_view::npos ? input.size() : newline + 1);
    input.remove_prefix(line.size());
    auto header = parse_header(line);
    if (!header) continue;
    (void)check_ready(*header, "CPU");
    const Reply reply = read_reply(*header);
    if (reply.kind == Reply::Kind::Audio &&
        (reply.bytes == 0 || reply.bytes % 4 != 0 || reply.bytes > kMaxPayloadBytes))
      __builtin_trap();
  }
  return 0;
}
