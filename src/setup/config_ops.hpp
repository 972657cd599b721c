#pragma once
// Small operations that the configuration command and the setup flows share: reading a runtime
// name, forgetting the previous runtime's provider settings, checking that the configured
// runtime can run, taking a file's bytes before a change and putting them back, and telling
// whether a person sits at the terminal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace kestrune::setup {

// ASCII case ignored, no trimming; "rocm" is hip. Fails with "backend runtime must be default,
// cuda, vulkan, hip, or openvino".
Result<backend::Runtime> parse_runtime(std::string_view text);

// The device index, the options, the library directories and the three library paths belong to
// one provider; a new runtime starts without them. Kind, runtime, device, threads and fallback
// stay.
void clear_runtime_provider_configuration(backend::BackendConfig& backend);

// What the runtime check reaches outside this process; tests replace both.
struct RuntimeCheckHooks {
  runtime::ProcessInputs inputs = runtime::ProcessInputs::from_process();
  runtime_inventory::ProbeOperation probe;  // empty: the isolated probe
};

// audio.cpp: a provider library must be found (nothing is started). Other kinds: the isolated
// probe must accept the backend table. Saves nothing.
Result<void> validate_runtime_configuration(const config::Config& config,
                                            const std::filesystem::path& config_file,
                                            const RuntimeCheckHooks& hooks = {});

// The file's bytes, or none when it does not exist; other failures carry
// "read config snapshot <path>".
Result<std::optional<std::string>> config_snapshot(const std::string& path);

// Puts the file back as the snapshot saw it: the bytes through a temporary file beside it (the
// path with its extension replaced by `extension`) and a rename; or, when it did not exist,
// removes it and any leftover temporary file. File-system failures are returned as they are.
Result<void> restore_snapshot(const std::string& path, const std::optional<std::string>& snapshot,
                              std::string_view extension);

// The temporary file `restore_snapshot` writes for `path`.
std::string snapshot_temporary_path(const std::string& path, std::string_view extension);

// Standard input and standard output are both terminals.
bool is_interactive_terminal();

}  // namespace kestrune::setup
