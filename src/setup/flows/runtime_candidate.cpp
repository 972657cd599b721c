/*
 * Builds the in-memory configuration for a runtime change and fills in native library locations
 * from an installation directory. `runtime_configuration_candidate` loads the configuration and
 * picks the backend kind from the runtime: OpenVINO gets its own kind, every other runtime gets
 * audio.cpp. When needed it switches the model to the catalog default and settles the device
 * index. It then applies an optional directory through `apply_runtime_directory`, which walks
 * `search_list` and uses `find_runtime_file` and `directory_contains_shared_libraries`. Last, it
 * validates the backend shape and, for the OpenVINO kind, resolves the backend against runtime
 * discovery.
 */
#include "setup/flows/runtime_candidate.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "runtime_inventory/isolated_probe.hpp"
#include "setup/config_ops.hpp"
#include "setup/setup_config.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;

// Where installations put their native libraries below their root, in the order they are tried.
constexpr std::array<std::string_view, 5> kLayouts = {"", "lib", "lib64", "runtime/lib/intel64",
                                                      "runtime/lib/intel64/Release"};

// Only these three runtimes accept a nonzero GPU index.
bool takes_device_index(backend::Runtime runtime) {
  return runtime == backend::Runtime::Cuda || runtime == backend::Runtime::Vulkan ||
         runtime == backend::Runtime::Hip;
}

// The existing layouts below `root`, canonical and each once.
std::vector<fs::path> search_list(const fs::path& root) {
  // Layouts are tried in `kLayouts` order, so `root` itself comes first; a layout that is absent
  // or cannot be resolved is skipped rather than failing.
  std::vector<fs::path> dirs;
  for (std::string_view layout : kLayouts) {
    const fs::path candidate = layout.empty() ? root : root / layout;
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) continue;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) continue;
    // Deduplicating canonical paths means a `lib` that is a link to `lib64` appears once, at the
    // position of `lib`.
    if (std::find(dirs.begin(), dirs.end(), canonical) == dirs.end())
      dirs.push_back(std::move(canonical));
  }
  return dirs;
}

// Existing entries keep their order; a new directory is appended only when its exact string is not
// already listed.
void append_missing(std::vector<std::string>& list, const fs::path& dir) {
  const std::string entry = dir.string();
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

}  // namespace

Result<fs::path> find_runtime_file(const std::vector<fs::path>& dirs, std::string_view name,
                                   const fs::path& root) {
  // A miss becomes an error naming the root given by the user, not the searched subdirectories.
  std::optional<fs::path> found = runtime::find_versioned_library(dirs, name);
  if (!found)
    return fail(std::string(name) + " was not found below " + runtime::display_path(root));
  return *found;
}

bool directory_contains_shared_libraries(const fs::path& directory) {
  std::error_code ec;
  // A directory that cannot be opened, or an iteration error, yields false; a match found earlier
  // returns true before any later error.
  fs::directory_iterator it(directory, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->path(), type_ec)) continue;
    const std::string name = it->path().filename().string();
    // A substring test, so a versioned name such as `libfoo.so.3` counts; names that are not valid
    // UTF-8 are skipped.
    if (text::is_valid_utf8(name) && name.find(".so") != std::string::npos) return true;
  }
  return false;
}

std::string setup_path_list(const std::vector<fs::path>& paths) {
  // For example, `/a` and `/b` give "/a:/b", each in display form.
  if (paths.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ":";
    out += runtime::display_path(paths[i]);
  }
  return out;
}

Result<void> apply_runtime_directory(backend::BackendConfig& backend,
                                     const std::string& config_file, const std::string& directory) {
  // A relative directory is taken from the configuration file's directory; a bare file name such
  // as `conf.toml` with `rt` gives `./rt`.
  fs::path joined = directory;
  if (joined.is_relative()) {
    fs::path base = fs::path(config_file).parent_path();
    if (base.empty()) base = ".";
    joined = base / joined;
  }
  std::error_code ec;
  // Canonicalising requires the path to exist, so a missing directory fails here with the OS
  // error.
  const fs::path root = fs::canonical(joined, ec);
  if (ec) {
    return fail(Error::os(ec.value())
                    .context("resolve native runtime directory " + runtime::display_path(joined)));
  }
  if (!fs::is_directory(root, ec))
    return fail("native runtime path is not a directory: " + runtime::display_path(root));

  const std::vector<fs::path> dirs = search_list(root);
  std::vector<fs::path> library_dirs;
  for (const fs::path& dir : dirs)
    if (directory_contains_shared_libraries(dir)) library_dirs.push_back(dir);

  // For audio.cpp the provider library is required, and `library_dirs` is replaced wholesale by
  // the directories holding shared libraries.
  if (backend.kind == backend::kind_word(backend::Kind::AudioCpp)) {
    const fs::path library = TRY(find_runtime_file(dirs, "libaudiocpp.so", root));
    backend.library = library.string();
    backend.library_dirs.clear();
    for (const fs::path& dir : library_dirs) backend.library_dirs.push_back(dir.string());
    return {};
  }

  // Both the OpenVINO C library and `plugins.xml` must be found before any backend field is
  // changed, so a miss leaves the table as it was.
  const fs::path openvino = TRY(find_runtime_file(dirs, "libopenvino_c.so", root));
  const std::optional<fs::path> plugins = runtime::find_openvino_plugins(dirs);
  if (!plugins) return fail("plugins.xml was not found below " + runtime::display_path(root));
  backend.openvino_library = openvino.string();
  backend.openvino_plugins = plugins->string();
  // Order: an already configured provider library's directory, the OpenVINO directory, the plugins
  // directory, then the shared-library directories; these are appended to the existing list, which
  // is kept.
  std::vector<fs::path> added;
  if (backend.library) added.push_back(fs::path(*backend.library).parent_path());
  added.push_back(openvino.parent_path());
  added.push_back(plugins->parent_path());
  added.insert(added.end(), library_dirs.begin(), library_dirs.end());
  for (const fs::path& dir : added) append_missing(backend.library_dirs, dir);
  return {};
}

Result<config::Config> runtime_configuration_candidate(const std::string& config_file,
                                                       backend::Runtime runtime,
                                                       const std::string& device,
                                                       std::optional<std::uint32_t> device_index,
                                                       const std::optional<std::string>& directory,
                                                       const runtime::ProcessInputs& inputs) {
  config::Config config = TRY(load_config(config_file));
  // Only the OpenVINO runtime maps to the Supertonic kind; every other runtime, CPU included, maps
  // to audio.cpp.
  const std::string kind = std::string(backend::kind_word(
      runtime == backend::Runtime::Openvino ? backend::Kind::Supertonic : backend::Kind::AudioCpp));
  // The fallback is resolved up front, so an unsupported kind, runtime and device combination
  // fails even when no model switch would be needed.
  const catalog::ModelSpec* fallback = TRY(catalog::default_model(kind, runtime, device));
  // Computed before anything is changed, because the assignments below overwrite the fields it
  // compares.
  const bool changed = config.backend.runtime != runtime || config.backend.kind != kind;

  // The model switches when the kind changes, or when the current model is in the catalog but
  // incompatible; a name the catalog does not know is kept.
  if (config.backend.kind != kind) {
    fallback->activate(config);
  } else if (const catalog::ModelSpec* current = catalog::model(config.model.name);
             current != nullptr && !current->compatible_with(kind, runtime, device)) {
    fallback->activate(config);
  }

  backend::BackendConfig& backend = config.backend;
  backend.runtime = runtime;
  backend.device = device;
  backend.kind = kind;
  // Provider settings written for the old runtime or kind are dropped only when one of them
  // changed.
  if (changed) clear_runtime_provider_configuration(backend);

  // With cpu, `--device-id 1` fails, while 0 or no value sets 0. With cuda, vulkan or hip a given
  // index wins; otherwise the stored index stays unless the runtime or kind changed, and then it
  // resets to 0.
  if (!takes_device_index(runtime)) {
    if (device_index.value_or(0) != 0)
      return fail("--device-id is only valid with cuda, vulkan, or hip");
    backend.device_id = 0;
  } else if (device_index) {
    backend.device_id = *device_index;
  } else if (changed) {
    backend.device_id = 0;
  }

  // The directory is applied after the clearing above, so the locations it sets survive.
  if (directory) TRY(apply_runtime_directory(backend, config_file, *directory));
  if (auto shape = backend.validate_shape(); !shape) return fail(Error(shape.error()));
  // Only the OpenVINO kind is resolved against discovery; audio.cpp keeps the table as built.
  if (kind == backend::kind_word(backend::Kind::Supertonic))
    backend = runtime_inventory::resolve(backend, config_file, inputs);
  return config;
}

}  // namespace kestrune::setup
