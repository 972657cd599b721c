#pragma once
// The steps every setup flow that changes the configuration ends with: pointing the configuration
// at a catalog model, pinning the audio.cpp provider, proving the choice with a real synthesis,
// preparing the Intel NPU cache, and saving while keeping a running service in step with the
// file (restarted with it, or rolled back to the previous file).
#include <functional>
#include <optional>
#include <string>

#include "backends/supertonic/npu/cache.hpp"
#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/engine.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

// What the service steps reach outside this process; tests may replace the paths.
struct ReloadHooks {
  std::function<paths::AppPaths()> discover = [] { return paths::AppPaths::discover(); };
};

// Saves `config` to `config_path`. When the systemd service runs with this file and is active it
// is restarted with it; a restart that fails puts the previous file back and restarts the service
// with that. True when the service was restarted with the new file.
Result<bool> save_and_reload_active(config::Config config, const std::string& config_path,
                                    const ReloadHooks& hooks = {});

using EngineLoader =
    std::function<Result<engine::Engine>(const config::Config&, const paths::AppPaths&)>;
// The engine as every command loads it.
Result<engine::Engine> load_engine(const config::Config& config, const paths::AppPaths& paths);

// Loads the engine and synthesises a test sentence into setup-probe-<pid>.wav in the cache
// directory, which is removed whatever happens.
Result<void> prove_setup_synthesis(const config::Config& config, const paths::AppPaths& paths,
                                   const EngineLoader& load = load_engine);

// For kind "audiocpp": backend.library becomes the provider library that is found.
Result<void> pin_audio_cpp_library(config::Config& config, const std::string& config_path);

class ModelSetupOperations {
 public:
  virtual ~ModelSetupOperations() = default;
  virtual Result<void> prove(config::Config& config, const paths::AppPaths& paths) = 0;
};

// The catalog shipped with the program.
class BuiltinModels final : public ModelSetupOperations {
 public:
  Result<void> prove(config::Config& config, const paths::AppPaths& paths) override;
};

// Activates the row; audio.cpp rows then get the device their runtime can use.
void activate_model_for_setup(const catalog::ModelSpec& model, config::Config& config);

bool active_model_is_installed(const config::Config& config, const paths::AppPaths& paths);

enum class NpuReadiness { NotReady, Ready };
// Not ready when the configuration does not ask for the NPU or the model is not verified yet; an
// error when the model cannot serve the NPU.
Result<NpuReadiness> npu_model_ready(const config::Config& config, const paths::AppPaths& paths);

// Compiles the NPU cache for the configuration; nothing when nothing was prepared.
using NpuCachePreparer = std::function<Result<std::optional<supertonic::NpuCacheState>>(
    const config::Config&, const paths::AppPaths&)>;
// The preparer of this build.
Result<std::optional<supertonic::NpuCacheState>> prepare_npu_cache(const config::Config& config,
                                                                   const paths::AppPaths& paths);

Result<void> prepare_npu_cache_with_progress(const config::Config& config,
                                             const paths::AppPaths& paths, bool json,
                                             const NpuCachePreparer& prepare = prepare_npu_cache);
Result<void> prepare_npu_for_setup(const config::Config& config, const paths::AppPaths& paths,
                                   bool json, const NpuCachePreparer& prepare = prepare_npu_cache);

// How far `install_service` got, for its caller's rollback.
struct ServiceInstallProgress {
  bool config_saved = false;  // a save of the configuration file reached its rename
  systemd::InstallSteps unit;
};

// `setup systemd` without --status or --uninstall: the configuration (created when missing), the
// NPU cache when it needs one, the save and the unit; prints "installed: <unit path>". Stops
// with the interruption as soon as one is seen between its steps.
Result<void> install_service(const std::string& config_path, const paths::AppPaths& paths,
                             bool start, ServiceInstallProgress& progress,
                             const NpuCachePreparer& prepare = prepare_npu_cache);

}  // namespace kestrune::setup
