#pragma once
// The Supertonic graph runner over OpenVINO: loads the runtime, checks the device, configures the
// core and compiles each graph once per distinct set of input shapes, keeping what it compiled
// for its whole life. The inference requests of the graphs are kept between runs within bounds
// of their own (see `OpenvinoPipeline::run`).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/openvino_layers.hpp"
#include "backends/supertonic/pipeline.hpp"
#include "backends/supertonic/static_shapes.hpp"
#include "base/error.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

// A graph and the shapes of its inputs in input order; names and data do not take part.
struct GraphKey {
  Graph graph;
  std::vector<TensorShape> shapes;
  friend auto operator<=>(const GraphKey&, const GraphKey&) = default;
};

// The core properties for `device` (upper case), in the order they are set: the cache directory,
// the CPU thread count, the GPU precision unless configured, then the options by key. Fails with
// "backend.options.<key> is managed by Kestrune" for CACHE_DIR and INFERENCE_NUM_THREADS.
Result<std::vector<OpenvinoProperty>> openvino_properties(
    std::string_view device, const std::string& cache_dir, std::uint16_t threads,
    const std::map<std::string, std::string>& options);

// Whether an EXECUTION_DEVICES text names `device`: one of its tokens (split at white space,
// commas and brackets) is the device or starts with the device and ".".
bool execution_device_matches(std::string_view devices, std::string_view device);

// The most inference requests kept on the NPU: one per graph compiled for its static shapes, the
// duration predictor and text encoder at one token length, the estimator and vocoder at every
// latent bucket.
inline constexpr std::size_t kMaxKeptRequests = 2 + 2 * kStaticLatentBuckets.size();

class OpenvinoPipeline final : public ModelPipeline {
 public:
  // Loads the runtime, checks that the device is available, creates the cache directory and sets
  // the core properties; `device` is upper-cased first.
  static Result<std::unique_ptr<OpenvinoPipeline>> create(
      const runtime::OpenvinoRuntimePaths& paths, GraphPaths graphs, std::string_view device,
      const std::filesystem::path& cache_dir, std::uint16_t threads,
      const std::map<std::string, std::string>& options);

  // Over any compiler; `device` is taken as given (upper case).
  OpenvinoPipeline(std::string device, GraphPaths graphs,
                   std::unique_ptr<OpenvinoCompiler> compiler)
      : device_(std::move(device)), graphs_(std::move(graphs)), compiler_(std::move(compiler)) {}

  // Runs the graph compiled for these input shapes (compiled now when it is new) through the
  // inference request it kept from its last run, if any. Requests are kept within bounds: on the
  // NPU, whose few static shapes every chunk is padded to, one per compiled graph (at most
  // kMaxKeptRequests, the least recently used going first); on other devices, where nearly every
  // chunk length compiles graphs of its own, one per graph role, released before that role runs
  // on another graph. A request whose tensors hold more than kKeptBufferBytes is released after
  // its run.
  Result<NamedTensor> run(Graph graph, std::vector<NamedTensor> inputs,
                          std::string_view output) override;
  // Keeps one handed-back buffer (within the kept-buffer cap) for the next vocoder output.
  void recycle(std::vector<float> buffer) override;

  const std::string& device() const { return device_; }
  // Graphs compiled so far (the map never shrinks).
  std::size_t compiled_graphs() const { return compiled_.size(); }

  // When set, every graph compiled from now on must have come from the compiled-model cache.
  bool require_cache_hits = false;

 private:
  Result<std::unique_ptr<OpenvinoGraph>> compile_checked(Graph graph,
                                                         const std::vector<NamedTensor>& inputs);
  // Releases the kept requests that must go before `compiled` runs as `graph`.
  void make_room_for(Graph graph, const OpenvinoGraph& compiled);
  // After a run of `compiled` as `graph`: keeps its request for the next run, or releases it.
  void keep_or_release(Graph graph, OpenvinoGraph& compiled, bool succeeded);

  // A compiled graph whose request is kept, and the role it ran as.
  struct KeptRequest {
    Graph graph;
    OpenvinoGraph* compiled;
  };

  std::string device_;
  GraphPaths graphs_;
  std::unique_ptr<OpenvinoCompiler> compiler_;
  // Declared after the compiler so that compiled graphs go before the core they belong to.
  std::map<GraphKey, std::unique_ptr<OpenvinoGraph>> compiled_;
  // Most recently run first; they point into `compiled_`, which never lets a graph go.
  std::vector<KeptRequest> kept_;
  std::vector<float> spare_;
};

// Loads the runtime and lists its devices; the device (upper-cased) must be "AUTO" or one of them.
Result<std::vector<std::string>> probe_runtime(const runtime::OpenvinoRuntimePaths& paths,
                                               std::string_view device);

}  // namespace kestrune::supertonic
