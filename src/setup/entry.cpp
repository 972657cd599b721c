// The setup router. Each subcommand goes to the flow that owns it; the router only decides which
// flow runs for which options.
#include "setup/entry.hpp"

#include <unistd.h>

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "backends/supertonic/npu/cache.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "setup/apply.hpp"
#include "setup/checks.hpp"
#include "setup/config_ops.hpp"
#include "setup/flows/audio.hpp"
#include "setup/flows/full_setup.hpp"
#include "setup/flows/model_setup.hpp"
#include "setup/flows/runtime_candidate.hpp"
#include "setup/flows/runtime_report.hpp"
#include "setup/flows/runtime_setup.hpp"
#include "setup/install/install_guard.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/url_checks.hpp"
#include "setup/menu/model_menus.hpp"
#include "setup/setup_config.hpp"
#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

namespace {

constexpr std::string_view kSetupCancelled = "Setup cancelled.";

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

// The guided form runs only in a terminal and only when no option asks for a scripted action.
Result<void> run_model(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  if (args.check_urls) return check_urls(args);
  const bool scripted =
      args.list || args.json || args.download || args.set || args.verify || args.source;
  if (!scripted && is_interactive_terminal()) {
    wizard::TerminalSetupSelector selector;
    TRY(guided_model(selector, paths.config_file, paths));
    return {};
  }
  return setup_model(paths.config_file, paths, args);
}

// What `setup systemd` found before its first step, for its rollback.
struct ServiceBefore {
  FileSnapshot config;
  FileSnapshot unit;
};

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i != 0 ? "; " : "") + parts[i];
  return joined;
}

// Brings the files and systemd back to what the command found, after an interruption, in this
// order (each step only where it applies):
//   1. a unit that did not exist before and that this command enabled or started:
//      `systemctl --user disable --now kestrune.service`, while its file still exists;
//   2. the configuration file and the unit file put back (each only when this command replaced
//      it), a unit that did not exist removed;
//   3. `systemctl --user daemon-reload`, once the unit file was replaced;
//   4. a unit that existed: `systemctl --user restart kestrune.service` on the restored unit when
//      the service was active and this command restarted it, `systemctl --user stop
//      kestrune.service` when it was inactive and this command started it.
// The systemctl children run in their own process group. A step that fails is recorded and the
// others still run, but the service is restarted only on files that are back and reloaded.
std::vector<std::string> roll_back_service(const std::string& config_path,
                                           const std::string& unit_path,
                                           const ServiceBefore& before,
                                           const ServiceInstallProgress& done) {
  using systemd::Group;
  const std::string unit(systemd::unit_name);
  const bool unit_existed = before.unit.kind != FileSnapshot::Kind::Missing;
  std::vector<std::string> failures;
  if (!unit_existed && (done.unit.enabled || done.unit.started)) {
    if (auto r = systemd::systemctl({"disable", "--now", unit}, Group::Own); !r)
      failures.push_back("disable the new " + unit + ": " + r.error().render());
  }
  if (done.config_saved) {
    if (auto r = restore_snapshot(config_path, before.config, "toml.tmp"); !r)
      failures.push_back(restore_failure("restore prior config", config_path, r.error()));
  }
  if (done.unit.unit_written) {
    if (auto r = restore_snapshot(unit_path, before.unit, "tmp"); !r)
      failures.push_back(restore_failure("restore prior unit", unit_path, r.error()));
    if (auto r = systemd::systemctl({"daemon-reload"}, Group::Own); !r)
      failures.push_back("reload systemd user units: " + r.error().render());
  }
  if (unit_existed && done.unit.started) {
    if (done.unit.active_before && failures.empty()) {
      if (auto r = systemd::systemctl({"restart", unit}, Group::Own); !r)
        failures.push_back("restart " + unit + " with its restored unit: " + r.error().render());
    } else if (!done.unit.active_before) {
      if (auto r = systemd::systemctl({"stop", unit}, Group::Own); !r)
        failures.push_back("stop " + unit + ", which was inactive before: " + r.error().render());
    }
  }
  return failures;
}

// A failed installation puts the configuration back when this command replaced it, and keeps
// what was done before the failing step. An interrupted one (SIGINT, SIGTERM) is rolled back
// whole.
Result<void> install_service_or_restore(const std::string& config_path,
                                        const paths::AppPaths& paths, bool start) {
  const std::string unit = systemd::service_path(paths);
  ServiceBefore before;
  before.config = TRY(config_snapshot(config_path));
  before.unit =
      TRY(file_snapshot(unit, FileRules::user(systemd::kUnitFileLimit), "read systemd unit"));
  ServiceInstallProgress done;
  Result<void> installed = install_service(config_path, paths, start, done);
  if (installed) installed = install_guard::check_interrupted();
  if (installed) return {};
  if (install_guard::interrupted()) {
    const std::vector<std::string> failures = roll_back_service(config_path, unit, before, done);
    if (failures.empty()) return installed;
    return kestrune::fail(
        std::move(installed).error().context("setup rollback was incomplete: " + join(failures)));
  }
  if (done.config_saved) {
    Result<void> restored = restore_snapshot(config_path, before.config, "toml.tmp");
    // A FIFO that cannot come back says nothing about the step that failed: its error stays first.
    if (!restored && before.config.reads_a_fifo()) {
      return kestrune::fail(std::move(installed).error().context(
          "setup rollback was incomplete: " +
          restore_failure("restore prior config", config_path, restored.error())));
    }
    TRY(std::move(restored));
  }
  return installed;
}

Result<void> run_systemd(const SetupCommand::Systemd& args, const paths::AppPaths& paths) {
  if (args.status) return systemd::status(paths);
  if (args.uninstall) return systemd::uninstall(paths);
  const std::string& config_path = paths.config_file;
  install_guard::InterruptScope scope = TRY(install_guard::InterruptScope::enter());
  Result<void> installed = install_service_or_restore(config_path, paths, !args.no_start);
  scope.end_if_interrupted(installed ? nullptr : &installed.error());
  return installed;
}

// Without --model, the model the loaded configuration would be set up with.
Result<void> run_all(const SetupCommand::All& args, const paths::AppPaths& paths) {
  std::string id;
  if (args.model) {
    id = *args.model;
  } else {
    const config::Config config = TRY(load_config(paths.config_file));
    id = TRY(catalog::setup_model(config))->id;
  }
  return setup_all(paths.config_file, paths, id, args.source, args.accept_license,
                   args.progress_format);
}

Result<void> run_menu(const SetupCommand::Menu& args, const paths::AppPaths& paths) {
  if (args.status) return menu::status(paths);
  if (args.uninstall) return menu::uninstall(paths);
  const std::string path = TRY(menu::install(paths));
  return write_all(STDOUT_FILENO, "installed: " + path + "\n");
}

// `setup cache`: what the Intel NPU cache of the configuration looks like, preparing it first when
// asked. The report comes out before a cache that is not ready fails the command.
Result<void> run_cache(const SetupCommand::Cache& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(load_config(paths.config_file));
  if (args.prepare) {
    if (!supertonic::uses_static_npu_shapes(config)) {
      return kestrune::fail(
          "NPU cache preparation requires the active runtime/device to be openvino/npu");
    }
    TRY(prepare_npu_for_setup(config, paths, args.json));
  }
  const supertonic::NpuCacheState state = supertonic::npu_cache_state(config, paths);
  if (args.json) {
    TRY(write_all(STDOUT_FILENO, state.to_json() + "\n"));
  } else {
    std::string text = state.detail + "\n";
    if (state.directory) text += "cache: " + state.directory->string() + "\n";
    TRY(write_all(STDOUT_FILENO, text));
  }
  if (state.required && !state.ready) {
    return kestrune::fail("Intel NPU cache is not ready; run `kestrune setup cache --prepare`");
  }
  return {};
}

// ---- the main menu and the guided full setup ------------------------------------------------

struct MenuRow {
  std::string_view label;
  std::string_view detail;
};

// In this order: the chosen index picks the flow in `main_menu`.
constexpr std::array<MenuRow, 5> kMainMenu = {{
    {"Full setup",
     "Choose a runtime, device, and model, then install the desktop launcher. This never installs "
     "or starts a service; an active daemon restarts after Apply."},
    {"Runtime", "Choose and save an inference runtime and device."},
    {"Model", "Browse, download, verify, and activate a catalog model."},
    {"Check", "Check the current model, runtime, audio, launcher, and optional service."},
    {"Audio", "Select or test the output device without loading a model."},
}};

constexpr std::array<MenuRow, 2> kConfirmation = {{
    {"Apply setup",
     "Download and activate the model, then install the desktop launcher. An active daemon "
     "restarts; an inactive service remains inactive."},
    {"Cancel", "Leave the current configuration unchanged."},
}};

std::vector<wizard::MenuItem> menu_items(std::span<const MenuRow> rows) {
  std::vector<wizard::MenuItem> items;
  for (const MenuRow& row : rows) {
    items.push_back(wizard::MenuItem::available_item(row.label, row.detail));
  }
  return items;
}

Result<void> tell(std::string_view line) {
  return write_all(STDOUT_FILENO, std::string(line) + "\n");
}

std::string confirmation_description(const RuntimeSelection& selection, const std::string& model_id,
                                     const voices::Voice& voice, const std::string& output) {
  return "Runtime: " + std::string(backend::name(selection.runtime)) +
         " \u00b7 Device: " + selection.device + " \u00b7 Model: " + model_id +
         " \u00b7 Voice: " + voice.name + " (ID " + std::to_string(voice.id) +
         ") \u00b7 Output: " + output +
         " \u00b7 Service unit: unchanged (`kestrune setup systemd` installs it)";
}

// Explicit runtime and device, a directory for the configured runtime, the guided flow in a
// terminal, and otherwise the runtime report.
Result<void> run_runtime(const SetupCommand::Runtime& args, const paths::AppPaths& paths) {
  const std::string& config_path = paths.config_file;
  std::optional<std::string> dir;
  if (args.dir) {
    if (!text::is_valid_utf8(args.dir->native()))
      return kestrune::fail("path contains invalid UTF-8 characters");
    dir = args.dir->native();
  }
  if (args.runtime && args.device) {
    const backend::Runtime runtime = TRY(parse_runtime(*args.runtime));
    // Only checked: the selection carries the device as the user wrote it.
    if (auto device = backend::canonical_device(runtime, *args.device); !device)
      return kestrune::fail(Error(device.error()));
    return apply_runtime_selection(config_path, paths, {runtime, *args.device, args.device_id, dir},
                                   args.apply);
  }
  if (dir) {
    const config::Config config = TRY(load_config(config_path));
    return apply_runtime_selection(
        config_path, paths, {config.backend.runtime, config.backend.device, std::nullopt, dir},
        args.apply);
  }
  if (!args.json && is_interactive_terminal()) {
    wizard::TerminalSetupSelector selector;
    return guided_runtime(selector, config_path, paths);
  }
  return print_runtime(config_path, args.json);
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

Result<void> full_setup_sequence(wizard::SetupSelector& selector, const std::string& config_file,
                                 const paths::AppPaths& paths, const GuidedSetupHooks& hooks) {
  const std::optional<RuntimeSelection> selection =
      TRY(choose_runtime(selector, config_file, hooks.runtime));
  if (!selection) return tell(kSetupCancelled);
  config::Config candidate = TRY(runtime_configuration_candidate(
      config_file, selection->runtime, selection->device, selection->device_index,
      selection->directory, hooks.runtime.inputs));
  // The runtime is checked as the runtime menus saw the machine.
  TRY(validate_runtime_configuration(candidate, config_file,
                                     {hooks.runtime.inputs, hooks.runtime.probe}));

  const config::Config current = TRY(load_config(config_file));
  const menus::InstalledCheck installed_check =
      hooks.installed ? hooks.installed : menus::installed_on_disk(paths);
  const std::optional<std::string> model_id = TRY(menus::choose_model(
      selector, current, selection->runtime, selection->device, installed_check));
  if (!model_id) return tell(kSetupCancelled);
  const catalog::ModelSpec* row = TRY(model::catalog_row(*model_id));
  const bool installed = installed_check(*row);

  const std::optional<voices::Voice> voice =
      TRY(menus::choose_voice_for_config(candidate, paths, *row, installed, hooks.voice_menu));
  if (!voice) return tell(kSetupCancelled);
  if (!TRY(menus::confirm_model_license(selector, *row, installed))) {
    return tell("Setup cancelled; the model license was not accepted.");
  }
  const std::optional<std::string> output =
      TRY(audio::choose_with(selector, candidate.audio.device, hooks.audio));
  if (!output) return tell(kSetupCancelled);
  candidate.audio.device = *output;

  const std::optional<size_t> confirmed = TRY(selector.select(
      "Apply Kestrune setup", confirmation_description(*selection, *model_id, *voice, *output),
      menu_items(kConfirmation), 0));
  if (confirmed != 0) return tell("Setup cancelled; no changes were made.");
  std::optional<std::string> accepted;
  if (row->requires_acceptance) accepted = row->license;
  return setup_all_with_config_and_preparer(std::move(candidate), config_file, paths, *model_id,
                                            voice->id, accepted, hooks.full);
}

Result<void> main_menu(wizard::SetupSelector& selector, const paths::AppPaths& paths,
                       const GuidedSetupHooks& hooks) {
  const std::string& config_file = paths.config_file;
  const std::optional<size_t> choice =
      TRY(selector.select("Kestrune setup", "Choose the part of Kestrune you want to configure.",
                          menu_items(kMainMenu), 0));
  if (!choice) return tell(kSetupCancelled);
  switch (*choice) {
    case 0:
      return full_setup_sequence(selector, config_file, paths, hooks);
    case 1:
      return guided_runtime(selector, config_file, paths, hooks.runtime);
    case 2:
      TRY(guided_model(selector, config_file, paths, hooks.model));
      return {};
    case 3:
      return print_checks(config_file, paths, false);
    case 4:
      return audio::setup_audio(config_file, {}, selector, hooks.audio);
    default:
      return kestrune::fail("interactive setup returned an invalid choice");
  }
}

Result<void> run_setup(const std::optional<SetupCommand>& command, const paths::AppPaths& paths,
                       const GuidedSetupHooks& hooks) {
  const std::string& config_path = paths.config_file;
  TRY(note_invalid_configuration(config_path));
  if (!command) {
    if (is_interactive_terminal()) {
      wizard::TerminalSetupSelector selector;
      return main_menu(selector, paths, hooks);
    }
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
        } else if constexpr (std::is_same_v<T, SetupCommand::All>) {
          return run_all(sub, paths);
        } else if constexpr (std::is_same_v<T, SetupCommand::Audio>) {
          return audio::setup_audio(paths.config_file, {sub.device, sub.apply, sub.test});
        } else if constexpr (std::is_same_v<T, SetupCommand::Cache>) {
          return run_cache(sub, paths);
        } else {
          static_assert(std::is_same_v<T, SetupCommand::Runtime>, "every subcommand has a route");
          return run_runtime(sub, paths);
        }
      },
      command->value);
}

}  // namespace kestrune::setup
