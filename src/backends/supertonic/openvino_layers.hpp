#pragma once
// The layers between the graph pipeline and the OpenVINO C interface. Each interface has one
// implementation over the C library; the interfaces are where tests put doubles in its place.
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/supertonic/openvino_runtime.hpp"
#include "backends/supertonic/pipeline.hpp"
#include "base/error.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

// One core property to set, with its OpenVINO key.
struct OpenvinoProperty {
  enum class Kind { CacheDir, CpuThreads, GpuPrecision, User };
  Kind kind = Kind::User;
  std::string key;
  std::string value;

  static OpenvinoProperty cache_dir(std::string dir) {
    return {Kind::CacheDir, "CACHE_DIR", std::move(dir)};
  }
  static OpenvinoProperty cpu_threads(unsigned count) {
    return {Kind::CpuThreads, "INFERENCE_NUM_THREADS", std::to_string(count)};
  }
  static OpenvinoProperty gpu_precision() {
    return {Kind::GpuPrecision, "INFERENCE_PRECISION_HINT", "f32"};
  }
  static OpenvinoProperty user(std::string key, std::string value) {
    return {Kind::User, std::move(key), std::move(value)};
  }
  // The phrase a failure to set it is reported under.
  std::string context() const;
  friend bool operator==(const OpenvinoProperty&, const OpenvinoProperty&) = default;
};

using TensorShape = std::vector<std::int64_t>;

// One inference: inputs handed over, run, one output read as floats.
class OpenvinoRequest {
 public:
  virtual ~OpenvinoRequest() = default;
  virtual Result<void> set_f32(std::string_view name, const TensorShape& shape,
                               std::span<const float> elements) = 0;
  virtual Result<void> set_i64(std::string_view name, const TensorShape& shape,
                               std::span<const std::int64_t> elements) = 0;
  virtual Result<void> infer() = 0;
  virtual Result<std::pair<TensorShape, std::vector<float>>> output(std::string_view name) = 0;
};

class OpenvinoRequestFactory {
 public:
  virtual ~OpenvinoRequestFactory() = default;
  virtual Result<std::unique_ptr<OpenvinoRequest>> create_request() = 0;
};

// One compiled graph.
class OpenvinoGraph {
 public:
  virtual ~OpenvinoGraph() = default;
  virtual Result<std::string> execution_devices() = 0;
  virtual Result<bool> loaded_from_cache() = 0;
  virtual Result<NamedTensor> run(Graph graph, std::vector<NamedTensor> inputs,
                                  std::string_view output) = 0;
  // The same, with a spare buffer the output may be read into.
  virtual Result<NamedTensor> run_into(Graph graph, std::vector<NamedTensor> inputs,
                                       std::string_view output, std::vector<float> spare) {
    (void)spare;
    return run(graph, std::move(inputs), output);
  }
  // A graph may keep what its last run set up for the next one; this lets it go.
  virtual void release_request() {}
  // The bytes that what is kept holds: the input tensors handed over and the runtime's output.
  virtual std::size_t kept_request_bytes() const { return 0; }
};

// Compiles graphs for one device on one core.
class OpenvinoCompiler {
 public:
  virtual ~OpenvinoCompiler() = default;
  virtual Result<std::unique_ptr<OpenvinoGraph>> compile(
      Graph graph, std::string_view model_bytes, const std::vector<NamedTensor>& inputs) = 0;
};

// ---- The C interface, in three groups of calls -----------------------------------------------

// An OpenVINO tensor, released with the object.
class OpenvinoTensor {
 public:
  OpenvinoTensor(const OpenvinoLibrary* lib, ov_tensor_t* tensor) : lib_(lib), tensor_(tensor) {}
  OpenvinoTensor(OpenvinoTensor&& o) noexcept
      : lib_(o.lib_), tensor_(std::exchange(o.tensor_, nullptr)) {}
  OpenvinoTensor& operator=(OpenvinoTensor&& o) noexcept {
    if (this != &o) {
      if (tensor_) lib_->ov_tensor_free(tensor_);
      lib_ = o.lib_;
      tensor_ = std::exchange(o.tensor_, nullptr);
    }
    return *this;
  }
  ~OpenvinoTensor() {
    if (tensor_) lib_->ov_tensor_free(tensor_);
  }
  ov_tensor_t* get() const { return tensor_; }

 private:
  const OpenvinoLibrary* lib_;
  ov_tensor_t* tensor_;
};

// Loading the runtime and configuring its core.
struct NativeOpenvinoRuntimeApi {
  static Result<std::shared_ptr<OpenvinoCore>> load(const runtime::OpenvinoRuntimePaths& paths);
  static Result<std::vector<std::string>> available_devices(const OpenvinoCore& core);
  static Result<void> set_property(const OpenvinoCore& core, const std::string& device,
                                   const OpenvinoProperty& property);
};

// A model read from ONNX bytes, released with the object.
class OpenvinoModel {
 public:
  OpenvinoModel(const OpenvinoLibrary* lib, ov_model_t* model) : lib_(lib), model_(model) {}
  OpenvinoModel(OpenvinoModel&& o) noexcept
      : lib_(o.lib_), model_(std::exchange(o.model_, nullptr)) {}
  OpenvinoModel& operator=(OpenvinoModel&&) = delete;
  ~OpenvinoModel() {
    if (model_) lib_->ov_model_free(model_);
  }
  ov_model_t* get() const { return model_; }

 private:
  const OpenvinoLibrary* lib_;
  ov_model_t* model_;
};

struct NativeOpenvinoCompileApi {
  static Result<void> reshape(const OpenvinoModel& model, const OpenvinoLibrary& lib,
                              const std::vector<std::pair<std::string, TensorShape>>& shapes);
  static Result<ov_compiled_model_t*> compile(const OpenvinoCore& core, const OpenvinoModel& model,
                                              const std::string& device);
};

struct NativeOpenvinoRequestApi {
  static Result<OpenvinoTensor> f32_tensor(const OpenvinoLibrary& lib, const TensorShape& shape,
                                           std::span<const float> elements);
  static Result<OpenvinoTensor> i64_tensor(const OpenvinoLibrary& lib, const TensorShape& shape,
                                           std::span<const std::int64_t> elements);
  // The output's elements go into `buffer`, whose capacity is reused.
  static Result<std::pair<TensorShape, std::vector<float>>> output(const OpenvinoLibrary& lib,
                                                                   ov_infer_request_t* request,
                                                                   std::string_view name,
                                                                   std::vector<float> buffer = {});
};

// ---- Implementations -------------------------------------------------------------------------

class OpenvinoRequestAdapter final : public OpenvinoRequest {
 public:
  OpenvinoRequestAdapter(std::shared_ptr<OpenvinoCore> core, ov_infer_request_t* request)
      : core_(std::move(core)), request_(request) {}
  ~OpenvinoRequestAdapter() override;
  Result<void> set_f32(std::string_view name, const TensorShape& shape,
                       std::span<const float> elements) override;
  Result<void> set_i64(std::string_view name, const TensorShape& shape,
                       std::span<const std::int64_t> elements) override;
  Result<void> infer() override;
  Result<std::pair<TensorShape, std::vector<float>>> output(std::string_view name) override;
  // The same into `buffer`.
  Result<std::pair<TensorShape, std::vector<float>>> output_into(std::string_view name,
                                                                 std::vector<float> buffer);
  // The bytes of the input tensors it keeps and of the last output read (which the runtime
  // keeps with the request).
  std::size_t held_bytes() const;

 private:
  // An input tensor set on the request. A later run with the same name, element type and shape
  // writes its elements into this tensor instead of making and setting a new one.
  struct Input {
    std::string name;
    ov_element_type_e type;
    TensorShape shape;
    std::size_t bytes;
    OpenvinoTensor tensor;
  };
  Result<void> set(std::string_view name, ov_element_type_e type, const TensorShape& shape,
                   const void* elements, std::size_t bytes,
                   Result<OpenvinoTensor> (*make)(const OpenvinoLibrary&, const TensorShape&,
                                                  const void*, std::size_t));

  std::shared_ptr<OpenvinoCore> core_;
  ov_infer_request_t* request_;
  // The request reads them at inference time, so they live as long as it does.
  std::vector<Input> inputs_;
  std::size_t output_bytes_ = 0;
};

class NativeOpenvinoGraph final : public OpenvinoGraph, public OpenvinoRequestFactory {
 public:
  NativeOpenvinoGraph(std::shared_ptr<OpenvinoCore> core, ov_compiled_model_t* compiled)
      : core_(std::move(core)), compiled_(compiled) {}
  ~NativeOpenvinoGraph() override;
  Result<std::string> execution_devices() override;
  Result<bool> loaded_from_cache() override;
  // A run goes through the inference request kept from the graph's last run, made when there
  // is none: a compiled graph always sees the same input shapes, so its input tensors are
  // refilled in place, and the output is read into the buffer of an input it replaces, so that
  // a chunk of the generation loop does not fault in fresh pages for each step. The pipeline
  // decides how long the request is kept; a failed run drops it.
  Result<NamedTensor> run(Graph graph, std::vector<NamedTensor> inputs,
                          std::string_view output) override;
  Result<NamedTensor> run_into(Graph graph, std::vector<NamedTensor> inputs,
                               std::string_view output, std::vector<float> spare) override;
  Result<std::unique_ptr<OpenvinoRequest>> create_request() override;
  void release_request() override { request_.reset(); }
  std::size_t kept_request_bytes() const override { return request_ ? request_->held_bytes() : 0; }

 private:
  Result<std::string> property(const char* key);
  Result<NamedTensor> run_kept(Graph graph, std::vector<NamedTensor>& inputs,
                               std::string_view output, std::vector<float> spare);

  std::shared_ptr<OpenvinoCore> core_;
  ov_compiled_model_t* compiled_;
  // Released before the compiled model it belongs to.
  std::unique_ptr<OpenvinoRequestAdapter> request_;
};

class OpenvinoCompilerAdapter final : public OpenvinoCompiler {
 public:
  OpenvinoCompilerAdapter(std::shared_ptr<OpenvinoCore> core, std::string device)
      : core_(std::move(core)), device_(std::move(device)) {}
  Result<std::unique_ptr<OpenvinoGraph>> compile(Graph graph, std::string_view model_bytes,
                                                 const std::vector<NamedTensor>& inputs) override;

 private:
  std::shared_ptr<OpenvinoCore> core_;
  std::string device_;
};

// "LOADED_FROM_CACHE" as a yes or no: trimmed and upper-cased, "1", "TRUE" and "YES" are yes.
bool loaded_from_cache_value(std::string_view text);

}  // namespace kestrune::supertonic
