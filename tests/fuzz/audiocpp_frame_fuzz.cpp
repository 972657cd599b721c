// The audio.cpp worker's frames, read from a stream of any bytes: the first byte chooses the
// direction (the worker's replies with their audio payloads, or the parent's requests).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "backends/audio_cpp/protocol.hpp"

namespace {

class MemorySource : public kestrune::audio_cpp::ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  kestrune::Result<std::size_t> read_some(char* data, std::size_t size) override {
    // Short reads, as pipes give them, so reads that must be whole are tried in pieces.
    const std::size_t n = std::min({size, bytes_.size(), std::size_t{4093}});
    std::memcpy(data, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::audio_cpp;
  if (size == 0) return 0;
  const bool replies = data[0] & 1;
  MemorySource in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  for (int frames = 0; frames < 64; ++frames) {
    if (replies) {
      auto response = read_response_frame(in);
      if (!response) break;
      if (const auto* audio = std::get_if<AudioResponse>(&*response)) {
        if (!read_audio_payload(in, *audio, 44100)) break;
      }
    } else {
      if (!read_request_frame(in)) break;
    }
  }
  return 0;
}
