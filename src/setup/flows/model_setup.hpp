#pragma once
// `setup model`: the catalog listing, verifying an installed model, activating one, downloading
// one (and activating it), and the guided form for a terminal. A model becomes the configured one
// only after a test synthesis with it has passed.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "config/paths.hpp"
#include "setup/apply.hpp"
#include "setup/command.hpp"
#include "setup/install/progress.hpp"
#include "setup/menu/model_menus.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::setup {

// Installs a catalog model and returns its directory; the program's installer unless a test puts
// its own.
using ModelInstaller = std::function<Result<std::filesystem::path>(
    const paths::AppPaths&, const catalog::ModelSpec&, const std::optional<std::filesystem::path>&,
    model::ProgressFormat, const std::optional<std::string>&)>;

// What the model flows reach outside themselves; tests replace the pieces they need.
struct ModelFlowHooks {
  // The proof a model must pass before it is saved as the configured one.
  std::shared_ptr<ModelSetupOperations> models = std::make_shared<BuiltinModels>();
  NpuCachePreparer prepare_npu = prepare_npu_cache;
  ModelInstaller install;  // empty: the program's installer
  // The guided voice menu; empty: the terminal's menu with its voice preview.
  menus::PreviewMenu voice_menu;
  ReloadHooks reload;
  // Where results and cancellations are written.
  int out = STDOUT_FILENO;
};

// `setup model` without --check-urls when no guided run was asked for: the first action given
// (--verify, --set, --download) or the listing.
Result<void> setup_model(const std::string& config_file, const paths::AppPaths& paths,
                         const SetupCommand::Model& options, const ModelFlowHooks& hooks = {});

// The guided model setup: model, voice and licence menus, then the installation when needed, the
// proof and the save. The chosen model id, none when the user cancelled.
Result<std::optional<std::string>> guided_model(wizard::SetupSelector& selector,
                                                const std::string& config_file,
                                                const paths::AppPaths& paths,
                                                const ModelFlowHooks& hooks = {});

// One tab-separated line per catalog row: id, backend, status, description.
Result<void> print_models_with(const paths::AppPaths& paths, int out = STDOUT_FILENO);

}  // namespace kestrune::setup
