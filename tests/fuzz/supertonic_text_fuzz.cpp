// Request text is whatever a user sends: chunking and normalisation must take any bytes, keep
// every chunk within its limit and give one mask value per id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string_view>
#include <vector>

#include "backends/supertonic/chunking.hpp"
#include "backends/supertonic/text.hpp"
#include "base/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::supertonic;
  if (size == 0) return 0;
  static const std::vector<std::int32_t> indexer = [] {
    std::vector<std::int32_t> ids(256);
    std::iota(ids.begin(), ids.end(), -8);
    return ids;
  }();
  const char* languages[] = {"en", "ko", "ja", "de"};
  const std::string_view language = languages[data[0] % 4];
  const bool static_shapes = (data[0] & 4) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t limit = chunk_limit(language, static_shapes);
  for (const std::string& chunk : chunk_text(text, language, static_shapes)) {
    if (chunk.empty() || kestrune::unicode::decode_utf8(chunk).size() > limit) std::abort();
    TextTokens tokens = process_text(chunk, language, indexer);
    if (tokens.ids.size() != tokens.mask.size()) std::abort();
  }
  TextTokens whole = process_text(text, language, indexer);
  if (whole.ids.size() != whole.mask.size()) std::abort();
  return 0;
}
