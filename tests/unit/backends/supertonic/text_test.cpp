/*
 * Tests for process_text, which normalises text, wraps it in language tags and maps each code
 * point through an indexer table to ids, with a matching mask. identity_indexer makes each id
 * equal its code point, so spelled() turns ids back into text and expectations can be written as
 * the tagged, normalised string. The table covers white space, the period added at the end, spaces
 * dropped before marks, quote collapsing, symbol replacement and emoji removal. The remaining
 * tests check the language tag, code points past the table's end, and indexer entries passed
 * through unchanged.
 */
#include "backends/supertonic/text.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "base/unicode.hpp"

namespace kestrune::supertonic {
namespace {

// Every code point up to U+30FF is its own id, so ids spell the normalised text.
std::vector<std::int32_t> identity_indexer(std::int32_t size = 0x3100) {
  // ids[i] == i for every index; size must not be negative, as it becomes a vector length.
  std::vector<std::int32_t> ids(static_cast<std::size_t>(size));
  std::iota(ids.begin(), ids.end(), 0);
  return ids;
}

std::u32string spelled(const std::vector<std::int64_t>& ids) {
  std::u32string out;
  // Each id is cast straight back to a code point, which reads as text only with the identity
  // indexer.
  for (std::int64_t id : ids) out.push_back(static_cast<char32_t>(id));
  return out;
}

struct Normalisation {
  std::string name;
  std::string text;
  std::u32string tagged;  // as the ids spell it
};

void PrintTo(const Normalisation& n, std::ostream* os) { *os << n.name; }

class SupertonicProcessText : public ::testing::TestWithParam<Normalisation> {};

// Ids are compared as UTF-8 so that failures print readable text, and the size check then confirms
// one id per code point.
TEST_P(SupertonicProcessText, IdsSpellTheNormalisedText) {
  const auto indexer = identity_indexer();
  TextTokens tokens = process_text(GetParam().text, "en", indexer);
  EXPECT_EQ(unicode::encode_utf8(spelled(tokens.ids)), unicode::encode_utf8(GetParam().tagged));
  EXPECT_EQ(tokens.ids.size(), GetParam().tagged.size());
  // Each id gets a mask entry of 1.0.
  EXPECT_EQ(tokens.mask, std::vector<float>(tokens.ids.size(), 1.0f));
}

// A period is added unless the text already ends with a closing mark, and a closing parenthesis,
// guillemet or CJK full stop counts as one. Empty or all-white-space input gives only the tags.
// NulIsACharacter uses explicit lengths, so the NUL stays in both strings.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupertonicProcessText,
    ::testing::Values(
        Normalisation{"Empty", "", U"<en></en>"},
        Normalisation{"OnlyWhiteSpace", " \t\n\u3000 ", U"<en></en>"},
        Normalisation{"HelloGetsItsPeriod", "Hello", U"<en>Hello.</en>"},
        Normalisation{"TwoWordsGetAPeriod", "Hello world", U"<en>Hello world.</en>"},
        Normalisation{"ExclamationKept", "Wow!", U"<en>Wow!</en>"},
        Normalisation{"ClosingParenthesisEnds", "(see this)", U"<en>(see this)</en>"},
        Normalisation{"GuillemetEnds", "\u00ABquoted\u00BB", U"<en>\u00ABquoted\u00BB</en>"},
        Normalisation{"CjkFullStopEnds", "\u3002", U"<en>\u3002</en>"},
        Normalisation{"SpaceBeforeCommaAndQuestionDropped", "Hi , there ?", U"<en>Hi, there?</en>"},
        Normalisation{"SpaceBeforeParenthesisKept", "a (b )", U"<en>a (b )</en>"},
        Normalisation{"TwoSpacesBeforePeriodLeaveOne", "End  .", U"<en>End .</en>"},
        Normalisation{"TrailingSpaceSurvivesUntilWhiteSpace", "End ", U"<en>End.</en>"},
        Normalisation{"FourQuotesCollapse", "\"\"\"\"hi\"\"\"\"", U"<en>\"hi\"</en>"},
        Normalisation{"ThreeQuotesCollapse", "\"\"\"hi\"\"\"", U"<en>\"hi\"</en>"},
        // An apostrophe is one of the marks a space before it is dropped for.
        Normalisation{"ApostrophesCollapse", "He said ''hi''", U"<en>He said'hi'</en>"},
        Normalisation{"AtSignBecomesWord", "me@home", U"<en>me at home.</en>"},
        Normalisation{"FullWidthLatin", "\uFF21\uFF22\uFF23", U"<en>ABC.</en>"},
        Normalisation{"EllipsisIsThreePeriods", "Wait\u2026", U"<en>Wait...</en>"},
        Normalisation{"NonBreakingHyphenStays", "a\u2011b", U"<en>a\u2010b.</en>"},
        Normalisation{"EnAndEmDash", "a\u2013b\u2014c", U"<en>a-b-c.</en>"},
        Normalisation{"AcuteAccentDecomposed", "x\u00B4y", U"<en>x \u0301y.</en>"},
        Normalisation{"CurlyQuotes", "\u201Cq\u201D \u2018r\u2019", U"<en>\"q\"'r'</en>"},
        Normalisation{"GraveAccent", "`x`", U"<en>'x'</en>"},
        Normalisation{"BracketsAndSeparators", "[a]|b/c#d\\e\u00A9f\u2192g\u2190h_i",
                      U"<en>a b c def g h i.</en>"},
        Normalisation{"ForExample", "e.g., this", U"<en>for example, this.</en>"},
        Normalisation{"ThatIs", "i.e., that", U"<en>that is, that.</en>"},
        Normalisation{"EmojiAndFlagsRemoved", "hi \U0001F600 there \U0001F1FA\U0001F1F8",
                      U"<en>hi there.</en>"},
        Normalisation{"HeartBetweenWords", "I \u2665 you", U"<en>I you.</en>"},
        Normalisation{"StarsAndDingbats", "a\u2606\u2661\u2705b", U"<en>ab.</en>"},
        Normalisation{"LineBreaksAndTabs", "Tab\there\r\nnew", U"<en>Tab here new.</en>"},
        Normalisation{"NoBreakSpaceIsASpace", "a\u00A0b", U"<en>a b.</en>"},
        Normalisation{"NulIsACharacter", std::string("a\0b", 3),
                      std::u32string(U"<en>a\0b.</en>", 13)}),
    [](const auto& info) { return info.param.name; });

TEST(SupertonicProcessText, LanguageTagsAsConfigured) {
  const auto indexer = identity_indexer();
  EXPECT_EQ(spelled(process_text("Hello.", "en", indexer).ids), U"<en>Hello.</en>");
  // "<en>Hello.</en>" is 4 + 6 + 5 = 15 code points; no period is added because the text already
  // ends with one.
  EXPECT_EQ(process_text("Hello.", "en", indexer).ids.size(), 15u);
  // The tag comes from the language argument as given, here "ko".
  EXPECT_EQ(spelled(process_text("", "ko", indexer).ids), U"<ko></ko>");
}

TEST(SupertonicProcessText, CodePointsBeyondTheIndexerGiveZero) {
  // A 128-entry table holds only ASCII, so U+4E00 and U+9F98 lie past its end and each becomes id
  // 0, while the added period still maps normally.
  const auto indexer = identity_indexer(128);
  TextTokens tokens = process_text("\u4E00\u9F98", "en", indexer);
  EXPECT_EQ(tokens.ids,
            (std::vector<std::int64_t>{'<', 'e', 'n', '>', 0, 0, '.', '<', '/', 'e', 'n', '>'}));
}

// Indexer entries are int32 and widen to int64 unchanged; -2147483647 - 1 spells INT32_MIN without
// overflowing a literal.
TEST(SupertonicProcessText, NegativeEntriesPassThrough) {
  std::vector<std::int32_t> indexer = identity_indexer(128);
  indexer['a'] = -1;
  indexer['b'] = -2147483647 - 1;
  // Index 0 is the NUL code point, which the three-byte input keeps, so it comes out as 77.
  indexer[0] = 77;
  TextTokens tokens = process_text(std::string("ab\0", 3), "en", indexer);
  EXPECT_EQ(tokens.ids, (std::vector<std::int64_t>{'<', 'e', 'n', '>', -1, -2147483648LL, 77, '.',
                                                   '<', '/', 'e', 'n', '>'}));
}

}  // namespace
}  // namespace kestrune::supertonic
