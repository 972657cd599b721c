#pragma once
// The candidate every runtime change starts from: the current configuration with the chosen
// runtime, device, GPU index and optional native runtime directory written into its backend
// table, the active model switched to one that can run there, and the native library locations
// taken from the directory. It lives in memory only; the flows probe, prove and save it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::setup {

// Loads the configuration leniently and returns it changed for the runtime and device. The
// device is kept as written. `inputs` is what discovery reads of the process (tests replace it).
Result<config::Config> runtime_configuration_candidate(
    const std::string& config_file, backend::Runtime runtime, const std::string& device,
    std::optional<std::uint32_t> device_index, const std::optional<std::string>& directory,
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());

// Points the backend table at the native libraries below `directory` (relative to the
// configuration file's directory): the provider library for audio.cpp, the OpenVINO C library
// and plugins.xml for direct OpenVINO, and the directories that hold shared libraries.
Result<void> apply_runtime_directory(backend::BackendConfig& backend,
                                     const std::string& config_file, const std::string& directory);

// The first `name` (a versioned one counts) in `dirs`; otherwise "<name> was not found below
// <root>".
Result<std::filesystem::path> find_runtime_file(const std::vector<std::filesystem::path>& dirs,
                                                std::string_view name,
                                                const std::filesystem::path& root);

// Whether the directory directly holds a regular file (links followed) whose name contains
// ".so". False when it cannot be listed.
bool directory_contains_shared_libraries(const std::filesystem::path& directory);

// "none", or the paths in display form joined by ":".
std::string setup_path_list(const std::vector<std::filesystem::path>& paths);

}  // namespace kestrune::setup
