/*
 * Runs the built binary with --version in a private home, expecting name, version, newline and
 * status zero.
 */
#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

TEST(Version, PrintsNameAndVersion) {
  TempHome home;
  auto r = run_kestrune(home, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kestrune 0.1.0\n");
}

}  // namespace
}  // namespace kestrune::testing
