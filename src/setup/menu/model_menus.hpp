#pragma once
// The model, licence and voice questions of the guided setup.
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "catalog/voices.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "setup/menu/voice_preview.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::setup::menus {

// Whether a catalog row's files are installed; the model menu asks it for every row.
using InstalledCheck = std::function<bool(const catalog::ModelSpec&)>;

// The installation check on disk: the row's directory verifies.
InstalledCheck installed_on_disk(const paths::AppPaths& paths);

// The status words of a row in the model menu.
std::string model_status(bool installed, bool active, bool downloadable, bool requires_acceptance);

// The model menu's items for `rows` with `active_model` configured, and the start item.
struct ModelMenu {
  std::vector<wizard::MenuItem> items;
  size_t start = 0;
};
ModelMenu model_menu(const std::vector<catalog::ModelSpec>& rows, const std::string& active_model,
                     backend::Runtime runtime, const std::string& device,
                     const InstalledCheck& installed);

// The chosen model id, none when cancelled.
Result<std::optional<std::string>> choose_model(wizard::SetupSelector& selector,
                                                const config::Config& config,
                                                backend::Runtime runtime, const std::string& device,
                                                const InstalledCheck& installed);
Result<std::optional<std::string>> choose_model(const std::string& config_file,
                                                const paths::AppPaths& paths,
                                                backend::Runtime runtime,
                                                const std::string& device);

// True when the licence is accepted (or needs no acceptance).
Result<bool> confirm_model_license(wizard::SetupSelector& selector, const catalog::ModelSpec& row,
                                   bool installed);
Result<bool> confirm_model_license(const catalog::ModelSpec& row, bool installed);

// Shows the voice menu with its preview; the terminal's preview menu unless a test puts its own.
using PreviewMenu = std::function<Result<std::optional<size_t>>(
    std::string_view title, std::string_view description,
    const std::vector<wizard::MenuItem>& items, size_t start, wizard::Preview& preview)>;

// The chosen voice, none when cancelled. `hooks` reach the sample preview (its time limit, clock
// and the program it starts).
Result<std::optional<voices::Voice>> choose_voice_for_config(
    const config::Config& config, const paths::AppPaths& paths, const catalog::ModelSpec& row,
    bool installed, const PreviewMenu& menu = {}, const voice_preview::Hooks& hooks = {});

}  // namespace kestrune::setup::menus
