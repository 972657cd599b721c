// Choosing catalog rows for a configuration, and pointing a configuration at a row.
#include "base/text.hpp"
#include "catalog/catalog.hpp"

namespace kestrune::catalog {
namespace {

// Links a backend kind to the id of the catalog row that default_model picks for it.
struct DefaultRow {
  backend::Kind kind;
  std::string_view id;
};

// There is one default per kind, so kokoro-82m-gguf is never chosen by default: AudioCpp falls to
// supertonic-3-gguf. default_model scans every entry, so if a kind were listed twice the last
// entry would win.
constexpr DefaultRow kDefaults[] = {
    {backend::Kind::AudioCpp, "supertonic-3-gguf"},
    {backend::Kind::Supertonic, "supertonic-3-openvino"},
    {backend::Kind::KokoroGenai, "kokoro-82m-openvino"},
};

// A string that parse_kind rejects yields false, just like a known kind that does not run on
// OpenVINO.
bool runs_on_openvino(std::string_view backend_kind) {
  const std::optional<backend::Kind> kind = backend::parse_kind(backend_kind);
  return kind && backend::runs_on_openvino(*kind);
}

}  // namespace

// The checks run in order: the backend string must match exactly, and the device must canonicalize
// for the runtime. AudioCpp then accepts every runtime except OpenVINO. OpenVINO kinds need the
// OpenVINO runtime and an openvino_capable row, and "npu" also needs npu_capable. Any other kind
// is rejected.
bool ModelSpec::compatible_with(std::string_view kind, backend::Runtime runtime,
                                std::string_view device) const {
  if (kind != backend) return false;
  auto canonical = backend::canonical_device(runtime, device);
  if (!canonical) return false;
  if (backend::parse_kind(kind) == backend::Kind::AudioCpp)
    return runtime != backend::Runtime::Openvino;
  if (runs_on_openvino(kind)) {
    if (runtime != backend::Runtime::Openvino || !openvino_capable) return false;
    return *canonical == "npu" ? npu_capable : true;
  }
  return false;
}

// A device that does not canonicalize falls back to "cpu" for the Default and OpenVINO runtimes
// and to "gpu" otherwise. The compatibility check uses the previous b.kind, so switching to a row
// of another backend always takes the reset path. That path drops library overrides and options,
// sets fallback to Error, and picks a runtime from this row's backend.
void ModelSpec::activate(config::Config& config) const {
  backend::BackendConfig& b = config.backend;
  if (auto canonical = backend::canonical_device(b.runtime, b.device)) {
    b.device = *canonical;
  } else {
    const bool cpu_runtime =
        b.runtime == backend::Runtime::Default || b.runtime == backend::Runtime::Openvino;
    b.device = cpu_runtime ? "cpu" : "gpu";
  }

  if (!compatible_with(b.kind, b.runtime, b.device)) {
    b.library.reset();
    b.openvino_library.reset();
    b.openvino_plugins.reset();
    b.library_dirs.clear();
    b.options.clear();
    b.device_id = 0;
    b.fallback = backend::Fallback::Error;
    b.runtime = runs_on_openvino(backend) ? backend::Runtime::Openvino : backend::Runtime::Default;
    b.device = "cpu";
  }
  b.kind = backend;

  config::ModelConfig& m = config.model;
  m.family = family;
  m.name = name;
  // The directory is cleared so that the new row's default directory applies, and the voice is
  // reset to id 0 because ids from the old row may not exist here.
  m.directory.clear();
  m.file = model_file;
  m.supertonic = supertonic;
  m.language = language;
  m.steps = steps;
  m.voice = voices::VoiceSelection::id(0);
}

// Example: kind "supertonic", OpenVINO runtime, device "npu" picks supertonic-3-openvino, which is
// npu_capable, so it is returned. The same kind with the Default runtime fails the compatibility
// check. A kind with no entry in kDefaults fails before any check.
Result<const ModelSpec*> default_model(std::string_view kind, backend::Runtime runtime,
                                       std::string_view device) {
  const ModelSpec* row = nullptr;
  for (const DefaultRow& d : kDefaults) {
    if (backend::parse_kind(kind) == d.kind) row = model(d.id);
  }
  if (row == nullptr) return fail("no catalog default for backend " + text::quoted(kind));
  if (!row->compatible_with(kind, runtime, device)) {
    return fail("backend " + text::quoted(kind) + " has no compatible default for " +
                std::string(backend::message_name(runtime)) + " / " + std::string(device));
  }
  return row;
}

// A model named in the config wins only if it fits the configured backend, runtime and device.
// Otherwise the backend's default row is tried, and that may fail too.
Result<const ModelSpec*> setup_model(const config::Config& config) {
  const backend::BackendConfig& b = config.backend;
  const ModelSpec* named = model(config.model.name);
  if (named != nullptr && named->compatible_with(b.kind, b.runtime, b.device)) return named;
  return default_model(b.kind, b.runtime, b.device);
}

}  // namespace kestrune::catalog
