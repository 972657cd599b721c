// The setup router. Each subcommand goes to the flow that owns it; the router only decides which
// flow runs for which options.
#include "setup/entry.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "setup/apply.hpp"
#include "setup/checks.hpp"
#include "setup/config_ops.hpp"
#include "setup/flows/audio.hpp"
#include "setup/flows/runtime_report.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/install/url_checks.hpp"
#include "setup/setup_config.hpp"
#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

namespace {

Result<void> not_available() { return kestrune::fail("setup is not available yet"); }

Result<const catalog::ModelSpec*> catalog_model(const std::string& id) {
  const catalog::ModelSpec* row = catalog::model(id);
  if (row == nullptr)
    return kestrune::fail("unknown model " + id + "; run `kestrune setup model --list`");
  return row;
}

Result<void> check_urls(const SetupCommand::Model& args) {
  const std::vector<model::UrlCheck> checks = model::check_urls(args.url_prefix);
  TRY(model::print_url_checks(checks, args.json));
  size_t failed = 0;
  for (const model::UrlCheck& c : checks) failed += c.status != "ok" ? 1 : 0;
  if (failed != 0) {
    return kestrune::fail(std::to_string(failed) + " of " + std::to_string(checks.size()) +
                          " pinned catalog URLs failed");
  }
  return {};
}

Result<void> verify(const std::string& id, const paths::AppPaths& paths) {
  const catalog::ModelSpec* row = TRY(catalog_model(id));
  TRY(model::verify(paths, *row));
  return write_all(STDOUT_FILENO,
                   "verified: " + model::model_directory(paths, *row).string() + "\n");
}

Result<void> download(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  const catalog::ModelSpec* row = TRY(catalog_model(*args.download));
  const std::filesystem::path dir =
      TRY(model::install(paths, *row, args.source, args.progress_format, args.accept_license));
  if (args.progress_format == ProgressFormat::Json) {
    const std::string path = dir.string();
    if (!text::is_valid_utf8(path)) return kestrune::fail("path contains invalid UTF-8 characters");
    json::Value ready = json::Value::object(
        {{"active", false}, {"event", "model-ready"}, {"model", row->id}, {"path", path}});
    const std::string line = TRY(json::write_compact(ready, json::Order::SortedKeys));
    return write_all(STDOUT_FILENO, line + "\n");
  }
  return write_all(STDOUT_FILENO, "model ready: " + dir.string() + "\n");
}

Result<void> run_model(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  if (args.check_urls) return check_urls(args);
  if (args.verify) return verify(*args.verify, paths);
  // Activation after a download comes with the rest of the model setup.
  if (args.download && args.no_activate) return download(args, paths);
  return not_available();
}

Result<void> run_systemd(const SetupCommand::Systemd& args, const paths::AppPaths& paths) {
  if (args.status) return systemd::status(paths);
  if (args.uninstall) return systemd::uninstall(paths);
  const std::string& config_path = paths.config_file;
  const std::optional<std::string> snapshot = TRY(config_snapshot(config_path));
  Result<void> installed = install_service(config_path, paths, !args.no_start);
  if (installed) return {};
  TRY(restore_snapshot(config_path, snapshot, "toml.tmp"));
  return installed;
}

Result<void> run_menu(const SetupCommand::Menu& args, const paths::AppPaths& paths) {
  if (args.status) return menu::status(paths);
  if (args.uninstall) return menu::uninstall(paths);
  const std::string path = TRY(menu::install(paths));
  return write_all(STDOUT_FILENO, "installed: " + path + "\n");
}

// An invalid file does not stop the setup, which works from the defaults and replaces the file at
// its next save; the user hears about it every time. A note that cannot be shown (standard error
// closed) stops nothing either.
Result<void> note_invalid_configuration(const std::string& config_path) {
  const std::optional<std::string> note = TRY(config_recovery(config_path));
  if (!note) return {};
  (void)write_all(STDERR_FILENO,
                  "kestrune setup: the existing configuration is invalid; a successful setup "
                  "apply will replace it with the current schema\n  " +
                      *note + "\n");
  return {};
}

}  // namespace

Result<void> run_setup(const std::optional<SetupCommand>& command, const paths::AppPaths& paths) {
  const std::string& config_path = paths.config_file;
  TRY(note_invalid_configuration(config_path));
  if (!command) {
    // The main menu comes with the guided flows.
    if (is_interactive_terminal()) return not_available();
    (void)write_all(STDERR_FILENO,
                    "Run `kestrune setup` in a terminal for guided setup, or use `kestrune setup "
                    "all --accept-license OpenRAIL-M` for an unattended install.\n");
    return print_checks(config_path, paths, false);
  }
  return std::visit(
      [&](const auto& sub) -> Result<void> {
        using T = std::remove_cvref_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, SetupCommand::Model>) {
          return run_model(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Check>) {
          return print_checks(config_path, paths, sub.json);
        } else if constexpr (std::is_same_v<T, SetupCommand::Systemd>) {
          return run_systemd(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Menu>) {
          return run_menu(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Audio>) {
          return audio::setup_audio(paths.config_file, {sub.device, sub.apply, sub.test});
        } else if constexpr (std::is_same_v<T, SetupCommand::Runtime>) {
          // The runtime report: asked for as JSON, or no selection outside a terminal.
          if (sub.json) return print_runtime(config_path, true);
          if (!sub.runtime && !sub.device && !sub.dir && !is_interactive_terminal())
            return print_runtime(config_path, false);
          return not_available();
        } else {
          return not_available();
        }
      },
      command->value);
}

}  // namespace kestrune::setup
