/*
 * Holds the steps that finish a setup flow that changes the configuration: pointing the
 * configuration at a model, pinning the audio.cpp library, proving the choice with a real
 * synthesis, checking and compiling the Intel NPU cache, and saving the file.
 * `save_and_reload_active` wraps the save in an interrupt scope and keeps an active systemd
 * service in step with the file, putting the previous file back when the restart fails or an
 * interruption is seen. `install_service` runs its steps in a fixed order: configuration, NPU
 * cache, save, unit. It checks for an interruption between each pair of steps.
 */
#include "setup/apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backends/audio_cpp/location.hpp"
#include "backends/factory.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "request_service/request_handling.hpp"
#include "runtime_inventory/npu_preparation.hpp"
#include "setup/config_ops.hpp"
#include "setup/install/install_guard.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/setup_config.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;

// Returned by `prepare_npu_for_setup` when the configuration asks for NPU shapes but
// `npu_model_ready` reports NotReady.
constexpr std::string_view kNpuModelRequired =
    "an installed, verified NPU-capable model is required before Intel NPU cache preparation";

// Whether the service that runs (or would run) the daemon reads this file.
bool service_uses(const std::string& config_path, const paths::AppPaths& fresh) {
  const std::string unit = systemd::service_path(fresh);
  struct stat st;
  // With a unit file on disk the unit decides; without one, only the default config path counts as
  // the service's file.
  if (::stat(unit.c_str(), &st) == 0) return systemd::unit_uses_config(unit, config_path);
  return text::same_path(config_path, fresh.config_file);
}

// The rendered error text, used in the rollback failure messages.
std::string chain(const Error& e) { return e.render(); }

// Sorted keys keep each progress event line in a stable key order.
Result<std::string> compact_sorted(const json::Value& value) {
  return json::write_compact(value, json::Order::SortedKeys);
}

// The keys are listed already sorted; an absent directory becomes an empty optional rather than a
// string.
Result<json::Value> cache_value(const supertonic::NpuCacheState& state) {
  json::Value::Array blobs;
  for (const fs::path& blob : state.blobs) blobs.emplace_back(blob.string());
  std::optional<std::string> directory;
  if (state.directory) directory = state.directory->string();
  return json::Value::object({{"blobs", json::Value::array(std::move(blobs))},
                              {"detail", state.detail},
                              {"directory", directory},
                              {"fingerprint", state.fingerprint},
                              {"ready", state.ready},
                              {"required", state.required}});
}

// Returns true only when an active service was restarted with the new file, and false when nothing
// was restarted and no interruption came. Any failed restart or interruption ends in the rollback
// below.
Result<bool> save_and_reload(config::Config& config, const std::string& config_path,
                             const ReloadHooks& hooks) {
  const paths::AppPaths fresh = hooks.discover();
  const bool uses = service_uses(config_path, fresh);
  // A service that uses this file needs the snapshot for a failed restart. Otherwise it is only
  // for an interruption after the save: one that cannot be taken leaves the save to report the
  // trouble, and nothing is put back.
  std::optional<FileSnapshot> snapshot;
  if (uses) {
    snapshot = TRY(config_snapshot(config_path));
  } else if (Result<FileSnapshot> taken = config_snapshot(config_path)) {
    snapshot = std::move(*taken);
  }
  // A service that does not use this file is never restarted, even when it is running.
  const bool was_active = uses && systemd::is_active();
  // An interruption seen before the save leaves the file untouched.
  TRY(install_guard::check_interrupted());
  TRY(config.save(config_path));
  // Starts as a success holding false, so a service that was not active skips the restart and goes
  // straight to the interruption check.
  Result<bool> restarted = false;
  if (was_active) restarted = systemd::reload_if_was_active(true);
  bool interrupted = false;
  if (restarted) {
    if (Result<void> go_on = install_guard::check_interrupted(); !go_on) {
      interrupted = true;
      // An interruption after a successful restart is turned into a failure, so the rollback below
      // runs.
      restarted = fail(std::move(go_on.error()));
    } else if (!was_active) {
      return false;
    } else {
      // The restart happened; a closed standard error does not undo it.
      (void)write_all(STDERR_FILENO,
                      "kestrune: active daemon restarted with updated configuration\n");
      return true;
    }
  }
  // A failed restart, or an interruption after the save: the previous file comes back, and a
  // service that was restarted (or tried to be) is restarted with it, in a process group of its
  // own, so that a second Ctrl-C at the terminal waits for the rollback instead of cutting it
  // short.
  std::vector<std::string> failures;
  if (!snapshot) {
    // Nothing to put back: what stood there could not be looked at before the save.
  } else if (auto restored = restore_snapshot(config_path, *snapshot, "toml.tmp"); !restored) {
    failures.push_back("restore previous config: " + chain(restored.error()));
  } else if (was_active) {
    if (auto again = systemd::restart(systemd::Group::Own); !again)
      failures.push_back("restart daemon with previous config: " + chain(again.error()));
  }
  // Interrupted, or no restart attempted, with a clean rollback: the interruption error is
  // returned as it is. Only a failed restart, or an incomplete rollback, gets the summary context
  // below.
  if (failures.empty() && (interrupted || !was_active)) return restarted;
  std::string outcome = was_active ? "reload active daemon after config update; " : "";
  if (failures.empty()) {
    outcome += "previous configuration and daemon were restored";
  } else {
    outcome += "rollback incomplete: ";
    // Failures are joined with "; ", e.g. "rollback incomplete: restore previous config: <error>".
    for (size_t i = 0; i < failures.size(); ++i) outcome += (i ? "; " : "") + failures[i];
  }
  return fail(std::move(restarted).error().context(std::move(outcome)));
}

}  // namespace

Result<bool> save_and_reload_active(config::Config config, const std::string& config_path,
                                    const ReloadHooks& hooks) {
  // The scope covers the whole save and rollback. On failure its error is handed to
  // `end_if_interrupted`; on success a null pointer is passed.
  install_guard::InterruptScope scope = TRY(install_guard::InterruptScope::enter());
  Result<bool> outcome = save_and_reload(config, config_path, hooks);
  scope.end_if_interrupted(outcome ? nullptr : &outcome.error());
  return outcome;
}

Result<engine::Engine> load_engine(const config::Config& config, const paths::AppPaths& paths) {
  return engine::Engine::load(config, paths, backends::build_backend);
}

Result<void> prove_setup_synthesis(const config::Config& config, const paths::AppPaths& paths,
                                   const EngineLoader& load) {
  // The process id in the name keeps concurrent setup runs from writing the same probe file.
  const std::string output =
      paths::join(paths.cache_dir, "setup-probe-" + std::to_string(::getpid()) + ".wav");
  // The lambda lets each TRY return early and still reach the unlink below. The engine is
  // destroyed when the lambda returns, which is before the file is removed.
  auto proof = [&]() -> Result<void> {
    std::optional<engine::Engine> engine;
    engine.emplace(TRY(load(config, paths), "initialize selected setup provider"));
    const std::int32_t voice = TRY(request_service::resolve_selection(config, config.model.voice));
    const engine::Synthesis result =
        TRY(engine->synthesize("Kestrune setup test.", voice, output, 1.0f),
            "run file-only setup synthesis");
    // Audio with zero samples or a zero sample rate counts as a failed proof, even when synthesis
    // itself reported success.
    if (result.samples == 0 || result.sample_rate == 0)
      return fail("file-only setup synthesis returned invalid audio");
    return {};
  };
  Result<void> outcome = proof();
  ::unlink(output.c_str());
  return outcome;
}

Result<void> pin_audio_cpp_library(config::Config& config, const std::string& config_path) {
  // Other backend kinds keep their configured library untouched.
  if (config.backend.kind != "audiocpp") return {};
  const std::optional<std::string> found =
      TRY(audio_cpp::discover_provider_library(config, config_path));
  if (!found)
    return fail("packaged audio.cpp provider was not found; configure backend.library first");
  // A discovered library replaces whatever backend.library held before.
  config.backend.library = *found;
  return {};
}

Result<void> BuiltinModels::prove(config::Config& config, const paths::AppPaths& paths) {
  // Pinning comes first so that the proof loads the same library that will be saved. The change
  // stays in the caller's configuration.
  TRY(pin_audio_cpp_library(config, paths.config_file));
  return prove_setup_synthesis(config, paths);
}

void activate_model_for_setup(const catalog::ModelSpec& model, config::Config& config) {
  model.activate(config);
  if (model.backend != "audiocpp") return;
  // Default and Openvino runtimes both fall back to Default on the CPU. The GPU runtimes keep
  // their runtime and only get the "gpu" device.
  switch (config.backend.runtime) {
    case backend::Runtime::Default:
    case backend::Runtime::Openvino:
      config.backend.runtime = backend::Runtime::Default;
      config.backend.device = "cpu";
      break;
    case backend::Runtime::Cuda:
    case backend::Runtime::Vulkan:
    case backend::Runtime::Hip:
      config.backend.device = "gpu";
      break;
  }
}

bool active_model_is_installed(const config::Config& config, const paths::AppPaths& paths) {
  if (const catalog::ModelSpec* model = catalog::model(config.model.name)) {
    // A catalog model counts only if the configured backend kind matches its row and it verifies
    // under the app paths.
    return model->backend == config.backend.kind && model::verify(paths, *model).has_value();
  }
  if (config.backend.kind == "audiocpp" && !config.model.file.empty()) {
    std::error_code ec;
    // A custom audio.cpp model needs its file to be a regular file in the model directory; a
    // file-system error counts as not installed.
    return fs::is_regular_file(fs::path(config.model_directory(paths)) / config.model.file, ec);
  }
  return false;
}

Result<NpuReadiness> npu_model_ready(const config::Config& config, const paths::AppPaths& paths) {
  // NotReady covers two cases: a configuration without NPU shapes, and a catalog model that fails
  // verification in the model directory.
  if (!supertonic::uses_static_npu_shapes(config)) return NpuReadiness::NotReady;
  const std::string dir = config.model_directory(paths);
  if (const catalog::ModelSpec* model = catalog::model(config.model.name)) {
    if (!model::verify_at(dir, *model)) return NpuReadiness::NotReady;
    // A model that verifies but is not marked npu_capable is an error, so that setup cannot go on
    // to compile for it.
    if (!model->npu_capable) {
      return fail("installed model " + model->id +
                  " is not validated for Intel NPU; select an NPU-capable model during model or "
                  "full setup");
    }
    return NpuReadiness::Ready;
  }
  std::error_code ec;
  // Any custom model with files present is refused. If the directory is missing, or `exists`
  // fails, the result is NotReady, which callers turn into kNpuModelRequired.
  if (fs::exists(dir, ec)) {
    return fail("custom model " + config.model.name +
                " cannot be assumed Intel NPU compatible; select an NPU-capable catalog model");
  }
  return NpuReadiness::NotReady;
}

Result<std::optional<supertonic::NpuCacheState>> prepare_npu_cache(const config::Config& config,
                                                                   const paths::AppPaths& paths) {
  // The preparation resolves the backend section in place; the caller's configuration stays as
  // the user wrote it.
  config::Config resolved = config;
  return runtime_inventory::prepare_npu_cache_with(
      resolved, paths, [](const runtime_inventory::NpuPreparationRequest& request) {
        // A setup transaction that is interrupted stops waiting for the compile at once.
        runtime_inventory::NpuChildHooks hooks;
        // The stop hook is polled by the child runner, so an interrupted setup kills the compile
        // instead of waiting out its limit.
        hooks.stop = install_guard::interrupted;
        return runtime_inventory::run_npu_preparation_child(request, hooks);
      });
}

Result<void> prepare_npu_cache_with_progress(const config::Config& config,
                                             const paths::AppPaths& paths, bool json,
                                             const NpuCachePreparer& prepare) {
  if (!supertonic::uses_static_npu_shapes(config)) return {};
  // The start event is written as one sorted line, e.g.
  // {"event":"npu-cache-compile-start","latent_buckets":[32,64,128,256],"model":"<name>","text_bucket":320}.
  if (json) {
    const json::Value start =
        json::Value::object({{"event", "npu-cache-compile-start"},
                             {"latent_buckets", json::Value::array({32, 64, 128, 256})},
                             {"model", config.model.name},
                             {"text_bucket", 320}});
    const std::string line = TRY(compact_sorted(start));
    TRY(write_all(STDOUT_FILENO, line + "\n"));
  } else {
    TRY(write_all(STDOUT_FILENO,
                  "Compiling the fixed Supertonic shape set for Intel NPU. This can take several "
                  "minutes; setup will wait.\n"));
  }
  const std::optional<supertonic::NpuCacheState> state = TRY(prepare(config, paths));
  // The shape check above already established that a cache is wanted, so an empty result is
  // treated as an error.
  if (!state) return fail("Intel NPU cache preparation was unexpectedly skipped");
  if (json) {
    json::Value cache = TRY(cache_value(*state));
    const json::Value done = json::Value::object({{"cache", std::move(cache)},
                                                  {"event", "npu-cache-compile-complete"},
                                                  {"model", config.model.name}});
    const std::string line = TRY(compact_sorted(done));
    return write_all(STDOUT_FILENO, line + "\n");
  }
  // Without a directory in the state, the text form prints "(unknown)".
  const std::string directory = state->directory ? state->directory->string() : "(unknown)";
  return write_all(STDOUT_FILENO,
                   "Intel NPU cache ready: " + directory + " (" + state->detail + ")\n");
}

Result<void> prepare_npu_for_setup(const config::Config& config, const paths::AppPaths& paths,
                                   bool json, const NpuCachePreparer& prepare) {
  if (!supertonic::uses_static_npu_shapes(config)) return {};
  // The model must be installed and NPU-capable before the compile starts; NotReady becomes the
  // kNpuModelRequired error.
  if (TRY(npu_model_ready(config, paths)) == NpuReadiness::NotReady)
    return fail(std::string(kNpuModelRequired));
  return prepare_npu_cache_with_progress(config, paths, json, prepare);
}

Result<void> install_service(const std::string& config_path, const paths::AppPaths& paths,
                             bool start, ServiceInstallProgress& progress,
                             const NpuCachePreparer& prepare) {
  using install_guard::check_interrupted;
  TRY(check_interrupted());
  // ensure_config may already set config_saved when it creates a missing file.
  config::Config config = TRY(ensure_config(config_path, &progress.config_saved));
  TRY(check_interrupted());
  // The NPU cache is compiled before the save, so a failed or interrupted compile leaves the file
  // as ensure_config left it.
  TRY(prepare_npu_for_setup(config, paths, false, prepare));
  TRY(check_interrupted());
  TRY(config.save(config_path));
  progress.config_saved = true;
  TRY(check_interrupted());
  // progress.unit records how far the unit install got, for the caller's rollback even when this
  // step fails.
  const std::string unit = TRY(systemd::install(paths, config_path, start, &progress.unit));
  TRY(check_interrupted());
  TRY(write_all(STDOUT_FILENO, "installed: " + unit + "\n"));
  return check_interrupted();
}

}  // namespace kestrune::setup
