// The main of every test program: the process leaves the caller's desktop session behind before
// the first test, so that a test sees the same world on a developer's machine as on a bare one.
#include <gtest/gtest.h>

#include "support/harness.hpp"

int main(int argc, char** argv) {
  // gtest's flags first: they say whether this is a death test's child.
  ::testing::InitGoogleTest(&argc, argv);
  kestrune::testing::make_process_environment_hermetic();
  return RUN_ALL_TESTS();
}
