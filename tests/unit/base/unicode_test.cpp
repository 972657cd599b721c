#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/harness.hpp"

namespace kestrune::unicode {
namespace {

TEST(Unicode, DecodeKeepsNulAndReplacesIllFormedBytes) {
  EXPECT_EQ(decode_utf8(std::string("a\0b", 3)), std::u32string(U"a\0b", 3));
  EXPECT_EQ(decode_utf8("\xE2\x82"
                        "A\xFF"),
            U"\uFFFDA\uFFFD");
  EXPECT_EQ(decode_utf8("\U0001F600\u00E9"), U"\U0001F600\u00E9");
}

TEST(Unicode, EncodeReplacesWhatIsNotAScalarValue) {
  EXPECT_EQ(encode_utf8(std::u32string(U"a\0\u00E9", 3)), std::string("a\0\xC3\xA9", 4));
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

TEST(Unicode, NfkdWorksOnLengthsNotCStrings) {
  EXPECT_EQ(nfkd(std::string("\xEF\xBC\xA1\0\xEF\xBC\xA2", 7)), std::u32string(U"A\0B", 3));
  EXPECT_EQ(nfkd(""), U"");
  EXPECT_EQ(nfkd("\xFF"
                 "\u00C5"),
            U"\uFFFDA\u030A");
}

std::string hex(std::u32string_view s) {
  std::ostringstream out;
  for (std::size_t i = 0; i < s.size(); ++i) out << (i ? "." : "") << std::hex << uint32_t(s[i]);
  return out.str();
}

// Python's unicodedata is an implementation of its own: the two must agree on characters whose
// decomposition has been stable across Unicode versions.
TEST(Unicode, NfkdAgreesWithPython) {
  const std::vector<std::u32string> samples = {
      U"\uFF28\uFF45\uFF4C\uFF4C\uFF4F",        // full-width Latin
      U"\uFB01\u2126\u212B\u00BD\u2460",        // ligature, ohm, angstrom, fraction, circled one
      U"\u00E9\u00C5\u1E9B\u0323",              // precomposed letters
      U"a\u0301\u0316",                         // combining marks put in canonical order
      U"\uC548\uB155\uD558\uC138\uC694",        // Hangul syllables into jamo
      U"\uFF76\uFF9E\u30AC\u3000",              // half-width katakana, ideographic space
      U"\u2026\u2011\u00B4\u00A0\u2013\u201C",  // punctuation the front end rewrites later
      U"\u00AA\u00B2\u33A1\u2122",              // superscripts, squared units, trade mark
      std::u32string(U"x\0y", 3),
  };
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import sys, unicodedata\n"
                                   "for arg in sys.argv[1:]:\n"
                                   "    s = ''.join(chr(int(h, 16)) for h in arg.split('.'))\n"
                                   "    d = unicodedata.normalize('NFKD', s)\n"
                                   "    print('.'.join(format(ord(c), 'x') for c in d))\n"};
  if (!testing::exists(argv[0])) GTEST_SKIP() << "python3 is not installed";
  for (const auto& s : samples) argv.push_back(hex(s));
  auto result = testing::run_program(argv, {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& s : samples) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(hex(nfkd(encode_utf8(s))), expected) << "input " << hex(s);
  }
}

}  // namespace
}  // namespace kestrune::unicode
