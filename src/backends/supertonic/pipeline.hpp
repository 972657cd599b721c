#pragma once
// What crosses the boundary to the graph runner: the four Supertonic graphs, named tensors that
// always hold as many elements as their shape says, and the runner interface itself. The runner
// over OpenVINO implements ModelPipeline; tests put a recording double in its place.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestrune::supertonic {

// In the order one chunk runs them.
enum class Graph { DurationPredictor, TextEncoder, VectorEstimator, Vocoder };

inline constexpr std::array<Graph, 4> kGraphs = {Graph::DurationPredictor, Graph::TextEncoder,
                                                 Graph::VectorEstimator, Graph::Vocoder};

// "duration_predictor", "text_encoder", "vector_estimator", "vocoder".
std::string_view graph_name(Graph graph);

using TensorData = std::variant<std::vector<float>, std::vector<std::int64_t>>;

// A shape as messages show it: "[1, 6, 1000]".
std::string format_shape(std::span<const std::int64_t> shape);

class NamedTensor {  // create checks the invariant
 public:
  // Every dimension at least 1 and their product (without overflow) equal to the element count:
  //   "tensor <name> has invalid shape <shape>"
  //   "tensor <name> shape <shape> needs <product> values, got <count>"
  static Result<NamedTensor> create(std::string name, std::vector<std::int64_t> shape,
                                    TensorData data);
  template <std::size_t N>
  static Result<NamedTensor> f32(std::string name, std::array<std::int64_t, N> shape,
                                 std::vector<float> data) {
    return create(std::move(name), std::vector<std::int64_t>(shape.begin(), shape.end()),
                  TensorData(std::move(data)));
  }

  const std::string& name() const { return name_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  const TensorData& data() const { return data_; }
  // Number of elements.
  std::size_t size() const;

  // Gives up the shape and the elements, whatever their type.
  std::pair<std::vector<std::int64_t>, TensorData> into_parts() && {
    return {std::move(shape_), std::move(data_)};
  }
  // Gives up the shape and the float elements; "tensor <name> is not f32" for integer data.
  Result<std::pair<std::vector<std::int64_t>, std::vector<float>>> into_f32() &&;

 private:
  NamedTensor(std::string name, std::vector<std::int64_t> shape, TensorData data)
      : name_(std::move(name)), shape_(std::move(shape)), data_(std::move(data)) {}

  std::string name_;
  std::vector<std::int64_t> shape_;
  TensorData data_;
};

// Runs one graph. The inputs are handed over in the graph's order; the result is the named output
// with float data. Implementations keep compiled graphs, so a call needs the runner to itself.
class ModelPipeline {
 public:
  virtual ~ModelPipeline() = default;
  virtual Result<NamedTensor> run(Graph graph, std::vector<NamedTensor> inputs,
                                  std::string_view output) = 0;
  // Hands back a float buffer the caller is done with (a chunk's audio once it is copied out),
  // for a later output to be read into; a runner that keeps nothing lets it go.
  virtual void recycle(std::vector<float> buffer) { (void)buffer; }
};

}  // namespace kestrune::supertonic
