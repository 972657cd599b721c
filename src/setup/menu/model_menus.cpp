// The model and licence menus.
#include "setup/menu/model_menus.hpp"

#include "request_service/request_handling.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/menu/voice_preview.hpp"
#include "setup/setup_config.hpp"

namespace kestrune::setup::menus {

namespace {

// Setup reads the configuration through this one function, so that a more forgiving loader can
// take its place without touching the menus.
struct StatusRow {
  // installed must match exactly. Each optional flag matches either value when it is empty.
  bool installed;
  std::optional<bool> active, downloadable, requires_acceptance;  // none: any
  const char* status;
};

// Rows are tried in order and the first match wins, so installed models ignore the download and
// acceptance flags. All sixteen flag combinations reach some row. For example, not installed,
// active, downloadable and requiring acceptance gives "● active · license acceptance required".
constexpr StatusRow kStatus[] = {
    {true, true, {}, {}, "\u25cf active"},
    {true, false, {}, {}, "\u25cb installed"},
    {false, true, false, {}, "\u25cf active \u00b7 user-supplied source required"},
    {false, true, true, true, "\u25cf active \u00b7 license acceptance required"},
    {false, true, true, false, "\u25cf active \u00b7 download required"},
    {false, false, false, {}, "\u00b7 user-supplied only"},
    {false, false, true, true, "\u00b7 license acceptance required"},
    {false, false, true, false, "\u00b7 download"},
};

// An empty want matches anything.
bool matches(const std::optional<bool>& want, bool have) { return !want || *want == have; }

}  // namespace

std::string model_status(bool installed, bool active, bool downloadable, bool requires_acceptance) {
  for (const StatusRow& r : kStatus) {
    if (r.installed == installed && matches(r.active, active) &&
        matches(r.downloadable, downloadable) &&
        matches(r.requires_acceptance, requires_acceptance))
      return r.status;
  }
  return "";
}

InstalledCheck installed_on_disk(const paths::AppPaths& paths) {
  // paths is captured by value, so the check stays usable after the caller's AppPaths is gone. A
  // model counts as installed only when the full verify succeeds, and that includes hashing every
  // pinned file on each call.
  return [paths](const catalog::ModelSpec& row) { return model::verify(paths, row).has_value(); };
}

// Builds one item per row in catalog order, so an item's index equals the row index that
// choose_model returns through rows[choice]. An item is selectable when it is compatible and
// either installed or downloadable. An unselectable row that is neither installed nor downloadable
// shows instructions for a user-supplied source, and any other unselectable row is labelled
// incompatible.
ModelMenu model_menu(const std::vector<catalog::ModelSpec>& rows, const std::string& active_model,
                     backend::Runtime runtime, const std::string& device,
                     const InstalledCheck& installed) {
  ModelMenu menu;
  std::optional<size_t> active_index;
  for (const catalog::ModelSpec& row : rows) {
    const bool is_installed = installed(row);
    const bool compatible = row.compatible_with(row.backend, runtime, device);
    const bool active = row.id == active_model;
    std::string line = row.description + " \u00b7 " + row.backend + " / " + row.family +
                       " \u00b7 ~" + std::to_string(catalog::mib_rounded_up(row.download_size())) +
                       " MiB";
    if (row.requires_acceptance) {
      line += " \u00b7 " + row.license + " acceptance required";
    } else if (!row.downloadable) {
      line += " \u00b7 " + row.license;
    }
    if (row.npu_capable) line += " \u00b7 Intel NPU compatible";
    wizard::MenuItem item;
    item.label = row.label + "  " +
                 model_status(is_installed, active, row.downloadable, row.requires_acceptance);
    item.available = compatible && (is_installed || row.downloadable);
    if (item.available) {
      item.detail = line;
    } else if (!is_installed && !row.downloadable) {
      item.detail =
          "Use `kestrune setup model --download " + row.id +
          " --source PATH` with a pinned model directory you are licensed to use \u00b7 " + line;
    } else {
      item.detail = "Incompatible with the selected provider/runtime \u00b7 " + line;
    }
    if (active) active_index = menu.items.size();
    menu.items.push_back(std::move(item));
  }
  // The cursor starts on the active model when it is selectable, otherwise on the first selectable
  // item, and at 0 when nothing is selectable.
  if (active_index && menu.items[*active_index].available) {
    menu.start = *active_index;
  } else {
    menu.start = 0;
    for (size_t i = 0; i < menu.items.size(); ++i) {
      if (menu.items[i].available) {
        menu.start = i;
        break;
      }
    }
  }
  return menu;
}

Result<std::optional<std::string>> choose_model(wizard::SetupSelector& selector,
                                                const config::Config& config,
                                                backend::Runtime runtime, const std::string& device,
                                                const InstalledCheck& installed) {
  const std::vector<catalog::ModelSpec>& rows = catalog::models();
  const ModelMenu menu = model_menu(rows, config.model.name, runtime, device, installed);
  const std::optional<size_t> choice = TRY(selector.select(
      "Kestrune model",
      "Choose a catalog model. Downloads begin only after any required license acceptance.",
      menu.items, menu.start));
  if (!choice) return std::nullopt;
  // The returned index is checked again against the menu, since the selector could return an
  // out-of-range or unselectable item. Only then is it used as a row index, which works because
  // rows and items share one order.
  if (*choice >= menu.items.size() || !menu.items[*choice].available)
    return fail("selected model is unavailable for the configured backend/runtime");
  return rows[*choice].id;
}

Result<std::optional<std::string>> choose_model(const std::string& config_file,
                                                const paths::AppPaths& paths,
                                                backend::Runtime runtime,
                                                const std::string& device) {
  const config::Config config = TRY(load_config(config_file));
  wizard::TerminalSetupSelector selector;
  return choose_model(selector, config, runtime, device, installed_on_disk(paths));
}

Result<bool> confirm_model_license(wizard::SetupSelector& selector, const catalog::ModelSpec& row,
                                   bool installed) {
  // An installed model, or one without acceptance terms, skips the prompt and counts as accepted.
  if (installed || !row.requires_acceptance) return true;
  const std::vector<wizard::MenuItem> items = {
      wizard::MenuItem::available_item(
          "Accept " + row.license + " and continue",
          "I have reviewed the model license and accept its use restrictions and distribution "
          "terms."),
      wizard::MenuItem::available_item("Cancel", "Do not download or install this model."),
  };
  const std::string description = row.name + " is licensed under " + row.license +
                                  ". Review the full terms at " + row.license_url +
                                  ". Kestrune stores the exact license and this acceptance beside "
                                  "the model.";
  // The cursor starts on Cancel. Only index 0 returns true, so Cancel or a dismissed menu means
  // the licence was not accepted.
  const std::optional<size_t> choice = TRY(selector.select("Model license", description, items, 1));
  return choice == std::optional<size_t>(0);
}

Result<bool> confirm_model_license(const catalog::ModelSpec& row, bool installed) {
  wizard::TerminalSetupSelector selector;
  return confirm_model_license(selector, row, installed);
}

Result<std::optional<voices::Voice>> choose_voice_for_config(
    const config::Config& config, const paths::AppPaths& paths, const catalog::ModelSpec& row,
    bool installed, const PreviewMenu& menu, const voice_preview::Hooks& hooks) {
  // Works on a copy with the row activated, so the voice list and the preview use this model while
  // the caller's config stays unchanged.
  config::Config activated = config;
  row.activate(activated);
  std::vector<voices::Voice> list;
  if (installed) {
    list = TRY(voices::installed(activated, paths));
  } else {
    list = voices::from_catalog(row);
  }
  if (list.empty()) return fail("model " + row.id + " does not expose any voices");
  // The first voice is preselected unless the config's model name equals the row's name. In that
  // case the configured voice is resolved, and if its id is not in the list the cursor stays at 0.
  std::int32_t preselected = list.front().id;
  if (config.model.name == row.name)
    preselected = TRY(request_service::resolve_selection(config, config.model.voice));
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == preselected) {
      start = i;
      break;
    }
  }
  std::vector<wizard::MenuItem> items;
  std::vector<std::int32_t> ids;
  for (const voices::Voice& v : list) {
    items.push_back(wizard::MenuItem::available_item(
        v.name, "Speaker ID " + std::to_string(v.id) + " for " + row.name));
    ids.push_back(v.id);
  }
  voice_preview::VoicePreview preview(activated, paths, ids, installed, hooks);
  const std::string_view description =
      installed ? "Space play/stop sample \u00b7 Enter choose voice"
                : "Install the model to preview \u00b7 Enter choose voice";
  // A supplied menu function replaces the terminal preview selector. In both cases the same
  // preview object plays samples, and it is stopped once a result comes back.
  const std::optional<size_t> choice =
      menu ? TRY(menu("Kestrune voice", description, items, start, preview))
           : TRY(wizard::select_with_preview("Kestrune voice", description, items, start, preview));
  preview.stop();
  if (!choice) return std::nullopt;
  // The index is checked against the voice list, which has one entry per menu item.
  if (*choice >= list.size()) return fail("invalid voice choice");
  return list[*choice];
}

}  // namespace kestrune::setup::menus
