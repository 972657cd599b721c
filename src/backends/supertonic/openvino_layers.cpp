/*
 * Adapts the dynamically loaded OpenVINO C interface to the program's graph, request and tensor
 * types. The runtime API opens a core from the library and plugins path, and the compiler adapter
 * turns model bytes into a compiled graph whose input shapes are fixed to those of the given
 * inputs. NativeOpenvinoGraph owns a compiled model and creates its infer request lazily, dropping
 * it after any failed run. OpenvinoRequestAdapter keeps one tensor per input name and reuses it
 * when type, shape and size still match. Outputs are copied into caller-supplied float buffers so
 * that large vectors are recycled between runs.
 */
#include "backends/supertonic/openvino_layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/text.hpp"

namespace kestrune::supertonic {

namespace {

// Elements of a shape, or nothing when a dimension is negative or the product overflows.
std::optional<std::size_t> element_count(const TensorShape& shape) {
  // For example, {1, 80, 0} gives 0, {2, -1} gives nothing, and an empty shape gives 1, the count
  // of a scalar.
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    // Dividing first tests the overflow before it can happen; a zero dimension is skipped because
    // it cannot overflow and cannot be divided by.
    if (d != 0 && count > SIZE_MAX / static_cast<std::size_t>(d)) return std::nullopt;
    count *= static_cast<std::size_t>(d);
  }
  return count;
}

// A tensor of `code` elements with `shape`, filled with `elements`. The byte size is checked
// against the element width this program means: a runtime that numbers element types otherwise
// then fails here instead of reading the wrong data.
Result<OpenvinoTensor> make_tensor(const OpenvinoLibrary& lib, ov_element_type_e code,
                                   std::size_t width, const TensorShape& shape,
                                   const void* elements, std::size_t count) {
  ov_shape_t ov_shape{};
  if (lib.ov_shape_create(static_cast<std::int64_t>(shape.size()), shape.data(), &ov_shape) !=
      KESTRUNE_OV_OK)
    return fail(lib.error("create OpenVINO shape"));
  ov_tensor_t* raw = nullptr;
  // ov_tensor_create takes the shape record by value, so the record is freed right after, whether
  // or not creation worked.
  const ov_status_e status = lib.ov_tensor_create(code, ov_shape, &raw);
  lib.ov_shape_free(&ov_shape);
  if (status != KESTRUNE_OV_OK) return fail(lib.error("create OpenVINO tensor"));
  // The raw tensor is wrapped before any of the checks below can return.
  OpenvinoTensor tensor(&lib, raw);
  std::size_t bytes = 0;
  if (lib.ov_tensor_get_byte_size(raw, &bytes) != KESTRUNE_OV_OK)
    return fail(lib.error("read OpenVINO tensor size"));
  const auto expected = element_count(shape);
  // For example, 6 F32 elements must give exactly 24 bytes. A runtime that reads code 4 as a
  // 2-byte type reports 12 and stops here. The count must also equal the shape's element count, so
  // the copy below never reads past the caller's elements.
  if (!expected || *expected != count || count > SIZE_MAX / width || bytes != count * width)
    return fail(fmt::format(
        "OpenVINO tensor of {} elements holds {} bytes, expected {} bytes per element; the "
        "runtime's element type codes differ from 2025.1",
        count, bytes, width));
  void* data = nullptr;
  if (lib.ov_tensor_data(raw, &data) != KESTRUNE_OV_OK)
    return fail(lib.error("read OpenVINO tensor data"));
  // The copy is skipped for zero bytes, so an empty tensor never touches its data pointer.
  if (bytes) std::memcpy(data, elements, bytes);
  return tensor;
}

}  // namespace

std::string OpenvinoProperty::context() const {
  switch (kind) {
    case Kind::CacheDir:
      return "configure OpenVINO compiled-model cache";
    case Kind::CpuThreads:
      return "configure OpenVINO CPU thread count";
    case Kind::GpuPrecision:
      return "configure OpenVINO GPU inference precision";
    case Kind::User:
      break;
  }
  // User properties carry no fixed wording, so their key names the step that failed.
  return "set OpenVINO property " + key;
}

bool loaded_from_cache_value(std::string_view value) {
  // Case and surrounding blanks are ignored: " yes " reads as true, while "0", "NO" or an empty
  // value read as false.
  const std::string upper = text::to_ascii_upper(text::trim(value));
  return upper == "1" || upper == "TRUE" || upper == "YES";
}

// ---- runtime ---------------------------------------------------------------------------------

Result<std::shared_ptr<OpenvinoCore>> NativeOpenvinoRuntimeApi::load(
    const runtime::OpenvinoRuntimePaths& paths) {
  const OpenvinoLibrary* lib = TRY(load_openvino_library(paths.library.string()));
  const std::string plugins = paths.plugins.string();
  // The plugins path goes to OpenVINO as a C string, so it is checked as UTF-8 before use.
  if (!text::is_valid_utf8(plugins)) return fail("OpenVINO plugins path is not valid UTF-8");
  ov_core_t* core = nullptr;
  if (lib->ov_core_create_with_config(plugins.c_str(), &core) != KESTRUNE_OV_OK)
    return fail(lib->error(fmt::format("load OpenVINO plugins {}", plugins)));
  return std::make_shared<OpenvinoCore>(lib, core);
}

Result<std::vector<std::string>> NativeOpenvinoRuntimeApi::available_devices(
    const OpenvinoCore& core) {
  const OpenvinoLibrary& lib = core.lib();
  ov_available_devices_t devices{};
  if (lib.ov_core_get_available_devices(core.get(), &devices) != KESTRUNE_OV_OK)
    return fail(lib.reason());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < devices.size; ++i)
    if (devices.devices[i]) names.emplace_back(devices.devices[i]);
  lib.ov_available_devices_free(&devices);
  return names;
}

Result<void> NativeOpenvinoRuntimeApi::set_property(const OpenvinoCore& core,
                                                    const std::string& device,
                                                    const OpenvinoProperty& property) {
  const OpenvinoLibrary& lib = core.lib();
  // One key and one value per call, matching how this program declares the variadic C function.
  if (lib.ov_core_set_property(core.get(), device.c_str(), property.key.c_str(),
                               property.value.c_str()) != KESTRUNE_OV_OK)
    return fail(lib.reason());
  return {};
}

// ---- compiling -------------------------------------------------------------------------------

Result<void> NativeOpenvinoCompileApi::reshape(
    const OpenvinoModel& model, const OpenvinoLibrary& lib,
    const std::vector<std::pair<std::string, TensorShape>>& shapes) {
  // Each input's shape is built as a static partial shape. built counts the ones created so far,
  // so release frees exactly those, on failure and on success.
  std::vector<ov_partial_shape_t> partial(shapes.size());
  std::size_t built = 0;
  auto release = [&] {
    for (std::size_t i = 0; i < built; ++i) lib.ov_partial_shape_free(&partial[i]);
  };
  for (; built < shapes.size(); ++built) {
    const TensorShape& dims = shapes[built].second;
    if (lib.ov_partial_shape_create_static(static_cast<std::int64_t>(dims.size()), dims.data(),
                                           &partial[built]) != KESTRUNE_OV_OK) {
      // The reason is read before the freeing calls run.
      Error error = lib.reason();
      release();
      return fail(std::move(error));
    }
  }
  std::vector<const char*> names;
  for (const auto& [name, shape] : shapes) names.push_back(name.c_str());
  // names points into the shapes vector's strings, which outlive the call.
  const ov_status_e status =
      lib.ov_model_reshape(model.get(), names.data(), partial.data(), shapes.size());
  Error error = status == KESTRUNE_OV_OK ? Error() : lib.reason();
  release();
  if (status != KESTRUNE_OV_OK) return fail(std::move(error));
  return {};
}

Result<ov_compiled_model_t*> NativeOpenvinoCompileApi::compile(const OpenvinoCore& core,
                                                               const OpenvinoModel& model,
                                                               const std::string& device) {
  const OpenvinoLibrary& lib = core.lib();
  ov_compiled_model_t* compiled = nullptr;
  // Zero property arguments: the device and cache properties were set on the core beforehand.
  if (lib.ov_core_compile_model(core.get(), model.get(), device.c_str(), 0, &compiled) !=
      KESTRUNE_OV_OK)
    return fail(lib.reason());
  return compiled;
}

Result<std::unique_ptr<OpenvinoGraph>> OpenvinoCompilerAdapter::compile(
    Graph graph, std::string_view model_bytes, const std::vector<NamedTensor>& inputs) {
  const OpenvinoLibrary& lib = core_->lib();
  const std::string name(graph_name(graph));
  ov_model_t* raw = nullptr;
  if (lib.ov_core_read_model_from_memory_buffer(
          core_->get(), model_bytes.data(), model_bytes.size(), nullptr, &raw) != KESTRUNE_OV_OK)
    return fail(lib.error(fmt::format("import {} into OpenVINO", name)));
  OpenvinoModel model(&lib, raw);
  std::vector<std::pair<std::string, TensorShape>> shapes;
  // Every input is fixed to the shape it has now, so each distinct set of input shapes needs its
  // own compile.
  for (const NamedTensor& input : inputs) shapes.emplace_back(input.name(), input.shape());
  TRY(NativeOpenvinoCompileApi::reshape(model, lib, shapes),
      fmt::format("specialize {} input shapes", name));
  ov_compiled_model_t* compiled = TRY(NativeOpenvinoCompileApi::compile(*core_, model, device_),
                                      fmt::format("compile {} for {}", name, device_));
  return std::unique_ptr<OpenvinoGraph>(std::make_unique<NativeOpenvinoGraph>(core_, compiled));
}

// ---- compiled graphs and requests --------------------------------------------------------------

NativeOpenvinoGraph::~NativeOpenvinoGraph() {
  // The request comes from the compiled model, so it is released first.
  request_.reset();
  if (compiled_) core_->lib().ov_compiled_model_free(compiled_);
}

Result<std::string> NativeOpenvinoGraph::property(const char* key) {
  const OpenvinoLibrary& lib = core_->lib();
  char* value = nullptr;
  if (lib.ov_compiled_model_get_property(compiled_, key, &value) != KESTRUNE_OV_OK)
    return fail(lib.reason());
  // A null value reads as an empty string; a non-null one is returned to the runtime with ov_free
  // after copying.
  std::string text = value ? value : "";
  if (value) lib.ov_free(value);
  return text;
}

Result<std::string> NativeOpenvinoGraph::execution_devices() {
  return TRY(property("EXECUTION_DEVICES"), "query OpenVINO execution devices");
}

Result<bool> NativeOpenvinoGraph::loaded_from_cache() {
  const std::string value =
      TRY(property("LOADED_FROM_CACHE"), "query OpenVINO compiled-model cache state");
  return loaded_from_cache_value(value);
}

Result<std::unique_ptr<OpenvinoRequest>> NativeOpenvinoGraph::create_request() {
  const OpenvinoLibrary& lib = core_->lib();
  ov_infer_request_t* request = nullptr;
  if (lib.ov_compiled_model_create_infer_request(compiled_, &request) != KESTRUNE_OV_OK)
    return fail(lib.reason());
  return std::unique_ptr<OpenvinoRequest>(std::make_unique<OpenvinoRequestAdapter>(core_, request));
}

Result<NamedTensor> NativeOpenvinoGraph::run(Graph graph, std::vector<NamedTensor> inputs,
                                             std::string_view output) {
  // With no spare, the output gets its storage from the inputs or from a new allocation.
  return run_into(graph, std::move(inputs), output, {});
}

Result<NamedTensor> NativeOpenvinoGraph::run_into(Graph graph, std::vector<NamedTensor> inputs,
                                                  std::string_view output,
                                                  std::vector<float> spare) {
  // The request is created on first use and again after a failed run has dropped it.
  if (!request_) {
    const OpenvinoLibrary& lib = core_->lib();
    ov_infer_request_t* request = nullptr;
    if (lib.ov_compiled_model_create_infer_request(compiled_, &request) != KESTRUNE_OV_OK)
      return fail(lib.reason());
    request_ = std::make_unique<OpenvinoRequestAdapter>(core_, request);
  }
  // Inputs are passed by reference so that run_kept can take their float buffers for the output.
  auto result = run_kept(graph, inputs, output, std::move(spare));
  // Whatever a failed run left set on the request is not trusted for the next one.
  if (!result) request_.reset();
  return result;
}

Result<NamedTensor> NativeOpenvinoGraph::run_kept(Graph graph, std::vector<NamedTensor>& inputs,
                                                  std::string_view output,
                                                  std::vector<float> spare) {
  const std::string name(graph_name(graph));
  // Tensors hold either floats or 64-bit integers; anything that is not float is set as I64.
  for (const NamedTensor& input : inputs) {
    const std::string context = fmt::format("set {} input {}", name, input.name());
    if (const auto* f = std::get_if<std::vector<float>>(&input.data()))
      TRY(request_->set_f32(input.name(), input.shape(), *f), context);
    else
      TRY(request_->set_i64(input.name(), input.shape(),
                            std::get<std::vector<std::int64_t>>(input.data())),
          context);
  }
  TRY(request_->infer(), fmt::format("run {} with OpenVINO", name));
  // The inputs are copied into the request by now: the largest float buffer among them, or the
  // spare when that is larger, takes the output (the estimator's latent comes back in the buffer
  // it went out in, the vocoder's audio in the one the last chunk's audio was handed back in).
  std::vector<float> buffer = std::move(spare);
  // Only a float input larger than the current buffer's capacity replaces it. For example, with an
  // empty spare and float inputs of 6 then 10 elements, the buffer ends as the 10-element vector.
  for (NamedTensor& input : inputs) {
    if (!std::holds_alternative<std::vector<float>>(input.data()) ||
        input.size() <= buffer.capacity())
      continue;
    auto [shape, values] = TRY(std::move(input).into_f32());
    buffer = std::move(values);
  }
  auto [shape, data] = TRY(request_->output_into(output, std::move(buffer)),
                           fmt::format("get {} output {}", name, output));
  return NamedTensor::create(std::string(output), std::move(shape), TensorData(std::move(data)));
}

OpenvinoRequestAdapter::~OpenvinoRequestAdapter() {
  // The request is freed before inputs_ clears its tensors, so the request is gone before the
  // tensors it was set with.
  if (request_) core_->lib().ov_infer_request_free(request_);
  inputs_.clear();
}

Result<void> OpenvinoRequestAdapter::set(std::string_view name, ov_element_type_e type,
                                         const TensorShape& shape, const void* elements,
                                         std::size_t bytes,
                                         Result<OpenvinoTensor> (*make)(const OpenvinoLibrary&,
                                                                        const TensorShape&,
                                                                        const void*, std::size_t)) {
  const OpenvinoLibrary& lib = core_->lib();
  auto kept = std::find_if(inputs_.begin(), inputs_.end(),
                           [&](const Input& input) { return input.name == name; });
  // A kept tensor is refilled in place only when name, element type, shape and byte size all
  // match; otherwise a new tensor is made and bound.
  if (kept != inputs_.end() && kept->type == type && kept->shape == shape) {
    void* data = nullptr;
    std::size_t size = 0;
    if (lib.ov_tensor_data(kept->tensor.get(), &data) != KESTRUNE_OV_OK)
      return fail(lib.error("read OpenVINO tensor data"));
    if (lib.ov_tensor_get_byte_size(kept->tensor.get(), &size) != KESTRUNE_OV_OK)
      return fail(lib.error("read OpenVINO tensor size"));
    if (size == bytes) {
      if (bytes) std::memcpy(data, elements, bytes);
      return {};
    }
  }
  OpenvinoTensor tensor = TRY(make(lib, shape, elements, bytes));
  const std::string key(name);
  // The new tensor is bound before the old entry is dropped, so a failed bind leaves the previous
  // tensor in place for the request.
  if (lib.ov_infer_request_set_tensor(request_, key.c_str(), tensor.get()) != KESTRUNE_OV_OK)
    return fail(lib.reason());
  // The request no longer reads a tensor it had under this name, so it may go.
  if (kept != inputs_.end()) inputs_.erase(kept);
  // The byte count is stored with the tensor so that held_bytes can add it without asking the
  // runtime.
  inputs_.push_back(Input{key, type, shape, bytes, std::move(tensor)});
  return {};
}

Result<void> OpenvinoRequestAdapter::set_f32(std::string_view name, const TensorShape& shape,
                                             std::span<const float> elements) {
  // The lambda captures nothing, so it converts to the plain function pointer set expects;
  // dividing the bytes by the element size recovers the element count.
  return set(
      name, KESTRUNE_OV_ELEMENT_F32, shape, elements.data(), elements.size_bytes(),
      [](const OpenvinoLibrary& lib, const TensorShape& s, const void* data, std::size_t bytes) {
        return NativeOpenvinoRequestApi::f32_tensor(
            lib, s, std::span(static_cast<const float*>(data), bytes / sizeof(float)));
      });
}

Result<void> OpenvinoRequestAdapter::set_i64(std::string_view name, const TensorShape& shape,
                                             std::span<const std::int64_t> elements) {
  return set(
      name, KESTRUNE_OV_ELEMENT_I64, shape, elements.data(), elements.size_bytes(),
      [](const OpenvinoLibrary& lib, const TensorShape& s, const void* data, std::size_t bytes) {
        return NativeOpenvinoRequestApi::i64_tensor(
            lib, s,
            std::span(static_cast<const std::int64_t*>(data), bytes / sizeof(std::int64_t)));
      });
}

Result<void> OpenvinoRequestAdapter::infer() {
  const OpenvinoLibrary& lib = core_->lib();
  if (lib.ov_infer_request_infer(request_) != KESTRUNE_OV_OK) return fail(lib.reason());
  return {};
}

Result<std::pair<TensorShape, std::vector<float>>> OpenvinoRequestAdapter::output(
    std::string_view name) {
  return output_into(name, {});
}

Result<std::pair<TensorShape, std::vector<float>>> OpenvinoRequestAdapter::output_into(
    std::string_view name, std::vector<float> buffer) {
  auto out = TRY(NativeOpenvinoRequestApi::output(core_->lib(), request_, name, std::move(buffer)));
  // Only the latest output's size is kept, since each call replaces the one before it in
  // held_bytes.
  output_bytes_ = out.second.size() * sizeof(float);
  return out;
}

std::size_t OpenvinoRequestAdapter::held_bytes() const {
  // This is the total of the input tensors the request keeps plus the last output copied out.
  std::size_t bytes = output_bytes_;
  for (const Input& input : inputs_) bytes += input.bytes;
  return bytes;
}

Result<OpenvinoTensor> NativeOpenvinoRequestApi::f32_tensor(const OpenvinoLibrary& lib,
                                                            const TensorShape& shape,
                                                            std::span<const float> elements) {
  return make_tensor(lib, KESTRUNE_OV_ELEMENT_F32, sizeof(float), shape, elements.data(),
                     elements.size());
}

Result<OpenvinoTensor> NativeOpenvinoRequestApi::i64_tensor(
    const OpenvinoLibrary& lib, const TensorShape& shape, std::span<const std::int64_t> elements) {
  return make_tensor(lib, KESTRUNE_OV_ELEMENT_I64, sizeof(std::int64_t), shape, elements.data(),
                     elements.size());
}

Result<std::pair<TensorShape, std::vector<float>>> NativeOpenvinoRequestApi::output(
    const OpenvinoLibrary& lib, ov_infer_request_t* request, std::string_view name,
    std::vector<float> values) {
  const std::string key(name);
  ov_tensor_t* raw = nullptr;
  if (lib.ov_infer_request_get_tensor(request, key.c_str(), &raw) != KESTRUNE_OV_OK)
    return fail(lib.reason());
  OpenvinoTensor tensor(&lib, raw);
  ov_shape_t ov_shape{};
  if (lib.ov_tensor_get_shape(raw, &ov_shape) != KESTRUNE_OV_OK)
    return fail(lib.error("read OpenVINO output shape"));
  TensorShape shape;
  // A negative rank is treated as 0, so the shape stays empty instead of reading dims backwards.
  if (ov_shape.dims)
    shape.assign(ov_shape.dims, ov_shape.dims + std::max<std::int64_t>(ov_shape.rank, 0));
  lib.ov_shape_free(&ov_shape);
  std::size_t bytes = 0;
  if (lib.ov_tensor_get_byte_size(raw, &bytes) != KESTRUNE_OV_OK)
    return fail(lib.error("read OpenVINO output size"));
  void* data = nullptr;
  if (lib.ov_tensor_data(raw, &data) != KESTRUNE_OV_OK)
    return fail(lib.error("read OpenVINO output data"));
  try {
    // The caller's vector keeps its capacity, so a buffer already large enough takes the output
    // without a new allocation. A failed allocation is reported as ENOMEM instead of throwing.
    values.resize(bytes / sizeof(float));
  } catch (const std::bad_alloc&) {
    return fail(Error::os(ENOMEM));
  } catch (const std::length_error&) {
    return fail(Error::os(ENOMEM));
  }
  // The copy covers whole floats only: for example, 10 bytes would copy 8 bytes into 2 floats.
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(float));
  return std::pair{std::move(shape), std::move(values)};
}

}  // namespace kestrune::supertonic
