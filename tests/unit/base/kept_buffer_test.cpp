/*
 * Checks KeptBuffer, a pool that keeps one returned vector for reuse while its capacity in bytes
 * stays within a cap. It also checks trim_kept, which applies the same cap to a vector in place.
 * take() and lend() hand out the kept vector emptied, and a lease gives it back when its scope
 * ends.
 */
#include "base/kept_buffer.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(KeptBufferTest, WhatIsGivenBackIsKeptUpToTheCap) {
  struct Case {
    const char* name;
    std::size_t elements;
    std::size_t kept;
  };
  // A cap of 1 KiB: 256 floats.
  const Case cases[] = {
      {"small", 100, 100},
      {"exactly the cap", 256, 256},
      {"one over the cap is released", 257, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptBuffer<float> pool(1024);
    std::vector<float> buffer(c.elements, 1.0f);
    // Asks for capacity to match the size, so the cap is tested at the listed element counts.
    buffer.shrink_to_fit();
    pool.give_back(std::move(buffer));
    EXPECT_EQ(pool.kept_capacity(), c.kept);
    // What comes out is empty, whatever it held before.
    std::vector<float> again = pool.take();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), c.kept);
    EXPECT_EQ(pool.kept_capacity(), 0u);
  }
}

TEST(KeptBufferTest, ALeaseGivesTheBufferBackHoweverItsScopeEnds) {
  KeptBuffer<float> pool;
  const float* first = nullptr;
  {
    auto lease = pool.lend();
    lease->assign(1000, 0.5f);
    first = lease->data();
  }
  EXPECT_GE(pool.kept_capacity(), 1000u);
  auto lease = pool.lend();
  EXPECT_TRUE(lease->empty());
  // The same storage comes back: the lease's end gave it back, and it is lent again emptied.
  EXPECT_EQ(lease->data(), first);
  // A second caller meanwhile gets a buffer of its own.
  auto other = pool.lend();
  // The first lease still holds the kept vector, so this one starts with no storage.
  EXPECT_EQ(other->capacity(), 0u);
}

TEST(KeptBufferTest, TheLargerOfTwoReturnedBuffersIsKept) {
  KeptBuffer<float> pool;
  pool.give_back(std::vector<float>(500));
  // The smaller buffer given back second does not replace the larger one.
  pool.give_back(std::vector<float>(100));
  EXPECT_GE(pool.kept_capacity(), 500u);
}

TEST(KeptBufferTest, TrimEmptiesAndReleasesOnlyOverTheCap) {
  std::vector<float> within(10, 1.0f);
  // A cap of 64 bytes is 16 floats. The 10 floats keep their storage, while the 17 floats release
  // it.
  trim_kept(within, 64);
  EXPECT_TRUE(within.empty());
  EXPECT_GE(within.capacity(), 10u);
  std::vector<float> over(17, 1.0f);
  trim_kept(over, 64);
  EXPECT_TRUE(over.empty());
  EXPECT_EQ(over.capacity(), 0u);
}

}  // namespace
}  // namespace kestrune
