#include "base/https.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/library_substitute.hpp"

namespace kestrune::https {
namespace {

TEST(HttpsTest, OnlyHttpsAddressesAreAsked) {
  for (const char* url : {"http://127.0.0.1:9/a", "ftp://127.0.0.1/a", "127.0.0.1/a", ""}) {
    Result<HeadResponse> r = head(Agent{}, url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), std::string("refusing a request that is not HTTPS: ") + url);
    EXPECT_EQ(r.error().kind(), kTransport);
  }
}

TEST(HttpsTest, AnUnreadableExtraAuthorityFileFailsEveryRequest) {
  ::setenv("KESTRUNE_EXTRA_CA_FILE", "/nonexistent/ca.pem", 1);
  Result<void> r =
      get(Agent{}, "https://127.0.0.1:9/a", [](std::string_view) -> Result<void> { return {}; });
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "read certificate authorities of KESTRUNE_EXTRA_CA_FILE file /nonexistent/ca.pem: No "
            "such file or directory (os error 2)");
}

TEST(HttpsTest, AFileWithoutCertificatesIsRefused) {
  ::setenv("KESTRUNE_EXTRA_CA_FILE", "/dev/null", 1);
  Result<HeadResponse> r = head(Agent{}, "https://127.0.0.1:9/a");
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "no PEM certificates in KESTRUNE_EXTRA_CA_FILE file /dev/null");
}

// Without libcurl no request is made and the error names the library; once it can be loaded
// again, requests get as far as the network.
TEST(HttpsTest, WithoutLibcurlRequestsFailNamingIt) {
  const std::string expected =
      "cannot load libcurl.so.4: libkestrune-absent.so.1: cannot open shared object file: No "
      "such file or directory";
  {
    testing::LibrarySubstitute absent("libcurl.so.4", testing::kAbsentLibrary);
    Result<HeadResponse> asked = head(Agent{}, "https://127.0.0.1:9/a");
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().render(), expected);
    Result<void> got =
        get(Agent{}, "https://127.0.0.1:9/a", [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().render(), expected);
  }
  Result<HeadResponse> asked = head(Agent{}, "https://127.0.0.1:9/a");
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().kind(), kTransport) << asked.error().render();
}

// Extra authorities are handed to the TLS layer through libssl, loaded only when they are set.
TEST(HttpsTest, WithoutLibsslExtraAuthoritiesFailNamingIt) {
  testing::LibrarySubstitute absent("libssl.so.3", testing::kAbsentLibrary);
  ::setenv("KESTRUNE_EXTRA_CA_FILE", "/dev/null", 1);
  Result<HeadResponse> r = head(Agent{}, "https://127.0.0.1:9/a");
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "cannot load libssl.so.3: libkestrune-absent.so.1: cannot open shared object file: No "
            "such file or directory");
  EXPECT_EQ(r.error().kind(), kTransport);
}

struct HeaderCase {
  const char* name;
  std::vector<std::string_view> lines;  // as the transfer hands them over
  long status;
  Headers headers;
};

class HeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLines, KeepTheLastResponsesStatusAndHeaders) {
  HeadResponse head;
  for (std::string_view line : GetParam().lines) take_header_line(line, head);
  EXPECT_EQ(head.status, GetParam().status);
  EXPECT_EQ(head.headers, GetParam().headers);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, HeaderLines,
    ::testing::Values(
        HeaderCase{"Plain",
                   {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"},
                   200,
                   {{"content-length", "12"}}},
        HeaderCase{"RedirectThenFinal",
                   {"HTTP/2 302\r\n", "location: https://b.example/\r\n", "\r\n", "HTTP/2 200\r\n",
                    "ETag: \"x\"\r\n", "\r\n"},
                   200,
                   {{"etag", "\"x\""}}},
        HeaderCase{"NamesLowerCasedAndTrimmedLastKept",
                   {"HTTP/1.1 206 Partial\n", "  X-Size :  +7 \n", "x-size: 8\n", "X-Empty:\n",
                    "no colon\n"},
                   206,
                   {{"x-empty", ""}, {"x-size", "8"}}},
        HeaderCase{
            "ValueKeepsLaterColons", {"HTTP/1.1 200\r\n", "A: b: c\r\n"}, 200, {{"a", "b: c"}}},
        HeaderCase{"StatusWithoutACode", {"HTTP/1.1\r\n", "A: 1\r\n"}, 0, {{"a", "1"}}},
        HeaderCase{"StatusCodeNotANumber", {"HTTP/1.1 2x0 OK\r\n"}, 0, {}},
        HeaderCase{"HeadersBeforeAnyStatus", {"A: 1\r\n"}, 0, {{"a", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpsTest, OnlyAStatusLineIsTakenAsOne) {
  HeadResponse head;
  EXPECT_TRUE(take_header_line("HTTP/1.1 404 Not Found\r\n", head));
  EXPECT_FALSE(take_header_line("http/1.1 200 OK\r\n", head));
  EXPECT_FALSE(take_header_line("\r\n", head));
  EXPECT_EQ(head.status, 404);
}

}  // namespace
}  // namespace kestrune::https
