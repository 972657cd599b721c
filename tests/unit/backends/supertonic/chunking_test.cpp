/*
 * Checks how Supertonic text is cut into chunks before synthesis. It covers the per-language
 * character limit and the smaller limit under static shapes, how paragraphs and line breaks are
 * handled, and which periods end a sentence. It also covers greedy packing of sentences and words,
 * and the cutting of over-long words by code point. The helpers build inputs of exact lengths, so
 * each case sits just under or just over a limit.
 */
#include "backends/supertonic/chunking.hpp"

#include <gtest/gtest.h>

namespace kestrune::supertonic {
namespace {

using Chunks = std::vector<std::string>;

// Concatenates `s` `n` times; with Hangul syllables this gives a known character count but three
// times as many bytes.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `n` words of nine letters separated by single spaces: 10n - 1 characters.
std::string words(char letter, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(9, letter);
  return out;
}

// One row of the limit table: the language code, the static-shapes flag and the limit chunk_limit
// must return. The rows "KO" and "ko " expect the English values 300 and 160, so the language is
// matched exactly, with no case folding or trimming.
struct Limit {
  std::string language;
  bool static_shapes;
  std::size_t limit;
};

void PrintTo(const Limit& l, std::ostream* os) {
  *os << l.language << (l.static_shapes ? " static" : " dynamic");
}

class SupertonicChunkLimit : public ::testing::TestWithParam<Limit> {};

// The Hangul run has no spaces, so it is a single word. At exactly the limit it stays whole. One
// more syllable makes chunk_text cut it into a chunk of the limit and a lone syllable.
TEST_P(SupertonicChunkLimit, ParagraphOfTheLimitStaysOneChunk) {
  const auto [language, static_shapes, limit] = GetParam();
  EXPECT_EQ(chunk_limit(language, static_shapes), limit);
  // Three-byte characters: the limit counts characters, not bytes.
  const std::string exact = repeat("\uAC00", limit);
  EXPECT_EQ(chunk_text(exact, language, static_shapes), Chunks{exact});
  const std::string over = repeat("\uAC00", limit + 1);
  EXPECT_EQ(chunk_text(over, language, static_shapes), (Chunks{exact, "\uAC00"}));
}

INSTANTIATE_TEST_SUITE_P(Languages, SupertonicChunkLimit,
                         ::testing::Values(Limit{"en", false, 300}, Limit{"en", true, 160},
                                           Limit{"ko", false, 120}, Limit{"ko", true, 80},
                                           Limit{"ja", false, 120}, Limit{"ja", true, 80},
                                           Limit{"de", false, 300}, Limit{"KO", false, 300},
                                           Limit{"ko ", true, 160}));

struct Chunking {
  std::string name;
  std::string text;
  Chunks chunks;
};

void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

class SupertonicChunkText : public ::testing::TestWithParam<Chunking> {};

// Every case below runs as English without static shapes, so the limit is 300 characters.
TEST_P(SupertonicChunkText, English) {
  EXPECT_EQ(chunk_text(GetParam().text, "en", false), GetParam().chunks);
}

// Paragraphs of 304 characters around a mark: 199 + 5 + 100 (limit 300). A sentence end there
// gives the first 204 characters as a chunk; no sentence end packs words up to 293 characters.
const std::string kBefore = words('a', 20);
const std::string kAfter = words('b', 10) + ".";
// With "Dr." the paragraph is 199 + 1 + 3 + 1 + 100 = 304 characters. Packing stops before the
// last word, because 293 + 1 + 10 = 304 would pass 300.
const Chunks kNoSentenceEnd(const std::string& mark) {
  return {kBefore + " " + mark + " " + words('b', 9), std::string(9, 'b') + "."};
}

// Blank input, including the ideographic space U+3000, yields no chunks. Blank lines end a
// paragraph and single breaks join lines with one space. "Dr.", "HUMr." and "3.14" do not end a
// sentence, while "U.S." and "?" do. Sentences pack greedily: 100 + 1 + 100 = 201 fits, but adding
// 1 + 150 more does not. A cut word's leftover "x" keeps packing with " tail". The 301-character
// paragraph splits at its sentence end into 150 and 150.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupertonicChunkText,
    ::testing::Values(
        Chunking{"Empty", "", {}},
        Chunking{"OnlyWhiteSpaceAndLineBreaks", " \n\t\r\n\u3000\n\n", {}},
        Chunking{"ShortTextIsOneChunkUnchanged",
                 "  Hello there. How are you?  ",
                 {"Hello there. How are you?"}},
        Chunking{"ParagraphsNeverShareAChunk", "A.\n\nB.", {"A.", "B."}},
        Chunking{"ManyEmptyLinesCloseOnce", "A\n\n\n\nB\n", {"A", "B"}},
        Chunking{"LinesOfAParagraphJoin", "one\ntwo\n  three  ", {"one two three"}},
        Chunking{
            "CarriageReturnsBelongToTheBreak", "one\r\ntwo\r\n\r\nthree\r\n", {"one two", "three"}},
        Chunking{"LoneCarriageReturnIsTrimmedWhiteSpace", "one\r", {"one"}},
        Chunking{"TitleDoesNotEndASentence", kBefore + " Dr. " + kAfter, kNoSentenceEnd("Dr.")},
        Chunking{"AbbreviationWithoutWordBoundary", kBefore + " HUMr. " + kAfter,
                 kNoSentenceEnd("HUMr.")},
        Chunking{"DecimalNumberDoesNotSplit", kBefore + " 3.14 " + kAfter, kNoSentenceEnd("3.14")},
        Chunking{"UnlistedAbbreviationEndsASentence",
                 kBefore + " U.S. " + kAfter,
                 {kBefore + " U.S.", kAfter}},
        Chunking{
            "QuestionMarkEndsASentence", kBefore + " Dr? " + kAfter, {kBefore + " Dr?", kAfter}},
        Chunking{"ThreeSentencesTwoFitTogether",
                 words('a', 10) + ". " + words('b', 10) + ". " + words('c', 15) + ".",
                 {words('a', 10) + ". " + words('b', 10) + ".", words('c', 15) + "."}},
        Chunking{"LongWordCutIntoPieces",
                 std::string(700, 'x'),
                 {std::string(300, 'x'), std::string(300, 'x'), std::string(100, 'x')}},
        Chunking{"LongWordClosesTheCurrentPiece",
                 "short words " + std::string(301, 'x') + " tail",
                 {"short words", std::string(300, 'x'), "x tail"}},
        Chunking{"ParagraphOfLimitPlusOneGoesThroughSentences",
                 words('a', 15) + ". " + std::string(150, 'b'),
                 {words('a', 15) + ".", std::string(150, 'b')}}),
    [](const auto& info) { return info.param.name; });

TEST(SupertonicChunkText, StaticShapesUseTheSmallerLimit) {
  // The 201 characters fit the dynamic English limit of 300 but not the static limit of 160, so
  // the two sentences part.
  const std::string text = words('a', 10) + ". " + words('b', 10) + ".";  // 201 characters
  EXPECT_EQ(chunk_text(text, "en", false), Chunks{text});
  EXPECT_EQ(chunk_text(text, "en", true), (Chunks{words('a', 10) + ".", words('b', 10) + "."}));
}

TEST(SupertonicChunkText, KoreanCountsCharacters) {
  // 2 × 60 syllables and a period: 122 characters, 362 bytes.
  const std::string first = repeat("\uAC00", 60) + ".";
  const std::string second = repeat("\uB098", 60) + ".";
  // The joined text is over the Korean limit of 120 characters but under the English limit of 300,
  // so only Korean splits at the sentence end.
  EXPECT_EQ(chunk_text(first + " " + second, "ko", false), (Chunks{first, second}));
  EXPECT_EQ(chunk_text(first + " " + second, "en", false), (Chunks{first + " " + second}));
}

// split_long_piece counts code points. Five three-byte syllables at size 2 give 2, 2 and 1. A
// piece of exactly the size stays whole, and an empty piece gives no pieces.
TEST(SupertonicSplitLongPiece, CutsByCharacters) {
  EXPECT_EQ(split_long_piece(std::string(700, 'x'), 300),
            (Chunks{std::string(300, 'x'), std::string(300, 'x'), std::string(100, 'x')}));
  EXPECT_EQ(split_long_piece("\uAC00\uAC01\uAC02\uAC03\uAC04", 2),
            (Chunks{"\uAC00\uAC01", "\uAC02\uAC03", "\uAC04"}));
  EXPECT_EQ(split_long_piece("abc", 3), Chunks{"abc"});
  EXPECT_EQ(split_long_piece("", 3), Chunks{});
}

}  // namespace
}  // namespace kestrune::supertonic
