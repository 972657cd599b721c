/*
 * Tests the install step's URL helpers through their public functions: how a mirror prefix
 * rewrites a pinned download URL, which Content-Length texts parse to a byte count, and how a list
 * of URL checks is rendered in each of its two forms.
 */
#include "setup/install/url_checks.hpp"

#include <gtest/gtest.h>

namespace kestrune::setup::model {
namespace {

// Each case is pinned URL, optional prefix and expected result. Without a prefix the URL is kept
// whole, query included. A prefix replaces the scheme and host and keeps the path, without
// doubling a trailing slash. A bare origin gets "/". An empty prefix leaves only the path. Only
// lowercase http and https are rewritten, so ftp, uppercase HTTPS and the empty URL pass through
// unchanged.
TEST(CheckedUrlTest, APrefixReplacesTheOrigin) {
  const std::optional<std::string> none;
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"https://hub.example/a/b?download=true", none, "https://hub.example/a/b?download=true"},
      {"https://hub.example/a/b", "https://mirror/x", "https://mirror/x/a/b"},
      {"https://hub.example/a/b", "https://mirror/x/", "https://mirror/x/a/b"},
      {"http://hub.example/a", "https://m", "https://m/a"},
      {"https://hub.example", "https://m", "https://m/"},
      {"https://hub.example/a", "", "/a"},
      {"ftp://hub.example/a", "https://m", "ftp://hub.example/a"},
      {"", "https://m", ""},
      {"HTTPS://hub.example/a", "https://m", "HTTPS://hub.example/a"},
  };
  // An absent prefix prints as "-", so a failure shows whether the prefix was absent or empty.
  for (const auto& [pinned, prefix, expected] : cases)
    EXPECT_EQ(checked_url(pinned, prefix), expected) << pinned << " " << prefix.value_or("-");
}

// One leading plus is allowed. Exactly UINT64_MAX still fits, and one more overflows to nullopt. A
// bare sign, a doubled sign, a minus, a leading space and a trailing letter are all rejected.
TEST(ContentLengthTest, OnlyUnsignedDecimalCounts) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  EXPECT_EQ(parse_content_length("+123"), 123u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "12a", "-1", " 1", "18446744073709551616", "++1"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
}

TEST(UrlReportTest, TextLinesNameStatusModelAndAsset) {
  const std::vector<UrlCheck> checks = {
      {"m", "a.bin", "https://x/a.bin", "ok", std::nullopt},
      {"m", "b.bin", "https://x/b.bin", "size-mismatch",
       "pinned size is 5 bytes, origin reported 6"},
  };
  // The text form gives one line per check as "status: model asset", with the reason in
  // parentheses when there is one. The URL itself is not printed.
  EXPECT_EQ(*url_check_report(checks, false),
            "ok: m a.bin\nsize-mismatch: m b.bin (pinned size is 5 bytes, origin reported 6)\n");
  // With the flag set, an empty list renders as "[]" and a newline.
  EXPECT_EQ(*url_check_report({}, true), "[]\n");
}

}  // namespace
}  // namespace kestrune::setup::model
