/*
 * Checks that TRY wraps a failing Result in context as it returns, with the outermost context
 * rendered first. Also checks that an os error keeps its errno.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

Result<int> inner(bool ok) {
  if (!ok) return fail("inner failure");
  return 7;
}

Result<int> outer(bool ok) {
  // On failure TRY returns at once with the wrapped error. On success it yields the value.
  int v = TRY(inner(ok), "outer context");
  return v + 1;
}

Result<void> void_chain() {
  TRY(outer(false), "top");
  return {};
}

TEST(Error, ChainRendersOutermostFirst) {
  EXPECT_EQ(*outer(true), 8);
  EXPECT_EQ(outer(false).error().render(), "outer context: inner failure");
  EXPECT_EQ(void_chain().error().render(), "top: outer context: inner failure");
}

TEST(Error, OsErrorKeepsErrno) {
  Error e = Error::os("open x", ENOENT);
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.render(), "open x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrune
