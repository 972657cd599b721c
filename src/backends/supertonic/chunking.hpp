#pragma once
// Cutting a request's text into chunks short enough for one pass of the graphs. Paragraphs never
// share a chunk; inside a paragraph sentence ends are preferred, then word boundaries, and a word
// is cut only when it alone is longer than the limit. Lengths count Unicode scalar values of the
// text as given.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::supertonic {

// Characters per chunk: 120 for "ko" and "ja", 300 otherwise; 80 and 160 with static shapes.
std::size_t chunk_limit(std::string_view language, bool static_shapes);

// The chunks of `text` in order, each at most chunk_limit characters; none for a text that is
// empty or only white space.
std::vector<std::string> chunk_text(std::string_view text, std::string_view language,
                                    bool static_shapes);

// `word` cut into consecutive pieces of `limit` characters (the last may be shorter).
std::vector<std::string> split_long_piece(std::string_view word, std::size_t limit);

}  // namespace kestrune::supertonic
