// The NPU cache manifest as the readiness check reads it: whatever manifest it accepts, written
// back, reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backends/supertonic/npu/cache.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = supertonic::NpuCacheManifest::parse(text);
  if (!manifest) return 0;
  // The writer only ever sees text it produced itself (a hex digest, lossily converted paths).
  if (!text::is_valid_utf8(manifest->fingerprint)) return 0;
  for (const std::string& blob : manifest->blobs)
    if (!text::is_valid_utf8(blob)) return 0;
  auto again = supertonic::NpuCacheManifest::parse(manifest->to_json());
  if (!again || again->schema != manifest->schema || again->fingerprint != manifest->fingerprint ||
      again->text_bucket != manifest->text_bucket ||
      again->latent_buckets != manifest->latent_buckets ||
      again->compiled_models != manifest->compiled_models || again->blobs != manifest->blobs)
    __builtin_trap();
  return 0;
}
