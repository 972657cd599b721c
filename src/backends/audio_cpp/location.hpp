#pragma once
// Which provider library a worker or probe child loads, and which directories its loader may
// search for the provider's own dependencies. Relative configured paths must stay beneath their
// base directory, links resolved.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::audio_cpp {

inline constexpr std::string_view provider_library_name = "libaudiocpp.so";

// The canonical path of `value` (absolute, or relative to `base`), which must be a regular file
// and, when relative, must stay beneath the canonical `base`. `label` names the setting.
Result<std::string> resolve_file_beneath(const std::string& value, const std::string& base,
                                         std::string_view label);

// The directory relative library settings are taken against: the configuration file's directory,
// "." when it has none.
std::string config_directory(const std::string& config_file);

// The configured backend.library, or the library found in the configured, environment and
// package library directories; nothing when there is none.
Result<std::optional<std::string>> discover_provider_library(
    const config::Config& config, const std::string& config_file,
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());
// The same, failing when nothing was found.
Result<std::string> resolve_provider_library(
    const config::Config& config, const std::string& config_file,
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());

// The child's library directories: backend.library_dirs, then the environment's library
// directories, then the library's own directory; canonical and without duplicates.
Result<std::vector<std::string>> resolve_library_dirs(
    const config::Config& config, const std::string& config_file, const std::string& library,
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());

}  // namespace kestrune::audio_cpp
