#pragma once
// Native library discovery: where the audio.cpp provider and the OpenVINO C library (with its
// plugins.xml) are, which runtimes can therefore be loaded, and the LD_LIBRARY_PATH a process
// needs before it starts so that the loader finds their dependencies.
//
// Nothing here loads a library or fails: problems show up as missing directories, absent paths,
// runtimes that are not loadable and remediation lines. Everything that comes from outside the
// configuration (environment, the executable's own path, the system library directories) is
// passed in through ProcessInputs, so that tests can build any situation on a temporary tree.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/backend.hpp"

namespace kestrune::runtime {

namespace fs = std::filesystem;

// What discovery reads from the process and the system.
struct ProcessInputs {
  // The variables that are set (a variable set to "" is present with an empty value).
  std::map<std::string, std::string> environment;
  // The running executable, when the system can tell.
  std::optional<fs::path> executable;
  // The system library directories searched last, in order.
  std::vector<fs::path> system_library_dirs;

  // The real environment, /proc/self/exe and the usual system directories.
  static ProcessInputs from_process();
  // /lib, /usr/lib, /lib64, /usr/lib64, /usr/local/lib, /lib/<triple>, /usr/lib/<triple>.
  static std::vector<fs::path> default_system_library_dirs();

  std::optional<std::string> var(std::string_view name) const;
};

// The backend section's library settings, as written in the configuration.
struct LibrarySettings {
  std::vector<fs::path> library_dirs = {};
  std::optional<fs::path> library = {};
  std::optional<fs::path> openvino_library = {};
  std::optional<fs::path> openvino_plugins = {};

  static LibrarySettings from(const backend::BackendConfig& backend);
};

struct LibraryPathReport {
  std::vector<fs::path> configured_library_dirs;
  std::vector<fs::path> environment_library_dirs;
  std::vector<fs::path> package_library_dirs;
  std::vector<fs::path> effective_library_dirs;
  std::vector<fs::path> missing_library_dirs;
  std::optional<fs::path> audiocpp_library;
  std::optional<fs::path> openvino_library = {};
  std::optional<fs::path> openvino_plugins = {};
  // "cuda", "default", "hip", "openvino", "vulkan".
  std::map<std::string, bool> runtime_loadable;
  std::vector<std::string> remediation;

  // One sentence telling how to make the runtime named `runtime` loadable, or nothing when it
  // already is.
  std::optional<std::string> remediation_for(std::string_view runtime) const;
  std::optional<std::string> remediation_for(backend::Runtime runtime) const;

  // The generic value for the setup's runtime report (members sorted by key, absent paths as
  // null). Fails with "path contains invalid UTF-8 characters".
  Result<json::Value> to_value() const;
};

// The OpenVINO C library and plugins.xml a process loads: absolute, canonical, existing files.
struct OpenvinoRuntimePaths {
  fs::path library;
  fs::path plugins;
};

inline constexpr std::string_view kLibraryPathVar = "KESTRUNE_LIBRARY_PATH";
inline constexpr std::string_view kOpenvinoLibraryVar = "KESTRUNE_OPENVINO_LIBRARY";
inline constexpr std::string_view kOpenvinoPluginsVar = "KESTRUNE_OPENVINO_PLUGINS";
inline constexpr std::string_view kLoaderPathVar = "LD_LIBRARY_PATH";
inline constexpr std::string_view kReadyVar = "KESTRUNE_LIBRARY_PATH_READY";

// The report for the backend section of the configuration file at `config_file` (the base of
// relative configured paths), from the real process and system.
LibraryPathReport discover(const backend::BackendConfig& backend, const fs::path& config_file);
LibraryPathReport discover(const backend::BackendConfig& backend, const fs::path& config_file,
                           const ProcessInputs& inputs);
// Which native libraries a caller needs found. One that is not needed is not searched for, and
// its paths stay absent from the report (so the runtimes it serves read as not loadable); the
// directory lists are the same whatever is needed.
struct LibraryNeeds {
  bool audiocpp = true;
  bool openvino = true;  // the C library and plugins.xml

  static constexpr LibraryNeeds openvino_only() { return {false, true}; }
};

LibraryPathReport discover(const LibrarySettings& settings, const fs::path& config_file,
                           const ProcessInputs& inputs, LibraryNeeds needs = {});

// The path with links, "." and ".." resolved, or unchanged when that fails.
fs::path canonical_or(fs::path path);

// The library `name` in the first directory that holds it: the exact name wins, else the highest
// version among name.<n>[.<n>...]; canonicalised. Nothing when no directory holds one.
std::optional<fs::path> find_versioned_library(const std::vector<fs::path>& dirs,
                                               std::string_view name);

// The first <dir>/plugins.xml or <dir>/openvino/plugins.xml that is a file, canonicalised.
std::optional<fs::path> find_openvino_plugins(const std::vector<fs::path>& dirs);

// The paths in display form (invalid UTF-8 as U+FFFD) joined by ", ".
std::string display_paths(const std::vector<fs::path>& paths);
// One path in display form.
std::string display_path(const fs::path& path);

// The OpenVINO files a process should load, checked again from the configured values.
Result<OpenvinoRuntimePaths> resolve_openvino_runtime(const backend::BackendConfig& backend,
                                                      const fs::path& config_file,
                                                      const LibraryPathReport& report);
Result<OpenvinoRuntimePaths> resolve_openvino_runtime(const LibrarySettings& settings,
                                                      const fs::path& config_file,
                                                      const LibraryPathReport& report);

// The LD_LIBRARY_PATH value that puts the report's effective directories in front of `current`,
// or nothing when every one of them is already there. Relative and empty directories are never
// put into the value.
Result<std::optional<std::string>> augmented_loader_path_with(const LibraryPathReport& report,
                                                              std::optional<std::string> current);

// The same for this process, with the guard against re-executing twice: once
// KESTRUNE_LIBRARY_PATH_READY is set, a value that would still be needed is an error.
Result<std::optional<std::string>> reexec_loader_path(const LibraryPathReport& report,
                                                      const ProcessInputs& inputs);
Result<std::optional<std::string>> reexec_loader_path(const LibraryPathReport& report);

}  // namespace kestrune::runtime
