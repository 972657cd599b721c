/*
 * Builds the OpenVINO graph runner and runs graphs through it. `create` loads the runtime, lists
 * its devices, makes the cache directory, checks the device and sets the core properties, then
 * hands the core to a compiler adapter. `run` compiles a graph the first time a given role and
 * list of input shapes appears, checks which device it landed on, and runs it. Around each run,
 * `make_room_for` and `keep_or_release` maintain `kept_`, most recent first, and the vocoder's
 * output may be read into the spare buffer that `recycle` hands back. `probe_runtime` repeats the
 * first checks without building a pipeline.
 */
#include "backends/supertonic/openvino_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/kept_buffer.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "config/backend.hpp"

namespace kestrune::supertonic {

namespace fs = std::filesystem;

namespace {

// Joins the names with ", " for error text; an empty list gives an empty string.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The upper-cased device must be AUTO or listed, alone or with an index.
Result<void> check_device(const std::string& device, const std::vector<std::string>& listed) {
  // AUTO is accepted without looking at the listed devices, since the runtime picks the device
  // itself.
  if (device == "AUTO") return {};
  for (const std::string& name : listed)
    if (backend::device_satisfies(name, device)) return {};
  return fail(fmt::format(
      "OpenVINO runtime is installed, but device {} is not accessible; available devices: {}",
      device, join(listed)));
}

Result<void> make_cache_directory(const fs::path& dir) {
  std::error_code ec;
  // An existing directory is not an error here; only a failure to create a missing part of the
  // path is reported.
  fs::create_directories(dir, ec);
  if (ec)
    return fail_os(fmt::format("create OpenVINO cache {}", text::lossy_utf8(dir.string())),
                   ec.value());
  return {};
}

Result<std::string> read_model(const std::string& path) {
  const std::string context = "read model " + text::lossy_utf8(path);
  // Graphs are large and read whole; only the file's kind is checked.
  return TRY(read_regular(path, FileRules::user(kUnlimitedBytes)), context);
}

}  // namespace

Result<std::vector<OpenvinoProperty>> openvino_properties(
    std::string_view device, const std::string& cache_dir, std::uint16_t threads,
    const std::map<std::string, std::string>& options) {
  // Checked before any property is built; the map is sorted by key, so when both are present
  // CACHE_DIR is the one reported.
  for (const auto& [key, value] : options)
    if (key == "CACHE_DIR" || key == "INFERENCE_NUM_THREADS")
      return fail(fmt::format("backend.options.{} is managed by Kestrune", key));
  std::vector<OpenvinoProperty> properties{OpenvinoProperty::cache_dir(cache_dir)};
  // The device is compared exactly, so an indexed name such as GPU.1 gets neither the thread count
  // nor the f32 precision hint.
  if (device == "CPU") properties.push_back(OpenvinoProperty::cpu_threads(threads));
  if (device == "GPU" && !options.contains("INFERENCE_PRECISION_HINT"))
    properties.push_back(OpenvinoProperty::gpu_precision());
  // User options come last, in key order; a user INFERENCE_PRECISION_HINT is the only precision
  // set, because the default above was skipped for it.
  for (const auto& [key, value] : options) properties.push_back(OpenvinoProperty::user(key, value));
  return properties;
}

bool execution_device_matches(std::string_view devices, std::string_view device) {
  std::string token;
  auto matches = [&] { return backend::device_satisfies(token, device); };
  std::size_t pos = 0;
  // The loop runs one step past the end with `c` left as a space, so the last token is flushed.
  // For "GPU.0, CPU" and "CPU": "GPU.0" is tested at the comma, the space flushes nothing, and
  // "CPU" is tested at the end and matches.
  while (pos <= devices.size()) {
    const std::size_t start = pos;
    char32_t c = U' ';
    if (pos < devices.size())
      c = text::next_code_point(devices, pos);
    else
      ++pos;
    if (text::is_white_space(c) || c == U',' || c == U'[' || c == U']') {
      if (!token.empty() && matches()) return true;
      token.clear();
    } else {
      // The code point's bytes are appended as they are, so multi-byte characters stay whole
      // inside a token.
      token.append(devices.substr(start, pos - start));
    }
  }
  return false;
}

Result<std::unique_ptr<OpenvinoPipeline>> OpenvinoPipeline::create(
    const runtime::OpenvinoRuntimePaths& paths, GraphPaths graphs, std::string_view device,
    const fs::path& cache_dir, std::uint16_t threads,
    const std::map<std::string, std::string>& options) {
  std::shared_ptr<OpenvinoCore> core = TRY(NativeOpenvinoRuntimeApi::load(paths));
  const std::vector<std::string> listed =
      TRY(NativeOpenvinoRuntimeApi::available_devices(*core), "enumerate OpenVINO devices");
  // The cache directory is created before the device is checked, so it exists even when the check
  // then fails.
  TRY(make_cache_directory(cache_dir));
  const std::string upper = text::to_ascii_upper(device);
  TRY(check_device(upper, listed));
  const std::string cache = cache_dir.string();
  if (!text::is_valid_utf8(cache)) return fail("OpenVINO cache path is not valid UTF-8");
  const std::vector<OpenvinoProperty> properties =
      TRY(openvino_properties(upper, cache, threads, options));
  // Properties are set in order and the first failure stops the loop under that property's phrase;
  // those already set stay set on the core.
  for (const OpenvinoProperty& property : properties)
    TRY(NativeOpenvinoRuntimeApi::set_property(*core, upper, property), property.context());
  // From here the core is held only through the compiler adapter, and through the graphs it
  // compiles.
  return std::make_unique<OpenvinoPipeline>(
      upper, std::move(graphs), std::make_unique<OpenvinoCompilerAdapter>(std::move(core), upper));
}

Result<std::unique_ptr<OpenvinoGraph>> OpenvinoPipeline::compile_checked(
    Graph graph, const std::vector<NamedTensor>& inputs) {
  const std::string name(graph_name(graph));
  const auto path = graphs_.find(graph);
  if (path == graphs_.end()) return fail(fmt::format("{} graph is not configured", name));
  // The model file is read again for every new shape list of the graph, not once per graph.
  const std::string bytes = TRY(read_model(path->second));
  std::unique_ptr<OpenvinoGraph> compiled = TRY(compiler_->compile(graph, bytes, inputs));
  const std::string devices =
      TRY(compiled->execution_devices(), fmt::format("query {} execution device", name));
  // With AUTO the runtime's choice is accepted as it is; otherwise one token of EXECUTION_DEVICES
  // must name the requested device.
  if (device_ != "AUTO" && !execution_device_matches(devices, device_))
    return fail(fmt::format("OpenVINO compiled {} for unexpected device {}; requested {}", name,
                            devices, device_));
  if (require_cache_hits) {
    const bool hit = TRY(compiled->loaded_from_cache(),
                         fmt::format("query {} compiled-model cache state", name));
    if (!hit)
      return fail(fmt::format("OpenVINO did not load the prepared {} model from cache", name));
  }
  return compiled;
}

Result<NamedTensor> OpenvinoPipeline::run(Graph graph, std::vector<NamedTensor> inputs,
                                          std::string_view output) {
  // The key holds only the role and the input shapes in order, so runs with equal shapes but other
  // data reuse one compiled graph.
  GraphKey key{graph, {}};
  key.shapes.reserve(inputs.size());
  for (const NamedTensor& input : inputs) key.shapes.push_back(input.shape());
  auto found = compiled_.find(key);
  if (found == compiled_.end()) {
    std::unique_ptr<OpenvinoGraph> compiled = TRY(compile_checked(graph, inputs));
    found = compiled_.emplace(std::move(key), std::move(compiled)).first;
  }
  if (!found->second) return fail("compiled OpenVINO graph cache insertion failed");
  OpenvinoGraph& compiled = *found->second;
  make_room_for(graph, compiled);
  // Only the vocoder's audio leaves the generation loop and comes back: the spare is for it.
  std::vector<float> spare;
  // The spare is moved out, leaving `spare_` empty; every other graph runs with an empty vector.
  if (graph == Graph::Vocoder) spare = std::exchange(spare_, {});
  // The lambda wraps the call so that an exception still drops the graph from `kept_` and releases
  // its request before being rethrown.
  Result<NamedTensor> result = [&] {
    try {
      return compiled.run_into(graph, std::move(inputs), output, std::move(spare));
    } catch (...) {
      // Its request may no longer be among the kept ones: left alive, nothing would release it.
      keep_or_release(graph, compiled, false);
      throw;
    }
  }();
  // A successful run keeps its request, subject to the size cap; a failed one releases it.
  keep_or_release(graph, compiled, result.has_value());
  return result;
}

void OpenvinoPipeline::make_room_for(Graph graph, const OpenvinoGraph& compiled) {
  // On the NPU the requests of all its compiled graphs are kept (with static shapes there are
  // never more); only a graph beyond that displaces the least recently run one.
  if (device_ == "NPU") {
    // A graph already in `kept_` displaces nothing; otherwise, once the list is full, the back
    // entry, which is the least recently run because entries are inserted at the front, gives up
    // its request.
    const bool kept =
        std::ranges::any_of(kept_, [&](const KeptRequest& k) { return k.compiled == &compiled; });
    if (!kept && kept_.size() >= kMaxKeptRequests) {
      kept_.back().compiled->release_request();
      kept_.pop_back();
    }
    return;
  }
  // Off the NPU, any other compiled graph kept for the same role releases its request, so each
  // role keeps at most one.
  for (auto k = kept_.begin(); k != kept_.end();) {
    if (k->graph == graph && k->compiled != &compiled) {
      k->compiled->release_request();
      k = kept_.erase(k);
    } else {
      ++k;
    }
  }
}

void OpenvinoPipeline::keep_or_release(Graph graph, OpenvinoGraph& compiled, bool succeeded) {
  // The old entry is removed first, so the graph is never listed twice and moves to the front as
  // the most recently run.
  std::erase_if(kept_, [&](const KeptRequest& k) { return k.compiled == &compiled; });
  if (succeeded && compiled.kept_request_bytes() <= kKeptBufferBytes)
    kept_.insert(kept_.begin(), KeptRequest{graph, &compiled});
  else
    compiled.release_request();
}

void OpenvinoPipeline::recycle(std::vector<float> buffer) {
  trim_kept(buffer);
  // Only a buffer with more capacity than the current spare replaces it; a smaller one is dropped
  // here.
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

Result<std::vector<std::string>> probe_runtime(const runtime::OpenvinoRuntimePaths& paths,
                                               std::string_view device) {
  // This core is local and released when the function returns; only the device names leave.
  std::shared_ptr<OpenvinoCore> core = TRY(NativeOpenvinoRuntimeApi::load(paths));
  std::vector<std::string> listed =
      TRY(NativeOpenvinoRuntimeApi::available_devices(*core), "enumerate OpenVINO devices");
  TRY(check_device(text::to_ascii_upper(device), listed));
  return listed;
}

}  // namespace kestrune::supertonic
