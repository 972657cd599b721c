/*
 * Names the graph roles, formats shapes as text, and builds `NamedTensor` values only when every
 * dimension is positive and the element count equals the product of the shape.
 */
#include "backends/supertonic/pipeline.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace kestrune::supertonic {

std::string_view graph_name(Graph graph) {
  switch (graph) {
    case Graph::DurationPredictor:
      return "duration_predictor";
    case Graph::TextEncoder:
      return "text_encoder";
    case Graph::VectorEstimator:
      return "vector_estimator";
    case Graph::Vocoder:
      return "vocoder";
  }
  // Reached only for a value outside the four named roles.
  return "unknown";
}

// A shape {1, 128} becomes "[1, 128]".
std::string format_shape(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Result<NamedTensor> NamedTensor::create(std::string name, std::vector<std::int64_t> shape,
                                        TensorData data) {
  // Every dimension must be at least 1, so empty tensors are refused before the product is taken.
  for (std::int64_t d : shape)
    if (d < 1)
      return fail(fmt::format("tensor {} has invalid shape {}", name, format_shape(shape)));
  const std::size_t count = std::visit([](const auto& v) { return v.size(); }, data);
  std::int64_t product = 1;
  bool overflow = false;
  // Once `overflow` is set, `||` skips the remaining multiplications, so `product` is not used
  // after it overflowed.
  for (std::int64_t d : shape) overflow = overflow || __builtin_mul_overflow(product, d, &product);
  if (overflow)
    return fail(fmt::format("tensor {} shape {} needs more than {} values, got {}", name,
                            format_shape(shape), std::numeric_limits<std::int64_t>::max(), count));
  // The product is at least 1 here, so the unsigned cast keeps its value; a shape [2, 3] needs
  // exactly 6 elements.
  if (static_cast<std::uint64_t>(product) != count)
    return fail(fmt::format("tensor {} shape {} needs {} values, got {}", name, format_shape(shape),
                            product, count));
  return NamedTensor(std::move(name), std::move(shape), std::move(data));
}

std::size_t NamedTensor::size() const {
  return std::visit([](const auto& v) { return v.size(); }, data_);
}

// Callable only on an rvalue: a float tensor gives up its shape and values; an i64 tensor fails
// with nothing moved.
Result<std::pair<std::vector<std::int64_t>, std::vector<float>>> NamedTensor::into_f32() && {
  auto* values = std::get_if<std::vector<float>>(&data_);
  if (!values) return fail(fmt::format("tensor {} is not f32", name_));
  return std::pair{std::move(shape_), std::move(*values)};
}

}  // namespace kestrune::supertonic
