/*
 * Checks that self_exe_path gives an absolute path whose file name is the unit_base binary running
 * the test.
 */
#include "base/self_exe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrune {
namespace {

TEST(SelfExe, ResolvesToTheRunningProgram) {
  auto path = self_exe_path();
  ASSERT_TRUE(path) << path.error().render();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "unit_base");
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
}

}  // namespace
}  // namespace kestrune
