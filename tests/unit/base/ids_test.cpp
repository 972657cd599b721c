#include "base/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrune {
namespace {

TEST(FreshId, IsThePidAHyphenAndNanosecondsSinceTheEpoch) {
  const std::string id = fresh_id();
  const std::string prefix = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  const std::string nanos = id.substr(prefix.size());
  EXPECT_THAT(nanos, ::testing::MatchesRegex("[1-9][0-9]*"));
  // Later than 2020-01-01: the unit is nanoseconds, not a coarser one.
  EXPECT_GT(std::stoll(nanos), 1577836800LL * 1000000000LL);
}

}  // namespace
}  // namespace kestrune
