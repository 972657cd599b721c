/*
 * Builds the setup checks as a list of Check records and prints them. checks_with loads the
 * configuration once and appends records in a fixed order: config, backend, model, voice, runtime,
 * an OpenVINO device record, an NPU cache record when one is required, engine, audio, launcher and
 * systemd. A configuration that fails to load ends the list after its one record. checks wraps it
 * with the real isolated probe and engine loader, then appends the audio output device record. The
 * print functions render the list as text, pretty JSON or one compact event line, and fail only
 * after writing it when any record failed.
 */
#include "setup/checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "audio_devices/audio_devices.hpp"
#include "backends/supertonic/npu/cache.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "catalog/voices.hpp"
#include "config/config.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/setup_config.hpp"
#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;

// Puts sep only between elements, so an empty vector gives an empty string; for example {"a", "b"}
// with "; " gives "a; b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

// stat follows symbolic links, so a link to a regular file passes; a missing path, a stat error or
// any other file type gives false.
bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses the runtime's canonical spelling of the device when canonical_device accepts it, and
// otherwise the device exactly as configured, so this display step never fails.
std::string shown_device(const backend::BackendConfig& b) {
  auto canonical = backend::canonical_device(b.runtime, b.device);
  return canonical ? *canonical : b.device;
}

// Passes only when the engine came up on the configured runtime without fallback. A load error, a
// fallback or a different effective runtime fails with the same remediation. The success detail
// needs the canonical device, so a device that canonical_device rejects still fails after a good
// load.
Check engine_check(const config::Config& config, const paths::AppPaths& paths,
                   const EngineLoader& load) {
  const std::string fix = "rerun runtime or model setup to repeat the model-backed provider proof";
  auto engine = load(config, paths);
  if (!engine) return fail("engine", engine.error().render(), fix);
  const backend::Runtime configured = config.backend.runtime;
  if (engine->fallback_used || engine->effective_runtime != configured) {
    std::string detail = "configured " + std::string(backend::name(configured)) +
                         " runtime initialized as " +
                         std::string(backend::name(engine->effective_runtime));
    if (engine->fallback_used) detail += " through fallback";
    return fail("engine", detail, fix);
  }
  auto device = backend::canonical_device(configured, config.backend.device);
  if (!device) return fail("engine", Error(device.error()).render(), fix);
  return ok("engine", std::string(engine->kind) + " initialized " + engine->model + " on " +
                          *device + " at " + std::to_string(engine->sample_rate) + " Hz");
}

// Reloads the configuration itself and gives no record when it does not load, because checks_with
// has already reported that failure as the config record.
std::optional<Check> audio_device_check(const std::string& config_path) {
  auto config = config::Config::load(config_path);
  if (!config) return std::nullopt;
  const std::string& device = config->audio.device;
  // Discovery runs before the default case is tested, so it happens on every call that gets this
  // far.
  const json::Value inventory =
      audio_devices::inventory_from("output", device, audio_devices::discover("output"));
  // An empty device or "default" in any ASCII case passes without looking at the discovered
  // devices.
  if (device.empty() || text::equals_ignore_ascii_case(device, "default"))
    return ok("audio_device", "System default (resolved when audio opens)");
  // Entries that are not objects, or that lack a string selector or a true boolean "available",
  // are skipped. Only a byte-for-byte selector match passes the check.
  if (const json::Value* devices = inventory.find("devices"); devices && devices->is_array()) {
    for (const json::Value& entry : devices->items()) {
      if (!entry.is_object()) continue;
      const json::Value* selector = entry.find("selector");
      const json::Value* available = entry.find("available");
      if (selector && selector->is_string() && selector->as_string() == device && available &&
          available->is_bool() && available->as_bool())
        return ok("audio_device", device);
    }
  }
  return fail("audio_device", device + " is unavailable",
              "connect the device or run `kestrune setup audio`");
}

}  // namespace

// Passing records carry no remediation; only fail sets one.
Check ok(std::string name, std::string detail) {
  return Check{std::move(name), true, std::move(detail), std::nullopt};
}

Check fail(std::string name, std::string detail, std::string remediation) {
  return Check{std::move(name), false, std::move(detail), std::move(remediation)};
}

json::Value to_json(const Check& check) {
  return json::Value::object({{"name", check.name},
                              {"ok", check.ok},
                              {"detail", check.detail},
                              {"remediation", check.remediation}});
}

// Collects every record instead of stopping at the first failure. The one exception is a
// configuration that does not load, which returns a one-element list. The model, voice, probe
// readiness and NPU cache results gate the engine record, so the engine load runs only when those
// passed.
std::vector<Check> checks_with(const std::string& config_path, const paths::AppPaths& paths,
                               const runtime_inventory::ProbeOperation& probe,
                               const EngineLoader& load) {
  std::vector<Check> list;
  auto loaded = config::Config::load(config_path);
  if (!loaded) {
    list.push_back(fail("config", loaded.error().render(),
                        "run `kestrune setup all --accept-license OpenRAIL-M`"));
    return list;
  }
  const config::Config& config = *loaded;
  list.push_back(ok("config", text::lossy_utf8(config_path)));

  const std::string& kind = config.backend.kind;
  bool known = false;
  // The configured kind must equal a catalog backend's kind exactly. An unknown kind is reported,
  // but the later checks still run.
  for (const catalog::BackendSpec& b : catalog::backends()) known = known || b.kind == kind;
  list.push_back(known ? ok("backend", kind + " runtime adapter is available")
                       : fail("backend", kind + " is not registered",
                              "choose a backend shown by `kestrune setup runtime`"));

  bool model_ok = false;
  // A catalog model is verified on disk and reported at data_dir/models/<id>. A name absent from
  // the catalog is treated as a custom model whose directory only has to exist.
  if (const catalog::ModelSpec* model = catalog::model(config.model.name)) {
    auto verified = model::verify(paths, *model);
    model_ok = verified.has_value();
    const std::string dir = paths::join(paths::join(paths.data_dir, "models"), model->id);
    list.push_back(model_ok ? ok("model", text::lossy_utf8(dir))
                            : fail("model", verified.error().render(),
                                   "run `kestrune setup model --download " + model->id + "`"));
  } else {
    const std::string dir = config.model_directory(paths);
    std::error_code ec;
    // The error_code overload does not throw, so an error while checking counts as a missing
    // directory.
    model_ok = fs::exists(dir, ec);
    list.push_back(model_ok ? ok("model", "custom model at " + text::lossy_utf8(dir))
                            : fail("model",
                                   "custom model directory is missing: " + text::lossy_utf8(dir),
                                   "set model.directory or install a catalog model"));
  }

  bool voice_ok = false;
  {
    auto voices = voices::installed(config, paths);
    // A failure to list the installed voices is carried into the same Result, so both failures
    // produce the voice record's error.
    Result<void> valid = voices ? voices::validate_selected(config, *voices)
                                : Result<void>(std::unexpected(voices.error()));
    if (valid) {
      voice_ok = true;
      std::string detail;
      // The detail stays empty when validation passed but no listed voice matches the selection.
      for (const voices::Voice& v : *voices) {
        if (config.model.voice.matches(v)) {
          detail = v.name + " (speaker ID " + std::to_string(v.id) + ")";
          break;
        }
      }
      list.push_back(ok("voice", detail));
    } else {
      list.push_back(fail("voice", valid.error().render(),
                          "run `kestrune setup model` to choose an available voice"));
    }
  }

  // The probe runs once. Its loadable flag decides the runtime record, device_accessible decides
  // the OpenVINO device record, and ready gates the engine. Its errors, joined with "; ", become
  // the remediation or the detail.
  const runtime_inventory::Probe record = probe(config.backend, config_path);
  const std::string runtime(backend::name(config.backend.runtime));
  list.push_back(record.loadable
                     ? ok("runtime", runtime + " runtime is installed and its libraries resolve")
                     : fail("runtime",
                            runtime + " runtime is not installed or its libraries do not resolve",
                            join(record.errors, "; ")));
  if (config.backend.runtime == backend::Runtime::Openvino) {
    const std::string device = shown_device(config.backend);
    // An absent device_accessible counts as inaccessible.
    list.push_back(record.device_accessible.value_or(false)
                       ? ok("device", "OpenVINO device " + device + " is accessible")
                       : fail("device", join(record.errors, "; "),
                              "install the device plugin and driver, or select an accessible "
                              "OpenVINO device"));
  }

  bool npu_failed = false;
  // Only configurations that need the cache get a record. A ready cache without a known directory
  // is shown as "(unknown)".
  const supertonic::NpuCacheState cache = supertonic::npu_cache_state(config, paths);
  if (cache.required) {
    if (cache.ready) {
      const std::string dir =
          cache.directory ? text::lossy_utf8(cache.directory->string()) : "(unknown)";
      list.push_back(ok("npu-cache", cache.detail + " at " + dir));
    } else {
      npu_failed = true;
      list.push_back(fail("npu-cache", cache.detail,
                          "rerun model or full setup to compile every supported Intel NPU shape "
                          "before synthesis"));
    }
  }

  // record.ready is the gate here, not record.loadable.
  if (model_ok && voice_ok && record.ready && !npu_failed) {
    list.push_back(engine_check(config, paths, load));
  } else {
    list.push_back(
        fail("engine", "model-backed provider check skipped because a prerequisite above failed",
             "fix the backend, runtime, model, voice, or NPU cache settings shown above"));
  }

  // The audio, launcher and systemd records are always passing; they describe optional parts, so a
  // missing player, launcher or unit never fails the setup.
  const bool has_systemctl = command_exists("systemctl");
  if (command_exists("pw-play") || command_exists("aplay"))
    list.push_back(ok("audio", "pw-play or aplay is available"));
  else
    list.push_back(
        ok("audio",
           "no playback command found (optional; WAV output and --no-play remain available)"));

  const std::string launcher = text::lossy_utf8(menu::launcher_path(paths));
  list.push_back(
      ok("launcher", is_regular(menu::launcher_path(paths))
                         ? launcher
                         : "not installed (optional; run `kestrune setup menu`): " + launcher));

  // is_active is asked only when systemctl exists. An active service without a unit file at the
  // expected path is reported as managed outside the user config.
  const bool active = has_systemctl && systemd::is_active();
  const std::string unit_path = systemd::service_path(paths);
  const bool unit_file = is_regular(unit_path);
  const std::string unit = text::lossy_utf8(unit_path);
  std::string detail;
  if (active && unit_file)
    detail = "active: " + unit;
  else if (active)
    detail = "active (unit is managed outside Kestrune's user config)";
  else if (has_systemctl && unit_file)
    detail = "installed but inactive (optional): " + unit;
  else if (unit_file)
    detail = "unit installed at " + unit + "; systemctl is unavailable";
  else
    detail = "not installed (optional): " + unit;
  list.push_back(ok("systemd", detail));
  return list;
}

// Wraps runtime_inventory::probe as the probe operation, with the config path passed as a
// filesystem path, and uses load_engine. Afterwards it appends the audio device record when the
// configuration loads.
std::vector<Check> checks(const std::string& config_path, const paths::AppPaths& paths) {
  std::vector<Check> list = checks_with(
      config_path, paths,
      [](const backend::BackendConfig& b, const fs::path& file) {
        return runtime_inventory::probe(b, file);
      },
      load_engine);
  if (std::optional<Check> device = audio_device_check(config_path)) list.push_back(*device);
  return list;
}

// Names shorter than nine characters are padded so the details line up; a longer name gets only
// the single space. For example "voice" gets four pad spaces before " detail".
std::string checks_text(const std::vector<Check>& list) {
  std::string out;
  for (const Check& c : list) {
    out += c.ok ? "ok " : "error ";
    out += c.name;
    if (c.name.size() < 9) out.append(9 - c.name.size(), ' ');
    out += " " + c.detail + "\n";
    if (c.remediation) out += "  fix: " + *c.remediation + "\n";
  }
  return out;
}

namespace {
// One failed record is enough to fail with the generic message, since each record's detail is
// already in the printed output.
Result<void> failed_if_any(const std::vector<Check>& list) {
  for (const Check& c : list)
    if (!c.ok) return kestrune::fail("setup checks failed");
  return {};
}
}  // namespace

// The list is written first, so a failing run still leaves every record on standard output. A
// serialization or write error returns before the failure rule is applied.
Result<void> print_check_list(const std::vector<Check>& list, bool json) {
  if (json) {
    json::Value::Array items;
    for (const Check& c : list) items.push_back(to_json(c));
    const std::string text = TRY(json::write_pretty(json::Value::array(std::move(items))));
    TRY(write_all(STDOUT_FILENO, text + "\n"));
  } else {
    TRY(write_all(STDOUT_FILENO, checks_text(list)));
  }
  return failed_if_any(list);
}

Result<void> print_checks(const std::string& config_path, const paths::AppPaths& paths, bool json) {
  return print_check_list(checks(config_path, paths), json);
}

// The same records as the JSON list, wrapped in one object and written on a single line with
// sorted keys, followed by the same failure rule.
Result<void> print_check_list_event(const std::vector<Check>& list) {
  json::Value::Array items;
  for (const Check& c : list) items.push_back(to_json(c));
  const json::Value event =
      json::Value::object({{"checks", json::Value::array(std::move(items))}, {"event", "checks"}});
  const std::string line = TRY(json::write_compact(event, json::Order::SortedKeys));
  TRY(write_all(STDOUT_FILENO, line + "\n"));
  return failed_if_any(list);
}

Result<void> print_checks_event(const std::string& config_path, const paths::AppPaths& paths) {
  return print_check_list_event(checks(config_path, paths));
}

}  // namespace kestrune::setup
