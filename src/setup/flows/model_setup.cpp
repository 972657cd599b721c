/*
 * Runs the `setup model` actions and the guided model setup. Each entry resolves a catalog row
 * first, then verifies, installs or activates the model. Activation follows one order: load the
 * configuration, switch it to the row, prepare the NPU cache, prove the model through
 * `hooks.models`, and only then save and reload. Because the save comes last, a failure at any
 * earlier step leaves the file untouched. Installation always goes through `install_with`, and
 * every result and cancellation message is written to `hooks.out`.
 */
#include "setup/flows/model_setup.hpp"

#include <utility>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "config/voice.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/setup_config.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;

// Every UTF-8 refusal in this file uses this one message.
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// When the installer hook is set it replaces `model::install` entirely and gets the same
// arguments, including the source, the progress format and the accepted license.
Result<fs::path> install_with(const ModelFlowHooks& hooks, const paths::AppPaths& paths,
                              const catalog::ModelSpec& row, const std::optional<fs::path>& source,
                              model::ProgressFormat format,
                              const std::optional<std::string>& accepted) {
  if (hooks.install) return hooks.install(paths, row, source, format, accepted);
  return model::install(paths, row, source, format, accepted);
}

// Points the configuration file at an installed model once the model has proved itself with a
// test synthesis; nothing is saved when any step fails.
Result<void> activate_installed(const catalog::ModelSpec& row, const std::string& config_file,
                                const paths::AppPaths& paths, bool json,
                                const ModelFlowHooks& hooks) {
  // Each `TRY` returns early, so a failed NPU preparation or proof returns before
  // `save_and_reload_active` and nothing is written.
  config::Config config = TRY(ensure_config(config_file));
  activate_model_for_setup(row, config);
  TRY(prepare_npu_for_setup(config, paths, json, hooks.prepare_npu));
  // The proof runs on the in-memory configuration, so the model is tested with exactly the
  // settings about to be saved.
  TRY(hooks.models->prove(config, paths));
  TRY(save_and_reload_active(std::move(config), config_file, hooks.reload));
  return {};
}

Result<void> verify(const std::string& id, const paths::AppPaths& paths,
                    const ModelFlowHooks& hooks) {
  // An id missing from the catalog fails here, before anything on disk is looked at.
  const catalog::ModelSpec* row = TRY(model::catalog_row(id));
  TRY(model::verify(paths, *row));
  // The directory is printed only after verification passed.
  return write_all(hooks.out, "verified: " + model::model_directory(paths, *row).string() + "\n");
}

Result<void> set(const std::string& id, const std::string& config_file,
                 const paths::AppPaths& paths, const SetupCommand::Model& options,
                 const ModelFlowHooks& hooks) {
  const catalog::ModelSpec* row = TRY(model::catalog_row(id));
  // A model that does not verify never reaches the configuration, not even its loading.
  TRY(model::verify(paths, *row));
  // JSON progress also makes the NPU preparation inside activation report in JSON form.
  TRY(activate_installed(*row, config_file, paths,
                         options.progress_format == model::ProgressFormat::Json, hooks));
  return write_all(hooks.out, "active model: " + row->id + "\n");
}

Result<void> download(const std::string& id, const std::string& config_file,
                      const paths::AppPaths& paths, const SetupCommand::Model& options,
                      const ModelFlowHooks& hooks) {
  const catalog::ModelSpec* row = TRY(model::catalog_row(id));
  // This flag decides both the final output form and whether the model directory must be valid
  // UTF-8 before installing.
  const bool json = options.progress_format == model::ProgressFormat::Json;
  // The manifest records the source and the final event names the directory, both as JSON text:
  // a path that cannot be written faithfully is refused before anything is fetched.
  if (options.source && !text::is_valid_utf8(options.source->string()))
    return fail(std::string(kInvalidPath));
  // The directory check applies only to JSON output, because only the `model-ready` event embeds
  // it; human output prints the path whatever its bytes.
  if (json && !text::is_valid_utf8(model::model_directory(paths, *row).string()))
    return fail(std::string(kInvalidPath));
  // From here on the model is on disk; a later activation failure does not remove it.
  const fs::path dir = TRY(install_with(hooks, paths, *row, options.source, options.progress_format,
                                        options.accept_license));
  if (!options.no_activate) {
    // The second argument is the context reported with a failed activation: it gives the installed
    // directory and the commands to configure a provider and retry activation.
    TRY(activate_installed(*row, config_file, paths, json, hooks),
        "model installation succeeded at " + dir.string() +
            ", but activation was not saved because its provider proof failed; configure a "
            "complete provider with `kestrune setup runtime`, then run `kestrune setup model "
            "--set " +
            row->id + "`");
  }
  // In human form the directory is printed as returned, with no further check.
  if (!json) return write_all(hooks.out, "model ready: " + dir.string() + "\n");
  const std::string path = dir.string();
  // This checks the directory the installer returned, which need not be the path checked before
  // installing.
  if (!text::is_valid_utf8(path)) return fail(std::string(kInvalidPath));
  // `active` is false only with --no-activate; with sorted keys the line reads, for example,
  // {"active":true,"event":"model-ready","model":"<id>","path":"<dir>"}.
  const json::Value ready = json::Value::object({{"active", !options.no_activate},
                                                 {"event", "model-ready"},
                                                 {"model", row->id},
                                                 {"path", path}});
  const std::string line = TRY(json::write_compact(ready, json::Order::SortedKeys));
  return write_all(hooks.out, line + "\n");
}

// The configuration is only read here, never created or saved; it decides which catalog row the
// hint names.
Result<void> listing_with_hint(const std::string& config_file, const paths::AppPaths& paths,
                               const ModelFlowHooks& hooks) {
  TRY(print_models_with(paths, hooks.out));
  const config::Config config = TRY(load_config(config_file));
  const catalog::ModelSpec* row = TRY(catalog::setup_model(config));
  return write_all(hooks.out, "Run `kestrune setup model --download " + row->id +
                                  " --accept-license " + row->license +
                                  "` to install the compatible default model.\n");
}

// A cancellation is a success carrying no id; only a failed write turns it into an error.
Result<std::optional<std::string>> cancelled(const ModelFlowHooks& hooks, std::string_view line) {
  TRY(write_all(hooks.out, std::string(line) + "\n"));
  return std::nullopt;
}

}  // namespace

// `model::verify` runs on every catalog row, and a verified model shows as installed even when its
// license needs acceptance.
Result<void> print_models_with(const paths::AppPaths& paths, int out) {
  std::string lines;
  for (const catalog::ModelSpec& row : catalog::models()) {
    const char* status = model::verify(paths, row) ? "installed"
                         : row.requires_acceptance ? "acceptance-required"
                                                   : "available";
    lines += row.id + "\t" + row.backend + "\t" + status + "\t" + row.description + "\n";
  }
  return write_all(out, lines);
}

Result<void> setup_model(const std::string& config_file, const paths::AppPaths& paths,
                         const SetupCommand::Model& options, const ModelFlowHooks& hooks) {
  // The JSON listing wins over every other option and carries no installation status, since it is
  // built from the catalog alone.
  if (options.json) {
    const std::string listing = TRY(catalog::pretty_listing(catalog::models()));
    return write_all(hooks.out, listing + "\n");
  }
  // The options are checked in a fixed order, so when several are given only the first in this
  // order runs.
  if (options.list) return print_models_with(paths, hooks.out);
  if (options.verify) return verify(*options.verify, paths, hooks);
  if (options.set) return set(*options.set, config_file, paths, options, hooks);
  if (options.download) return download(*options.download, config_file, paths, options, hooks);
  return listing_with_hint(config_file, paths, hooks);
}

Result<std::optional<std::string>> guided_model(wizard::SetupSelector& selector,
                                                const std::string& config_file,
                                                const paths::AppPaths& paths,
                                                const ModelFlowHooks& hooks) {
  constexpr std::string_view kCancelled = "Model setup cancelled.";
  // This copy only feeds the model menu its runtime and device filter.
  const config::Config current = TRY(load_config(config_file));
  const std::optional<std::string> id =
      TRY(menus::choose_model(selector, current, current.backend.runtime, current.backend.device,
                              menus::installed_on_disk(paths)));
  if (!id) return cancelled(hooks, kCancelled);
  const catalog::ModelSpec* row = TRY(model::catalog_row(*id));
  // Installation state is taken once, here; it is passed to the voice and license menus and
  // decides below whether to install.
  const bool installed = model::verify(paths, *row).has_value();

  // The file is read again at each step, so a change made meanwhile is not overwritten with an
  // older copy (only a FIFO given with --config is read once, its bytes serving every step).
  const config::Config for_voice = TRY(load_config(config_file));
  const std::optional<voices::Voice> voice =
      TRY(menus::choose_voice_for_config(for_voice, paths, *row, installed, hooks.voice_menu));
  if (!voice) return cancelled(hooks, kCancelled);
  if (!TRY(menus::confirm_model_license(selector, *row, installed)))
    return cancelled(hooks, "Model setup cancelled; the model license was not accepted.");

  // An installed model keeps this directory; otherwise the installer's returned directory replaces
  // it.
  fs::path dir = model::model_directory(paths, *row);
  if (!installed) {
    std::optional<std::string> accepted;
    // The user confirmed the license in the menu, so rows that require acceptance pass their own
    // license as accepted; the others pass none.
    if (row->requires_acceptance) accepted = row->license;
    dir =
        TRY(install_with(hooks, paths, *row, std::nullopt, model::ProgressFormat::Human, accepted));
  }

  // A third read, this time through `ensure_config`, supplies the copy that is changed and saved.
  config::Config config = TRY(ensure_config(config_file));
  // Here the row's own `activate` is called and the chosen voice is then stored by name;
  // `activate_installed` uses `activate_model_for_setup` instead.
  row->activate(config);
  config.model.voice = voices::VoiceSelection::name(voice->name);
  TRY(prepare_npu_for_setup(config, paths, false, hooks.prepare_npu));
  TRY(hooks.models->prove(config, paths));
  TRY(save_and_reload_active(std::move(config), config_file, hooks.reload));
  TRY(write_all(hooks.out, "Active model: " + row->id + " (" +
                               (installed ? "already installed" : "downloaded and verified") +
                               ")\nModel directory: " + dir.string() + "\n"));
  // The id is returned only after the save and the summary write both succeeded.
  return row->id;
}

}  // namespace kestrune::setup
