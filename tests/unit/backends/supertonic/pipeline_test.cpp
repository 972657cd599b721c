/*
 * Tests for NamedTensor and the graph list. A table of cases checks that create accepts a shape
 * only when the data length equals the product of its dimensions, with an empty shape needing one
 * value. It also checks that create refuses zero, negative or overflowing dimensions with exact
 * error texts. Further tests cover f32 with a fixed-size shape array, into_f32 consuming a tensor
 * to give back its shape and values or refusing integer data, and the order of kGraphs.
 */
#include "backends/supertonic/pipeline.hpp"

#include <gtest/gtest.h>

namespace kestrune::supertonic {
namespace {

// One row of the create table; name labels the generated test instance and must be a valid, unique
// identifier for gtest.
struct TensorCase {
  std::string name;
  std::vector<std::int64_t> shape;
  TensorData data;
  // When not empty, message is the exact rendered error create must return.
  std::string message;  // empty: accepted
};

// Lets gtest print the case name instead of raw member bytes in failure output.
void PrintTo(const TensorCase& c, std::ostream* os) { *os << c.name; }

class SupertonicNamedTensor : public ::testing::TestWithParam<TensorCase> {};

TEST_P(SupertonicNamedTensor, CreateChecksShapeAgainstData) {
  const TensorCase& c = GetParam();
  // Every case names its tensor "x", so each expected message starts "tensor x".
  auto t = NamedTensor::create("x", c.shape, c.data);
  if (c.message.empty()) {
    ASSERT_TRUE(t) << t.error().render();
    EXPECT_EQ(t->shape(), c.shape);
    // Comparing TensorData checks both the values and whether they are float or integer.
    EXPECT_EQ(t->data(), c.data);
  } else {
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().render(), c.message);
  }
}

// Instances are named from TensorCase::name. In ProductOverflows each dimension is 2^32, so the
// product 2^64 exceeds the int64 maximum 9223372036854775807, and the message reports that bound
// instead of a wrapped count.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupertonicNamedTensor,
    ::testing::Values(
        TensorCase{"ThreeDims", {1, 2, 3}, std::vector<float>(6), ""},
        TensorCase{"Integers", {1, 4}, std::vector<std::int64_t>{1, 2, 3, 4}, ""},
        TensorCase{"NoDimsOneValue", {}, std::vector<float>{1.0f}, ""},
        TensorCase{
            "ZeroDim", {1, 0, 5}, std::vector<float>{}, "tensor x has invalid shape [1, 0, 5]"},
        TensorCase{
            "NegativeDim", {-1}, std::vector<float>{1.0f}, "tensor x has invalid shape [-1]"},
        TensorCase{"WrongCount",
                   {2, 3},
                   std::vector<float>(5),
                   "tensor x shape [2, 3] needs 6 values, got 5"},
        TensorCase{"NoDimsNoValues",
                   {},
                   std::vector<std::int64_t>{},
                   "tensor x shape [] needs 1 values, got 0"},
        TensorCase{"ProductOverflows",
                   {4294967296, 4294967296},
                   std::vector<float>{1.0f},
                   "tensor x shape [4294967296, 4294967296] needs more than "
                   "9223372036854775807 values, got 1"}),
    [](const auto& info) { return info.param.name; });

TEST(SupertonicNamedTensor, F32TakesAFixedShape) {
  // The shape is given as a std::array of long, but shape() hands it back as a vector of int64.
  auto t = NamedTensor::f32("current_step", std::array{1L}, {2.0f});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name(), "current_step");
  EXPECT_EQ(t->shape(), std::vector<std::int64_t>{1});
}

TEST(SupertonicNamedTensor, IntoF32GivesShapeAndValues) {
  auto t = NamedTensor::f32("wav_tts", std::array{1L, 2L}, {0.5f, -0.5f});
  ASSERT_TRUE(t);
  // into_f32 is called on an rvalue and so consumes the tensor; its result is unwrapped with * and
  // split into shape and values.
  auto [shape, values] = *std::move(*t).into_f32();
  EXPECT_EQ(shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(values, (std::vector<float>{0.5f, -0.5f}));
}

TEST(SupertonicNamedTensor, IntoF32RefusesIntegers) {
  auto t = NamedTensor::create("text_ids", {1, 2}, std::vector<std::int64_t>{1, 2});
  ASSERT_TRUE(t);
  // The tensor is moved from even though the conversion fails, so t is not used afterwards.
  auto values = std::move(*t).into_f32();
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().render(), "tensor text_ids is not f32");
}

TEST(SupertonicGraph, DisplayNamesInRunOrder) {
  std::vector<std::string_view> names;
  // Iterating kGraphs yields the graphs in the order the pipeline runs them, and graph_name gives
  // each display name.
  for (Graph g : kGraphs) names.push_back(graph_name(g));
  EXPECT_EQ(names, (std::vector<std::string_view>{"duration_predictor", "text_encoder",
                                                  "vector_estimator", "vocoder"}));
}

}  // namespace
}  // namespace kestrune::supertonic
