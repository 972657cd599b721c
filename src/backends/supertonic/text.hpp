#pragma once
// The Supertonic text front end: one chunk of user text normalised the way the model was trained
// on, wrapped in language tags and mapped to token ids through the model's Unicode indexer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::supertonic {

struct TextTokens {
  std::vector<std::int64_t> ids;
  std::vector<float> mask;  // one 1.0 per id
};

// The normalised text of `text` wrapped in "<language>" … "</language>", as code points.
std::u32string normalize_text(std::string_view text, std::string_view language);

// Token ids of the normalised, tagged text: the indexer entry at each code point, 0 for code
// points beyond the indexer. Cannot fail.
TextTokens process_text(std::string_view text, std::string_view language,
                        std::span<const std::int32_t> indexer);

}  // namespace kestrune::supertonic
