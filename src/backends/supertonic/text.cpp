/*
 * Turns one chunk of text into the model's token ids in a fixed order of steps, each working on
 * the result of the one before. The text is NFKD-decomposed, run through the replacement table and
 * stripped of the removed ranges. A space before certain marks is then dropped, doubled quotes and
 * white space are collapsed, a period is added if needed, and the result is wrapped in language
 * tags. process_text then maps every tagged code point through the indexer.
 */
#include "backends/supertonic/text.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace kestrune::supertonic {

namespace {

// Applied in this order, each to the result of the one before.
constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 25> kReplacements = {{
    {U"\u2013", U"-"},
    {U"\u2011", U"-"},
    {U"\u2014", U"-"},
    {U"_", U" "},
    {U"\u201C", U"\""},
    {U"\u201D", U"\""},
    {U"\u2018", U"'"},
    {U"\u2019", U"'"},
    {U"\u00B4", U"'"},
    {U"`", U"'"},
    {U"[", U" "},
    {U"]", U" "},
    {U"|", U" "},
    {U"/", U" "},
    {U"#", U" "},
    {U"\u2192", U" "},
    {U"\u2190", U" "},
    {U"\u2665", U""},
    {U"\u2606", U""},
    {U"\u2661", U""},
    {U"\u00A9", U""},
    {U"\\", U""},
    {U"@", U" at "},
    {U"e.g.,", U"for example, "},
    {U"i.e.,", U"that is, "},
}};

// Emoji, pictographs, dingbats and regional indicators.
constexpr std::array<std::pair<char32_t, char32_t>, 7> kRemovedRanges = {{
    {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF},
    {0x1F700, 0x1F7FF},
    {0x1F800, 0x1F9FF},
    {0x1FA00, 0x1FAFF},
    {0x2600, 0x27BF},
    {0x1F1E6, 0x1F1FF},
}};

// A text ending in one of these needs no period of its own.
constexpr std::u32string_view kClosingCharacters =
    U"!\"'),.:;>?]}\u00BB\u2018\u2019\u201C\u201D\u2026\u203A\u3002\u3009\u300B\u300D\u300F\u3011";

// Only builds a new string when `from` occurs. The search resumes after each inserted `to`, so
// text produced by a replacement is never matched again within the same call.
void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
  std::size_t pos = s.find(from);
  if (pos == std::u32string::npos) return;
  std::u32string out;
  out.reserve(s.size());
  std::size_t done = 0;
  while (pos != std::u32string::npos) {
    out.append(s, done, pos - done);
    out.append(to);
    done = pos + from.size();
    pos = s.find(from, done);
  }
  out.append(s, done);
  s = std::move(out);
}

bool removed(char32_t c) {
  for (auto [first, last] : kRemovedRanges)
    if (c >= first && c <= last) return true;
  return false;
}

bool closes_sentence_gap(char32_t c) {
  return c == U'!' || c == U'\'' || c == U',' || c == U'.' || c == U':' || c == U';' || c == U'?';
}

// Pairs of `quote` become one, pass after pass, until none is left.
void collapse_doubled(std::u32string& s, char32_t quote) {
  // One replace_all pass only halves a run of quotes. Three quotes become two on the first pass
  // and one on the second, which is why the loop repeats.
  const std::u32string pair(2, quote);
  const std::u32string single(1, quote);
  while (s.find(pair) != std::u32string::npos) replace_all(s, pair, single);
}

std::u32string collapse_white_space(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  // Leading white space is dropped because `out` is still empty. Trailing white space is dropped
  // because a space is only written before a following non-space. Every inner run becomes one
  // space.
  bool gap = false;
  for (char32_t c : s) {
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::u32string normalize_text(std::string_view text, std::string_view language) {
  // Decomposing first folds compatibility forms, so the replacements and ranges below see the
  // plain characters.
  std::u32string s = unicode::nfkd(text);
  for (auto [from, to] : kReplacements) replace_all(s, from, to);
  std::erase_if(s, removed);

  std::u32string spaced;
  spaced.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the single space right before the mark is skipped. In "a  ," the first space survives,
    // so the result is "a ,".
    if (s[i] == U' ' && i + 1 < s.size() && closes_sentence_gap(s[i + 1])) continue;
    spaced.push_back(s[i]);
  }

  collapse_doubled(spaced, U'"');
  collapse_doubled(spaced, U'\'');
  s = collapse_white_space(spaced);

  // Empty text stays empty and gets no period, giving just the two tags.
  if (!s.empty() && kClosingCharacters.find(s.back()) == std::u32string_view::npos)
    s.push_back(U'.');

  const std::u32string tag = unicode::decode_utf8(language);
  std::u32string tagged;
  // The extra 5 covers "<", ">", "</" and ">".
  tagged.reserve(s.size() + 2 * tag.size() + 5);
  tagged.append(U"<").append(tag).append(U">").append(s).append(U"</").append(tag).append(U">");
  return tagged;
}

TextTokens process_text(std::string_view text, std::string_view language,
                        std::span<const std::int32_t> indexer) {
  const std::u32string tagged = normalize_text(text, language);
  TextTokens tokens;
  tokens.ids.reserve(tagged.size());
  for (char32_t c : tagged)
    tokens.ids.push_back(c < indexer.size() ? static_cast<std::int64_t>(indexer[c]) : 0);
  tokens.mask.assign(tokens.ids.size(), 1.0f);
  return tokens;
}

}  // namespace kestrune::supertonic
