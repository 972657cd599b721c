#include "base/https.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace kestrune::https
