/*
 * Splits text into chunks no longer than a per-language limit counted in Unicode code points.
 * chunk_text decodes UTF-8 and joins lines into paragraphs, keeping short paragraphs whole. Longer
 * ones are broken into sentences, then words, then fixed-length slices of oversized words, and the
 * pieces are packed greedily back up to the limit with single spaces. split_long_piece exposes the
 * slicing step on its own.
 */
#include "backends/supertonic/chunking.hpp"

#include <array>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace kestrune::supertonic {

namespace {

// Titles and abbreviations whose period does not end a sentence. Matched against the end of the
// candidate sentence byte for byte, with no word-boundary rule.
constexpr std::array<std::u32string_view, 21> kAbbreviations = {
    U"Dr.",  U"Mr.",  U"Ms.",   U"Mrs.", U"Prof.", U"Sr.",   U"Jr.",
    U"St.",  U"Ave.", U"Rd.",   U"Co.",  U"vs.",   U"Blvd.", U"Dept.",
    U"Inc.", U"Ltd.", U"Corp.", U"etc.", U"i.e.",  U"e.g.",  U"Ph.D."};

using Text = std::u32string;
using View = std::u32string_view;

View trim(View s) {
  while (!s.empty() && text::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines are joined with one space and blank lines end a paragraph: "a\r\nb\n\nc" gives "a b" and
// "c"; runs of blank lines never give empty paragraphs.
std::vector<Text> paragraphs_of(View all) {
  std::vector<Text> paragraphs;
  Text current;
  auto close = [&] {
    if (!current.empty()) paragraphs.push_back(std::move(current));
    current.clear();
  };
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(U'\n', start);
    View line = all.substr(start, end == View::npos ? View::npos : end - start);
    // A carriage return is dropped only when a line feed follows it.
    if (!line.empty() && line.back() == U'\r' && end != View::npos) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) {
      close();
    } else {
      if (!current.empty()) current.push_back(U' ');
      current.append(line);
    }
    if (end == View::npos) break;
    start = end + 1;
  }
  close();
  return paragraphs;
}

bool ends_with_abbreviation(View candidate) {
  for (View abbreviation : kAbbreviations)
    if (candidate.ends_with(abbreviation)) return true;
  return false;
}

std::vector<Text> sentences_of(View paragraph) {
  std::vector<Text> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char32_t c = paragraph[i];
    if (c != U'.' && c != U'!' && c != U'?') continue;
    const View candidate = trim(paragraph.substr(start, i + 1 - start));
    // A mark ends a sentence only before white space or at the end, so "3.5" stays whole; "Dr.
    // Smith came. He left." gives "Dr. Smith came." and "He left.".
    const bool at_break = i + 1 == paragraph.size() || text::is_white_space(paragraph[i + 1]);
    if (!at_break || ends_with_abbreviation(candidate)) continue;
    sentences.emplace_back(candidate);
    start = i + 1;
  }
  // Text after the last sentence end, such as a clause without closing punctuation, becomes its
  // own sentence.
  if (start < paragraph.size()) {
    const View rest = trim(paragraph.substr(start));
    if (!rest.empty()) sentences.emplace_back(rest);
  }
  return sentences;
}

// Appends `part` to `current` with one space between them, first storing `current` when the
// result would exceed `limit`.
void pack(Text& current, View part, std::size_t limit, std::vector<Text>& out) {
  const std::size_t gap = current.empty() ? 0 : 1;
  // A part over the limit is still appended to an empty current; the callers here only pass parts
  // within the limit.
  if (current.size() + gap + part.size() > limit) {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) current.push_back(U' ');
  current.append(part);
}

std::vector<View> words_of(View sentence) {
  std::vector<View> words;
  std::size_t i = 0;
  while (i < sentence.size()) {
    while (i < sentence.size() && text::is_white_space(sentence[i])) ++i;
    std::size_t start = i;
    while (i < sentence.size() && !text::is_white_space(sentence[i])) ++i;
    // Runs of white space count as one separator, and leading or trailing white space yields no
    // empty word.
    if (i > start) words.push_back(sentence.substr(start, i - start));
  }
  return words;
}

// Appends `word` cut into parts of `limit` characters (the last may be shorter).
void split_into(View word, std::size_t limit, std::vector<Text>& out) {
  // A limit of zero yields no parts, so the word is dropped rather than looping forever.
  if (limit == 0) return;
  for (std::size_t at = 0; at < word.size(); at += limit) out.emplace_back(word.substr(at, limit));
}

void pieces_of(View sentence, std::size_t limit, std::vector<Text>& pieces) {
  // A sentence within the limit stays whole, keeping its inner spacing, which words_of would
  // collapse.
  if (sentence.size() <= limit) {
    pieces.emplace_back(sentence);
    return;
  }
  Text current;
  for (View word : words_of(sentence)) {
    // An oversized word first flushes the words gathered so far, keeping their order, then goes
    // out as slices.
    if (word.size() > limit) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
      split_into(word, limit, pieces);
      continue;
    }
    pack(current, word, limit, pieces);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
}

}  // namespace

std::size_t chunk_limit(std::string_view language, bool static_shapes) {
  // Codes are compared exactly, so "ko-KR" or "JA" get the limits of other languages.
  const bool dense = language == "ko" || language == "ja";
  if (static_shapes) return dense ? 80 : 160;
  return dense ? 120 : 300;
}

std::vector<std::string> chunk_text(std::string_view text, std::string_view language,
                                    bool static_shapes) {
  const std::size_t limit = chunk_limit(language, static_shapes);
  const Text all = unicode::decode_utf8(text);
  std::vector<Text> chunks;
  for (const Text& paragraph : paragraphs_of(all)) {
    // A paragraph within the limit is one chunk even when it holds several sentences.
    if (paragraph.size() <= limit) {
      chunks.push_back(paragraph);
      continue;
    }
    std::vector<Text> pieces;
    for (const Text& sentence : sentences_of(paragraph)) pieces_of(sentence, limit, pieces);
    Text current;
    // With a limit of 300, sentences of 200, 150 and 100 code points pack as 200, then 150 and 100
    // together (251 with the space).
    for (const Text& piece : pieces) pack(current, trim(piece), limit, chunks);
    if (!current.empty()) chunks.push_back(std::move(current));
  }
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const Text& chunk : chunks) out.push_back(unicode::encode_utf8(chunk));
  return out;
}

std::vector<std::string> split_long_piece(std::string_view word, std::size_t limit) {
  std::vector<Text> parts;
  // Slicing code points never cuts a UTF-8 sequence: limit 3 turns "abcdefg" into "abc", "def" and
  // "g".
  split_into(unicode::decode_utf8(word), limit, parts);
  std::vector<std::string> pieces;
  pieces.reserve(parts.size());
  for (const Text& part : parts) pieces.push_back(unicode::encode_utf8(part));
  return pieces;
}

}  // namespace kestrune::supertonic
