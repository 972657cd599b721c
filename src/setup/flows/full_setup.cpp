/*
 * Runs the full setup as one transaction. `setup_all` (command line, optional source, chosen
 * progress format) and `setup_all_with_config_and_preparer` (a given configuration and a
 * menu-chosen voice) check their inputs first and return before anything is touched. Both then
 * hand a `Request` to `run_transaction`. `transact` snapshots the config file and the launcher and
 * notes whether the service was active. `apply_steps` installs the model, edits and saves the
 * configuration, installs the launcher, runs the checks, restarts the service and prints the
 * summary, checking for interrupts between steps. On any failure `transact` uses the shared
 * `RollbackRecord` to restore only what was written.
 */
#include "setup/flows/full_setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "setup/checks.hpp"
#include "setup/install/install_guard.hpp"
#include "setup/install/model_install.hpp"
#include "setup/setup_config.hpp"
#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;

// Shared by the path check before the transaction and by the JSON summary, so both failures read
// alike.
constexpr std::string_view kInvalidUtf8 = "path contains invalid UTF-8 characters";

// The summary names these paths as JSON text and as lines; a lossy form would name another file,
// so such a path stops the setup before it touches anything.
Result<void> refuse_non_utf8_paths(const std::string& config_file, const paths::AppPaths& paths,
                                   const catalog::ModelSpec& row,
                                   const std::optional<fs::path>& source) {
  // Covers the config file, model directory, launcher and service unit, plus the source path when
  // one was given.
  std::vector<std::string> named = {config_file, model::model_directory(paths, row).string(),
                                    menu::launcher_path(paths), systemd::service_path(paths)};
  if (source) named.push_back(source->string());
  for (const std::string& path : named) {
    if (!text::is_valid_utf8(path)) return kestrune::fail(std::string(kInvalidUtf8));
  }
  return {};
}

// The members of the hooks with the real operations in the empty places.
FullSetupHooks resolved(const FullSetupHooks& hooks) {
  FullSetupHooks out = hooks;
  if (!out.service_active) out.service_active = [] { return systemd::is_active(); };
  if (!out.reload_if_was_active) {
    out.reload_if_was_active = [](bool was_active, systemd::Group group) {
      return systemd::reload_if_was_active(was_active, group);
    };
  }
  if (!out.install_launcher) {
    out.install_launcher = [](const paths::AppPaths& p) { return menu::install(p); };
  }
  if (!out.checks) {
    out.checks = [](const std::string& config_path, const paths::AppPaths& p,
                    bool json) -> Result<void> {
      if (json) return print_checks_event(config_path, p);
      return print_checks(config_path, p, false);
    };
  }
  if (!out.prepare_npu) out.prepare_npu = prepare_npu_cache;
  if (!out.load_engine) out.load_engine = load_engine;
  return out;
}

// What a transaction is given besides the configuration.
struct Request {
  // These members are references to the caller's arguments, so a Request must not outlive the call
  // that builds it.
  const std::string& config_file;
  const paths::AppPaths& paths;
  const catalog::ModelSpec& row;
  const std::optional<fs::path>& source;
  const std::optional<std::string>& accept_license;
  model::ProgressFormat progress;
  std::optional<std::int32_t> voice_id;  // the menu's choice
};

// The steps after the snapshots. `reached_service` tells the rollback whether the failure came
// from the service restart or the summary, the only steps after which a restored file needs the
// service restarted again.
Result<void> apply_steps(config::Config& config, const Request& request,
                         const FullSetupHooks& hooks, RollbackRecord& record,
                         bool& reached_service) {
  using install_guard::check_interrupted;
  // Json progress also switches the NPU preparation, the checks and the summary to event output.
  const bool json = request.progress == model::ProgressFormat::Json;
  TRY(check_interrupted());
  // The model goes in first; its directory is kept for the closing summary.
  const fs::path model_dir = TRY(model::install(request.paths, request.row, request.source,
                                                request.progress, request.accept_license));
  TRY(check_interrupted());
  // Applied again on the configuration being transacted; the menu entry point reaches here without
  // an earlier call.
  activate_model_for_setup(request.row, config);
  // Only the menu path sets a voice; `setup_all` passes none, so the voice left by activation
  // stands.
  if (request.voice_id) config.model.voice = voices::VoiceSelection::id(*request.voice_id);
  TRY(prepare_npu_for_setup(config, request.paths, json, hooks.prepare_npu));
  TRY(check_interrupted());
  TRY(pin_audio_cpp_library(config, request.paths.config_file));
  TRY(prove_setup_synthesis(config, request.paths, hooks.load_engine));
  TRY(check_interrupted());
  TRY(config.save(request.config_file));
  // Set only once the save has returned, telling the rollback that the config file now differs
  // from its snapshot.
  record.config_saved = true;
  TRY(check_interrupted());
  const std::string expected = menu::launcher_path(request.paths);
  const std::string launcher = TRY(hooks.install_launcher(request.paths));
  // Set before the path comparison, so a launcher reported at an unexpected path still makes the
  // rollback restore the expected path's snapshot.
  record.launcher_written = true;
  if (launcher != expected) {
    return kestrune::fail("setup launcher installer returned " + launcher + "; expected " +
                          expected);
  }
  TRY(check_interrupted());
  TRY(hooks.checks(request.config_file, request.paths, json));
  TRY(check_interrupted());
  // Set before the restart, so a failed restart and a failed summary both count as having reached
  // the service.
  reached_service = true;
  // Runs in the caller's process group here; the rollback's restart uses a group of its own.
  const bool restarted =
      TRY(hooks.reload_if_was_active(record.service_active_before, systemd::Group::Caller));
  TRY(check_interrupted());
  TRY(print_setup_complete(model_dir, request.config_file, request.paths, expected,
                           record.service_active_before, restarted, json));
  // A signal that lands during the summary still fails the transaction and triggers the rollback.
  return check_interrupted();
}

// Declared ahead because `run_transaction` calls it before its definition.
Result<void> transact(config::Config config, const Request& request, const FullSetupHooks& hooks);

// The transaction under an interrupt scope: SIGINT or SIGTERM from the snapshots on rolls back as
// a failed step does, and the process then ends by the signal.
Result<void> run_transaction(config::Config config, const Request& request,
                             const FullSetupHooks& given) {
  // Entered before the snapshots; if entering fails, the setup returns without touching anything.
  install_guard::InterruptScope scope = TRY(install_guard::InterruptScope::enter());
  Result<void> outcome = transact(std::move(config), request, resolved(given));
  // The rollback inside `transact` has already run by now; the scope gets the error, or nullptr on
  // success.
  scope.end_if_interrupted(outcome ? nullptr : &outcome.error());
  return outcome;
}

// Runs the steps and undoes their changes when one fails. The rollback's restart runs in a process
// group of its own, so that a second Ctrl-C at the terminal waits for it instead of cutting it
// short.
Result<void> transact(config::Config config, const Request& request, const FullSetupHooks& hooks) {
  const std::string launcher = menu::launcher_path(request.paths);
  RollbackRecord record;
  // Both snapshots are taken before any step, so a failing snapshot leaves nothing to undo.
  record.config = TRY(config_snapshot(request.config_file));
  record.launcher = TRY(
      file_snapshot(launcher, FileRules::user(menu::kLauncherFileLimit), "read desktop launcher"));
  // Read once here and used by both the forward restart and the rollback's restart.
  record.service_active_before = hooks.service_active();

  bool reached_service = false;
  Result<void> outcome = apply_steps(config, request, hooks, record, reached_service);
  if (outcome) return {};

  // A failed config restore leaves the new file in place, so the service is then not restarted
  // onto it.
  bool config_restored = true;
  if (record.config_saved) {
    if (auto restored = restore_snapshot(request.config_file, record.config, "toml.tmp");
        !restored) {
      config_restored = false;
      record.failures.push_back(
          restore_failure("restore prior config", request.config_file, restored.error()));
    }
  }
  // Restored independently of the config, so one failed restore does not stop the other.
  if (record.launcher_written) {
    if (auto restored = restore_snapshot(launcher, record.launcher, "tmp"); !restored) {
      record.failures.push_back(
          restore_failure("restore prior launcher", launcher, restored.error()));
    }
  }
  // All three must hold. For example, a failure in the checks leaves `reached_service` false, and
  // the service, never restarted with the new file, is left alone.
  if (reached_service && record.service_active_before && config_restored) {
    if (auto again = hooks.reload_if_was_active(true, systemd::Group::Own); !again) {
      record.failures.push_back(
          "restart the previously active daemon after restoring its config: " +
          again.error().render());
    }
  }
  // The step's error stays first; rollback failures join as context, e.g. "a; b" for two of them.
  Error first = std::move(outcome).error();
  if (record.failures.empty()) return kestrune::fail(std::move(first));
  std::string joined;
  for (size_t i = 0; i < record.failures.size(); ++i) {
    if (i != 0) joined += "; ";
    joined += record.failures[i];
  }
  return kestrune::fail(std::move(first).context("setup rollback was incomplete: " + joined));
}

}  // namespace

// Loading, catalog lookup, path check, activation and runtime validation all happen before the
// transaction, so their failures need no rollback.
Result<void> setup_all(const std::string& config_file, const paths::AppPaths& paths,
                       const std::string& model_id, const std::optional<fs::path>& source,
                       const std::optional<std::string>& accept_license,
                       model::ProgressFormat progress, const FullSetupHooks& hooks) {
  config::Config config = TRY(load_config(config_file));
  const catalog::ModelSpec* row = TRY(model::catalog_row(model_id));
  TRY(refuse_non_utf8_paths(config_file, paths, *row, source));
  activate_model_for_setup(*row, config);
  TRY(validate_runtime_configuration(config, config_file, hooks.runtime_check));
  const Request request{config_file, paths, *row, source, accept_license, progress, std::nullopt};
  return run_transaction(std::move(config), request, hooks);
}

// The voice must be one the catalog row offers; the linear scan fails before any snapshot. The
// source is always absent and progress is Human.
Result<void> setup_all_with_config_and_preparer(config::Config config,
                                                const std::string& config_file,
                                                const paths::AppPaths& paths,
                                                const std::string& model_id, std::int32_t voice_id,
                                                const std::optional<std::string>& accept_license,
                                                const FullSetupHooks& hooks) {
  const catalog::ModelSpec* row = TRY(model::catalog_row(model_id));
  bool offered = false;
  for (const catalog::VoiceSpec& voice : row->voices) offered = offered || voice.id == voice_id;
  if (!offered) {
    return kestrune::fail("voice " + std::to_string(voice_id) + " is unavailable for model " +
                          row->id);
  }
  // Static so the reference held by the Request stays valid.
  static const std::optional<fs::path> no_source;
  TRY(refuse_non_utf8_paths(config_file, paths, *row, no_source));
  const Request request{
      config_file, paths, *row, no_source, accept_license, model::ProgressFormat::Human, voice_id};
  return run_transaction(std::move(config), request, hooks);
}

// `installed` is true only when the unit path exists as a regular file.
Result<void> print_setup_complete(const fs::path& model_directory, const std::string& config_file,
                                  const paths::AppPaths& paths, const std::string& launcher,
                                  bool active_before, bool restarted, bool json) {
  const std::string unit = systemd::service_path(paths);
  struct stat st;
  const bool installed = ::stat(unit.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The paths are checked again because they go into JSON text. The event is one compact line with
  // sorted keys, and `unit_modified` is always false since setup never writes the unit.
  if (json) {
    for (const std::string& path : {model_directory.string(), config_file, launcher, unit}) {
      if (!text::is_valid_utf8(path)) return kestrune::fail(std::string(kInvalidUtf8));
    }
    json::Value service = json::Value::object({{"active_before", active_before},
                                               {"install_command", "kestrune setup systemd"},
                                               {"installed", installed},
                                               {"optional", true},
                                               {"path", unit},
                                               {"restarted", restarted},
                                               {"unit_modified", false}});
    const json::Value event = json::Value::object({{"config", config_file},
                                                   {"event", "setup-complete"},
                                                   {"launcher", launcher},
                                                   {"model", model_directory.string()},
                                                   {"service", std::move(service)}});
    const std::string line = TRY(json::write_compact(event, json::Order::SortedKeys));
    return write_all(STDOUT_FILENO, line + "\n");
  }
  // A restart takes precedence; otherwise the line reports whether the optional unit is present
  // and how to install it.
  std::string state;
  if (restarted) {
    state = "active daemon restarted; unit unchanged";
  } else if (installed) {
    state = "unchanged (installed at " + unit + ")";
  } else {
    state = "unchanged (optional; run `kestrune setup systemd` to install)";
  }
  return write_all(STDOUT_FILENO, "model: " + model_directory.string() +
                                      "\nconfig: " + config_file + "\nlauncher: " + launcher +
                                      "\nservice: " + state + "\n");
}

}  // namespace kestrune::setup
