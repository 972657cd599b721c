#pragma once
// Choosing the native runtime and device the speech engine uses, guided through menus or from
// the flags of `setup runtime`. A choice is saved only after its isolated probe and, when the
// active model is installed, a real synthesis have passed.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "hardware/hardware.hpp"
#include "runtime/discovery.hpp"
#include "runtime_inventory/isolated_probe.hpp"
#include "setup/apply.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::setup {

struct RuntimeSelection {
  backend::Runtime runtime = backend::Runtime::Default;
  std::string device;  // as chosen or written, not normalised
  std::optional<std::uint32_t> device_index;
  std::optional<std::string> directory;  // none: the libraries discovery finds

  bool operator==(const RuntimeSelection&) const = default;
};

// Checks the audio.cpp provider of a configuration in an isolated child; the library that passed.
using ProviderProbe =
    std::function<Result<std::string>(const config::Config&, const std::string& config_file)>;

// What the runtime flows reach outside this process. The defaults are the real machine.
struct RuntimeSetupHooks {
  std::filesystem::path pci_root = std::string(hardware::pci_devices_root);
  runtime::ProcessInputs inputs = runtime::ProcessInputs::from_process();
  runtime_inventory::ProbeOperation probe;  // empty: the isolated inventory probe
  ProviderProbe provider_probe;             // empty: the isolated audio.cpp provider probe
  EngineLoader load = load_engine;          // the engine of the model-backed proof
  NpuCachePreparer prepare_npu = prepare_npu_cache;
  ReloadHooks reload;
  int out = STDOUT_FILENO;  // where messages and reports go
};

// Runtime menu, device menu, GPU index and directory prompts. None when the user cancelled.
Result<std::optional<RuntimeSelection>> choose_runtime(wizard::SetupSelector& selector,
                                                       const std::string& config_file,
                                                       const RuntimeSetupHooks& hooks = {});

// The whole guided runtime setup, with its messages on the hooks' output.
Result<void> guided_runtime(wizard::SetupSelector& selector, const std::string& config_file,
                            const paths::AppPaths& paths, const RuntimeSetupHooks& hooks = {});

// The scripted runtime setup: candidate, probe and, with `apply`, the NPU cache, the model proof
// and the save; prints the JSON report.
Result<void> apply_runtime_selection(const std::string& config_file, const paths::AppPaths& paths,
                                     const RuntimeSelection& selection, bool apply,
                                     const RuntimeSetupHooks& hooks = {});

// Prepares the Intel NPU cache for an NPU configuration whose model is ready, or says that the
// preparation waits for an NPU-capable model. Nothing for other configurations.
Result<void> prepare_npu_for_runtime_selection(const config::Config& config,
                                               const paths::AppPaths& paths, bool json,
                                               const RuntimeSetupHooks& hooks = {});

}  // namespace kestrune::setup
