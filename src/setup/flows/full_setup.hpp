#pragma once
// The full setup: one transaction that installs a catalog model, activates and proves it, saves
// the configuration, installs the desktop launcher, runs the checks and restarts a service that
// was already active. A failure after the first change puts the configuration file and the
// launcher file back as they were; the installed model stays.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "setup/apply.hpp"
#include "setup/config_ops.hpp"
#include "setup/install/progress.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

// Everything the transaction reaches outside this process. An empty member is the real one, so
// tests replace single members and the product passes nothing.
struct FullSetupHooks {
  // Whether the systemd service is active before anything changes.
  std::function<bool()> service_active;
  // Restarts a service that was active (nothing otherwise), its systemctl children in `group`;
  // true when it was restarted. The rollback's restart runs in a group of its own.
  std::function<Result<bool>(bool was_active, systemd::Group group)> reload_if_was_active;
  // Writes the desktop launcher and returns the path it wrote.
  std::function<Result<std::string>(const paths::AppPaths&)> install_launcher;
  // Prints the setup checks (as one JSON event when `json`) and fails when one failed.
  std::function<Result<void>(const std::string& config_path, const paths::AppPaths&, bool json)>
      checks;
  // Compiles the Intel NPU cache when the configuration needs it.
  NpuCachePreparer prepare_npu;
  // Loads the engine for the test synthesis.
  EngineLoader load_engine;
  // How `setup all` checks the configured runtime before anything changes.
  RuntimeCheckHooks runtime_check;
};

// What the transaction needs to undo its changes.
struct RollbackRecord {
  FileSnapshot config;    // what stood at the configuration file's path
  FileSnapshot launcher;  // what stood at the launcher's path
  bool service_active_before = false;
  // Only a file that this transaction replaced is put back: one whose save never reached its
  // rename is as it was (and putting it back could only fail the same way, or change its inode).
  bool config_saved = false;
  bool launcher_written = false;
  std::vector<std::string> failures;  // what could not be undone, in order
};

// `setup all`: the configuration is loaded from `config_file`, the model activated on it and its
// runtime validated before anything changes.
Result<void> setup_all(const std::string& config_file, const paths::AppPaths& paths,
                       const std::string& model_id,
                       const std::optional<std::filesystem::path>& source,
                       const std::optional<std::string>& accept_license,
                       model::ProgressFormat progress, const FullSetupHooks& hooks = {});

// The main menu's "Apply setup": `config` was prepared by the menus; `voice_id` must be one of the
// model's voices. Reports in human form.
Result<void> setup_all_with_config_and_preparer(config::Config config,
                                                const std::string& config_file,
                                                const paths::AppPaths& paths,
                                                const std::string& model_id, std::int32_t voice_id,
                                                const std::optional<std::string>& accept_license,
                                                const FullSetupHooks& hooks = {});

// The closing summary: the `setup-complete` event when `json`, else four lines on standard output.
Result<void> print_setup_complete(const std::filesystem::path& model_directory,
                                  const std::string& config_file, const paths::AppPaths& paths,
                                  const std::string& launcher, bool active_before, bool restarted,
                                  bool json);

}  // namespace kestrune::setup
