// The `setup` command. The checks, the service and the launcher run here, and of `setup model`
// verification, installation without activation and the pinned URL checks; the guided flows and
// the other setup forms are still to come.
#include "cli/commands/setup.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "setup/apply.hpp"
#include "setup/checks.hpp"
#include "setup/config_ops.hpp"
#include "setup/flows/audio.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/install/url_checks.hpp"
#include "setup/setup_config.hpp"
#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::cli {

namespace {

Result<void> not_available() { return fail("setup is not available yet"); }

// An unknown id fails with a pointer to the listing, so callers always get a non-null row.
Result<const catalog::ModelSpec*> catalog_model(const std::string& id) {
  const catalog::ModelSpec* model = catalog::model(id);
  if (model == nullptr) return fail("unknown model " + id + "; run `kestrune setup model --list`");
  return model;
}

Result<void> check_urls(const SetupCommand::Model& args) {
  // Results are printed in full, human or JSON, before failures are counted; every status other
  // than ok counts, so 2 bad of 10 ends with "2 of 10 pinned catalog URLs failed", and an empty
  // list succeeds.
  const std::vector<setup::model::UrlCheck> checks = setup::model::check_urls(args.url_prefix);
  TRY(setup::model::print_url_checks(checks, args.json));
  size_t failed = 0;
  for (const setup::model::UrlCheck& c : checks) failed += c.status != "ok" ? 1 : 0;
  if (failed != 0) {
    return fail(std::to_string(failed) + " of " + std::to_string(checks.size()) +
                " pinned catalog URLs failed");
  }
  return {};
}

// Verification errors propagate; only a verified model prints its directory.
Result<void> verify(const std::string& id, const paths::AppPaths& paths) {
  const catalog::ModelSpec* model = TRY(catalog_model(id));
  TRY(setup::model::verify(paths, *model));
  return write_all(STDOUT_FILENO,
                   "verified: " + setup::model::model_directory(paths, *model).string() + "\n");
}

Result<void> download(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  const catalog::ModelSpec* model = TRY(catalog_model(*args.download));
  const std::filesystem::path dir = TRY(
      setup::model::install(paths, *model, args.source, args.progress_format, args.accept_license));
  // In JSON progress mode the result is one compact, key-sorted model-ready event with active
  // false, since this road never activates; its path must be UTF-8 to be carried.
  if (args.progress_format == ProgressFormat::Json) {
    const std::string path = dir.string();
    if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
    json::Value ready = json::Value::object(
        {{"active", false}, {"event", "model-ready"}, {"model", model->id}, {"path", path}});
    const std::string line = TRY(json::write_compact(ready, json::Order::SortedKeys));
    return write_all(STDOUT_FILENO, line + "\n");
  }
  return write_all(STDOUT_FILENO, "model ready: " + dir.string() + "\n");
}

Result<void> run_model(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  // Forms are tried in this order; the parser's conflicts keep check_urls, verify and download
  // apart, and no_activate is accepted only with download.
  if (args.check_urls) return check_urls(args);
  if (args.verify) return verify(*args.verify, paths);
  // Activation after a download comes with the rest of the model setup.
  if (args.download && args.no_activate) return download(args, paths);
  return not_available();
}

Result<void> run_systemd(const SetupCommand::Systemd& args, const paths::AppPaths& paths) {
  // Status and uninstall leave the configuration alone, so they need no snapshot.
  if (args.status) return setup::systemd::status(paths);
  if (args.uninstall) return setup::systemd::uninstall(paths);
  const std::string& config_path = paths.config_file;
  // The configuration is snapshotted before installing; if the install fails the snapshot is put
  // back and the install error returned, unless restoring fails, whose error is returned instead.
  const std::optional<std::string> snapshot = TRY(setup::config_snapshot(config_path));
  Result<void> installed = setup::install_service(config_path, paths, !args.no_start);
  if (installed) return {};
  TRY(setup::restore_snapshot(config_path, snapshot, "toml.tmp"));
  return installed;
}

Result<void> run_menu(const SetupCommand::Menu& args, const paths::AppPaths& paths) {
  if (args.status) return setup::menu::status(paths);
  if (args.uninstall) return setup::menu::uninstall(paths);
  const std::string path = TRY(setup::menu::install(paths));
  return write_all(STDOUT_FILENO, "installed: " + path + "\n");
}

// An invalid file does not stop the setup, which works from the defaults and replaces the file at
// its next save; the user hears about it every time. A note that cannot be shown (standard error
// closed) stops nothing either.
Result<void> note_invalid_configuration(const std::string& config_path) {
  // Only a failing recovery check stops the setup; a note goes to standard error and the result of
  // that write is ignored.
  const std::optional<std::string> note = TRY(setup::config_recovery(config_path));
  if (!note) return {};
  (void)write_all(STDERR_FILENO,
                  "kestrune setup: the existing configuration is invalid; a successful setup "
                  "apply will replace it with the current schema\n  " +
                      *note + "\n");
  return {};
}

}  // namespace

Result<void> run_setup(const TopCommand::Setup& args, const paths::AppPaths& paths) {
  const std::string& config_path = paths.config_file;
  // Runs before any form, so every setup invocation reports an invalid configuration.
  TRY(note_invalid_configuration(config_path));
  // With no subform, a non-interactive run gets a hint on standard error and the human-readable
  // checks rather than a failure.
  if (!args.command) {
    // The main menu comes with the guided flows.
    if (setup::is_interactive_terminal()) return not_available();
    (void)write_all(STDERR_FILENO,
                    "Run `kestrune setup` in a terminal for guided setup, or use `kestrune setup "
                    "all --accept-license OpenRAIL-M` for an unattended install.\n");
    return setup::print_checks(config_path, paths, false);
  }
  // Dispatches on the chosen form at compile time; each branch hands the form's fields to its
  // handler.
  return std::visit(
      [&](const auto& sub) -> Result<void> {
        using T = std::remove_cvref_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, SetupCommand::Model>) {
          return run_model(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Check>) {
          return setup::print_checks(config_path, paths, sub.json);
        } else if constexpr (std::is_same_v<T, SetupCommand::Systemd>) {
          return run_systemd(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Menu>) {
          return run_menu(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Audio>) {
          // The audio flow gets the configuration file path plus the device, apply and test
          // options in that order.
          return setup::audio::setup_audio(paths.config_file, {sub.device, sub.apply, sub.test});
        } else {
          return not_available();
        }
      },
      args.command->value);
}

}  // namespace kestrune::cli
