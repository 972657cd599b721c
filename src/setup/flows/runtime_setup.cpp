/*
 * Builds the menu-guided and the scripted flows that pick the native runtime, device, GPU index
 * and installation directory. `choose_runtime` first surveys the machine into a `Machine`: library
 * discovery, the audio.cpp provider lookup, the PCI scan and the recommendation. It then builds a
 * runtime menu from `kRuntimeRows`, a device menu from the chosen runtime's `kDeviceRows`, and
 * prompts that only some runtimes need. `guided_runtime` turns the selection into a candidate
 * configuration, probes it in isolation and shows both as sorted JSON. Only after Apply does it
 * prepare the NPU cache, prove synthesis when the model is installed, and save.
 * `apply_runtime_selection` does the same without menus and prints a JSON report.
 */
#include "setup/flows/runtime_setup.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "backends/audio_cpp/location.hpp"
#include "backends/audio_cpp/provider_probe.hpp"
#include "backends/supertonic/npu/cache.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "runtime/probe_record.hpp"
#include "setup/flows/runtime_candidate.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/setup_config.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;
using backend::Runtime;
using wizard::MenuItem;

// One runtime menu entry; its position in `kRuntimeRows` is the menu index that `choose_runtime`
// maps back to a runtime.
struct RuntimeRow {
  Runtime runtime;
  std::string_view label;
  std::string_view description;
  std::string_view remedy;  // empty: the library report's remedy for the runtime
};

// Order is menu order, and the recommended row's index becomes the starting cursor. Only the
// OpenVINO row leaves `remedy` empty, so only its text comes from the library report.
constexpr std::array<RuntimeRow, 5> kRuntimeRows = {{
    {Runtime::Default, "audio.cpp · CPU", "Default packaged GGUF provider on CPU",
     "install the packaged provider or choose its installation directory"},
    {Runtime::Openvino, "Direct OpenVINO · Intel",
     "Direct OpenVINO execution for compatible Supertonic models", ""},
    {Runtime::Cuda, "audio.cpp · CUDA", "External complete audio.cpp provider on NVIDIA GPU",
     "choose a complete CUDA-enabled audio.cpp installation directory"},
    {Runtime::Vulkan, "audio.cpp · Vulkan", "External complete audio.cpp provider on a Vulkan GPU",
     "choose a complete Vulkan-enabled audio.cpp installation directory"},
    {Runtime::Hip, "audio.cpp · HIP/ROCm", "External complete audio.cpp provider on an AMD GPU",
     "choose a complete HIP-enabled audio.cpp installation directory"},
}};

// `device` is the word stored in the selection and matched case-insensitively against the
// configured or recommended device; `detail` is the menu text.
struct DeviceRow {
  Runtime runtime;
  std::string_view device;
  std::string_view detail;
};

// Grouped by runtime; the device menu keeps only the chosen runtime's rows in this order, e.g.
// OpenVINO gives AUTO, CPU, GPU, NPU at indices 0 to 3 of `devices`.
constexpr std::array<DeviceRow, 12> kDeviceRows = {{
    {Runtime::Default, "auto", "Recommended · let the CPU runtime choose"},
    {Runtime::Default, "cpu", "Use CPU execution explicitly"},
    {Runtime::Openvino, "auto", "Recommended · let OpenVINO select an available device"},
    {Runtime::Openvino, "cpu", "Use Intel CPU through OpenVINO"},
    {Runtime::Openvino, "gpu", "Use Intel integrated or discrete GPU through OpenVINO"},
    {Runtime::Openvino, "npu", "Use Intel NPU; requires a compatible model and driver"},
    {Runtime::Cuda, "auto", "Recommended · select the first available NVIDIA GPU"},
    {Runtime::Cuda, "gpu", "Use NVIDIA GPU execution explicitly"},
    {Runtime::Vulkan, "auto", "Recommended · select the first available Vulkan GPU"},
    {Runtime::Vulkan, "gpu", "Use Vulkan GPU execution explicitly"},
    {Runtime::Hip, "auto", "Recommended · select the first available AMD GPU"},
    {Runtime::Hip, "gpu", "Use HIP/ROCm GPU execution explicitly"},
}};

constexpr std::string_view kRecommendedMark = " · Recommended";

// Only these three runtimes prompt for a GPU index; every other selection keeps the index 0 that
// `choose_runtime` sets.
bool takes_device_index(Runtime runtime) {
  return runtime == Runtime::Cuda || runtime == Runtime::Vulkan || runtime == Runtime::Hip;
}

// The device family an audio.cpp provider is asked for.
std::string_view device_family(Runtime runtime) {
  // Default maps to "cpu" and every other runtime to its backend name; `apply_runtime_selection`
  // reports this as the single available device.
  return runtime == Runtime::Default ? "cpu" : backend::name(runtime);
}

std::string path_or_not_found(const std::optional<fs::path>& path) {
  return path ? runtime::display_path(*path) : "not found";
}

// Whether `path` lies below one of `dirs` (compared after resolving links).
bool lies_below_any(const fs::path& path, const std::vector<fs::path>& dirs) {
  // Both sides are canonicalised so links on either path do not hide containment.
  const fs::path file = runtime::canonical_or(path);
  for (const fs::path& dir : dirs) {
    const fs::path base = runtime::canonical_or(dir);
    // `std::mismatch` walks path components until the first difference or the end of either range.
    // Reaching the end of `base` means `file` is inside it or equal to it, e.g. /opt/k under /opt.
    // A base ending in a separator yields a trailing empty component, which the second test
    // accepts.
    auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (b == base.end() || (b->empty() && std::next(b) == base.end())) return true;
  }
  return false;
}

// What the menus are built from; gathering it never fails.
struct Machine {
  runtime::LibraryPathReport report;
  std::optional<fs::path> provider;
  std::optional<fs::path> packaged;
  hardware::ProviderAvailability availability;
  hardware::Recommendation recommendation;
};

// Never fails: every lookup that finds nothing just leaves its field empty.
Machine survey(const config::Config& config, const std::string& config_file,
               const RuntimeSetupHooks& hooks) {
  Machine m;
  m.report = runtime::discover(config.backend, config_file, hooks.inputs);
  // Sets `provider` only when the lookup both succeeded and found a library; a failed lookup is
  // treated like an absent provider.
  if (auto found = audio_cpp::discover_provider_library(config, config_file, hooks.inputs);
      found && *found) {
    m.provider = fs::path(**found);
  }
  m.packaged = runtime::find_versioned_library(m.report.package_library_dirs,
                                               audio_cpp::provider_library_name);
  // The scan feeds only the recommendation and is not kept in `Machine`.
  const hardware::HardwareReport scan = hardware::detect_at(hooks.pci_root);
  m.availability = hardware::provider_availability(config, m.report);
  m.recommendation = hardware::recommend(scan, m.availability);
  return m;
}

// Decides between "Detected" and "Needs setup" in the runtime menu. For the GPU runtimes, a found
// provider counts only when the configuration already uses that runtime.
bool runtime_detected(Runtime runtime, const config::Config& config, const Machine& m) {
  switch (runtime) {
    case Runtime::Default:
      return m.provider.has_value();
    case Runtime::Openvino:
      return m.report.runtime_loadable.contains("openvino") &&
             m.report.runtime_loadable.at("openvino");
    case Runtime::Cuda:
    case Runtime::Vulkan:
    case Runtime::Hip:
      return m.provider.has_value() && config.backend.runtime == runtime;
  }
  return false;
}

// The row's own remedy wins, then the library report's remediation for the runtime, then a fixed
// OpenVINO hint; only the OpenVINO row reaches the last two.
std::string remedy(const RuntimeRow& row, const Machine& m) {
  if (!row.remedy.empty()) return std::string(row.remedy);
  return m.report.remediation_for(row.runtime).value_or("configure libopenvino_c and plugins.xml");
}

bool openvino_loadable(const Machine& m) {
  auto it = m.report.runtime_loadable.find("openvino");
  return it != m.report.runtime_loadable.end() && it->second;
}

// Whether the user must point at an installation directory for the runtime.
bool directory_needed(Runtime runtime, const config::Config& config, const Machine& m) {
  switch (runtime) {
    case Runtime::Default:
      // Default needs no directory when a packaged provider was found or the configuration already
      // runs Default with a resolved provider.
      return !(m.packaged || (m.provider && config.backend.runtime == Runtime::Default));
    case Runtime::Openvino:
      return !openvino_loadable(m);
    case Runtime::Cuda:
      return !m.availability.cuda;
    case Runtime::Vulkan:
      return !m.availability.vulkan;
    case Runtime::Hip:
      // HIP with a provider, configured for another runtime, still asks when a library is pinned
      // in the configuration or the provider sits under a package library directory.
      if (!m.provider) return true;
      if (config.backend.runtime == Runtime::Hip) return false;
      return config.backend.library.has_value() ||
             lies_below_any(*m.provider, m.report.package_library_dirs);
  }
  return true;
}

std::string_view directory_prompt(Runtime runtime) {
  switch (runtime) {
    case Runtime::Default:
      return "Enter an absolute complete audio.cpp installation directory. Leave empty to use the "
             "packaged CPU provider.";
    case Runtime::Openvino:
      return "Enter an absolute OpenVINO installation directory containing libopenvino_c and "
             "plugins.xml. Leave empty to use a runtime already available through configured, "
             "package, or system paths.";
    // Covers CUDA, Vulkan and HIP.
    default:
      return "Enter an absolute complete accelerator-enabled audio.cpp installation directory. "
             "Kestrune does not install vendor runtimes or assemble provider plugins.";
  }
}

// Adds the line feed; a write error is returned to the caller.
Result<void> say(const RuntimeSetupHooks& hooks, const std::string& line) {
  return write_all(hooks.out, line + "\n");
}

// The index part of the confirmation's first line.
std::string index_part(const RuntimeSelection& selection) {
  // E.g. CUDA with index 1 gives " · Index: 1"; an absent index shows as 0.
  if (!takes_device_index(selection.runtime)) return "";
  return " · Index: " + std::to_string(selection.device_index.value_or(0));
}

std::string runtime_name(Runtime runtime) { return std::string(backend::name(runtime)); }

// A model that verifies as installed but cannot run on direct OpenVINO with the device.
Result<void> check_openvino_model(const std::string& config_file, const paths::AppPaths& paths,
                                  const std::string& device) {
  // Rereads the configuration so the check uses the saved model name rather than the candidate.
  const config::Config config = TRY(load_config(config_file));
  const catalog::ModelSpec* row = catalog::model(config.model.name);
  // An unknown or not-installed model passes, since it cannot be run on the device yet.
  if (row == nullptr || !model::verify(paths, *row)) return {};
  const bool npu = text::equals_ignore_ascii_case(device, "npu");
  // A model must be OpenVINO-capable, and on an "npu" device (any case) also NPU-capable. E.g. a
  // capable model without NPU support fails on "NPU" but passes on "gpu".
  if (row->openvino_capable && !(npu && !row->npu_capable)) return {};
  return fail("model " + config.model.name + " is not compatible with direct OpenVINO on " +
              device +
              "; run `kestrune setup` and choose Full setup to select a compatible Supertonic "
              "model");
}

Result<json::Value> backend_value(const config::Config& config) {
  return config.backend.to_json_value();
}

}  // namespace

// Only a configuration that cannot be loaded, a selector error or an unparsable index fails; every
// cancel returns none.
Result<std::optional<RuntimeSelection>> choose_runtime(wizard::SetupSelector& selector,
                                                       const std::string& config_file,
                                                       const RuntimeSetupHooks& hooks) {
  const config::Config config = TRY(load_config(config_file));
  const Machine m = survey(config, config_file, hooks);
  const hardware::Recommendation& rec = m.recommendation;

  std::vector<MenuItem> items;
  size_t start = 0;
  for (size_t i = 0; i < kRuntimeRows.size(); ++i) {
    const RuntimeRow& row = kRuntimeRows[i];
    // A detected runtime shows only its description; an undetected one also gets its remedy after
    // a semicolon.
    std::string detail =
        runtime_detected(row.runtime, config, m)
            ? "Detected · " + std::string(row.description)
            : "Needs setup · " + std::string(row.description) + "; " + remedy(row, m);
    std::string label(row.label);
    // The recommended row gets the mark and the recommendation's detail, and its index becomes the
    // cursor; if no row matches, the cursor stays on the first row.
    if (row.runtime == rec.runtime) {
      label += kRecommendedMark;
      detail = rec.detail + " · " + detail;
      start = i;
    }
    items.push_back(MenuItem::available_item(label, detail));
  }
  const std::string description =
      rec.detail +
      "\r\nHardware discovery is advisory; Apply proves provider and device readiness. Setup "
      "never installs optional vendor runtimes.\r\nConfigured paths: " +
      setup_path_list(m.report.configured_library_dirs) +
      "\r\nPackage paths: " + setup_path_list(m.report.package_library_dirs) +
      "\r\nResolved audio.cpp: " + path_or_not_found(m.provider) +
      "\r\nResolved OpenVINO: " + path_or_not_found(m.report.openvino_library) +
      "\r\nOpenVINO plugins: " + path_or_not_found(m.report.openvino_plugins);
  const std::optional<size_t> chosen_runtime =
      TRY(selector.select("Kestrune runtime", description, items, start));
  // A cancelled menu or an index outside the table both end the flow as a cancel.
  if (!chosen_runtime || *chosen_runtime >= kRuntimeRows.size()) return std::nullopt;
  const Runtime runtime = kRuntimeRows[*chosen_runtime].runtime;
  const bool recommended = runtime == rec.runtime;

  std::vector<std::string_view> devices;
  items.clear();
  std::optional<size_t> start_device;
  // The recommended runtime preselects the recommended device; otherwise the configured device.
  // The first case-insensitive match is used, and with none the cursor starts on the first row.
  const std::string& wanted = recommended ? rec.device : config.backend.device;
  for (const DeviceRow& row : kDeviceRows) {
    if (row.runtime != runtime) continue;
    std::string label = text::to_ascii_upper(row.device);
    std::string detail(row.detail);
    if (!start_device && text::equals_ignore_ascii_case(row.device, wanted))
      start_device = devices.size();
    // The device mark appears only when the chosen runtime is itself the recommended one.
    if (recommended && text::equals_ignore_ascii_case(row.device, rec.device)) {
      label += kRecommendedMark;
      detail = rec.detail + " · " + detail;
    }
    devices.push_back(row.device);
    items.push_back(MenuItem::available_item(label, detail));
  }
  const std::optional<size_t> chosen_device =
      TRY(selector.select("Kestrune device", "Choose the device for " + runtime_name(runtime) + ".",
                          items, start_device.value_or(0)));
  if (!chosen_device || *chosen_device >= devices.size()) return std::nullopt;

  RuntimeSelection selection;
  selection.runtime = runtime;
  selection.device = std::string(devices[*chosen_device]);
  // Set for every runtime; overwritten below only for runtimes that take an index.
  selection.device_index = 0;
  if (takes_device_index(runtime)) {
    // The configured `device_id` is kept only when the configuration already uses this runtime.
    // E.g. configured CUDA index 2: an empty answer for CUDA gives 2, while for Vulkan it gives 0.
    const std::uint32_t fallback = config.backend.runtime == runtime ? config.backend.device_id : 0;
    const std::optional<std::string> answer = TRY(selector.input(
        "Accelerator device index", "Enter the zero-based GPU index for " + runtime_name(runtime) +
                                        ". Leave empty to use " + std::to_string(fallback) + "."));
    if (!answer) return std::nullopt;
    if (answer->empty()) {
      selection.device_index = fallback;
    } else {
      auto parsed = text::parse_u32(*answer);
      // Unlike a cancel, a non-numeric or negative answer is an error, not a none.
      if (!parsed) {
        return fail(Error(std::string(text::describe(parsed.error())))
                        .context("accelerator device index must be a non-negative integer"));
      }
      selection.device_index = *parsed;
    }
  }
  if (directory_needed(runtime, config, m)) {
    const std::optional<std::string> answer =
        TRY(selector.input("Native runtime directory", directory_prompt(runtime)));
    if (!answer) return std::nullopt;
    // An empty answer leaves `directory` unset, so the candidate uses the libraries discovery
    // finds.
    if (!answer->empty()) selection.directory = *answer;
  }
  return selection;
}

Result<void> prepare_npu_for_runtime_selection(const config::Config& config,
                                               const paths::AppPaths& paths, bool json,
                                               const RuntimeSetupHooks& hooks) {
  // Only configurations with static NPU shapes have a cache to prepare; all others return without
  // output.
  if (!supertonic::uses_static_npu_shapes(config)) return {};
  if (TRY(npu_model_ready(config, paths)) == NpuReadiness::Ready)
    return prepare_npu_cache_with_progress(config, paths, json, hooks.prepare_npu);
  // Without a ready model, a deferral note is printed instead: one JSON event line for scripts or
  // a sentence for a person.
  if (json) {
    return say(hooks, R"({"event":"npu-cache-deferred","next":"kestrune setup model","reason":"an )"
                      R"(NPU-capable model is not installed"})");
  }
  return say(hooks,
             "Intel NPU runtime configured; cache preparation is deferred until an NPU-capable "
             "model is installed.");
}

Result<void> guided_runtime(wizard::SetupSelector& selector, const std::string& config_file,
                            const paths::AppPaths& paths, const RuntimeSetupHooks& hooks) {
  const std::optional<RuntimeSelection> selection =
      TRY(choose_runtime(selector, config_file, hooks));
  if (!selection) return say(hooks, "Runtime setup cancelled.");
  // The model check runs before the candidate is built, so an incompatible model stops the flow
  // before any probe.
  if (selection->runtime == Runtime::Openvino)
    TRY(check_openvino_model(config_file, paths, selection->device));

  config::Config candidate = TRY(
      runtime_configuration_candidate(config_file, selection->runtime, selection->device,
                                      selection->device_index, selection->directory, hooks.inputs));
  // A failed isolated probe returns its error here, before anything is shown or saved.
  const runtime_inventory::Probe probe =
      TRY(runtime_inventory::apply_with(candidate, config_file, hooks.probe));

  json::Value candidate_value = TRY(backend_value(candidate));
  json::Value probe_value = TRY(runtime_inventory::to_record(probe));
  const json::Value shown = json::Value::object(
      {{"candidate", std::move(candidate_value)}, {"probe", std::move(probe_value)}});
  const std::string shown_text = TRY(json::write_pretty(shown, json::Order::SortedKeys));
  const std::string description = "Runtime: " + runtime_name(selection->runtime) +
                                  " · Device: " + selection->device + index_part(*selection) +
                                  "\r\n" + shown_text;
  const std::vector<MenuItem> items = {
      MenuItem::available_item("Apply runtime",
                               "Save the runtime and device after their isolated probe passes."),
      MenuItem::available_item("Cancel", "Leave the current configuration unchanged."),
  };
  const std::optional<size_t> answer =
      TRY(selector.select("Apply Kestrune runtime", description, items, 0));
  // Any answer other than the first item, including a cancelled menu, leaves the configuration
  // untouched.
  if (answer != std::optional<size_t>(0))
    return say(hooks, "Runtime setup cancelled; no changes were made.");

  // NPU preparation follows the confirmation but precedes the save, so its failure leaves the
  // saved configuration unchanged.
  TRY(prepare_npu_for_runtime_selection(candidate, paths, false, hooks));
  const bool installed = active_model_is_installed(candidate, paths);
  // For audio.cpp, the provider library the probe actually used is recorded in the candidate.
  if (candidate.backend.kind == backend::kind_word(backend::Kind::AudioCpp) &&
      probe.evidence.provider_path) {
    candidate.backend.library = probe.evidence.provider_path->string();
  }
  // The library pin and the model-backed synthesis proof run only with an installed model;
  // otherwise only the probe has vouched for the candidate.
  if (installed) {
    TRY(pin_audio_cpp_library(candidate, config_file));
    TRY(prove_setup_synthesis(candidate, paths, hooks.load),
        "runtime candidate rejected by model-backed synthesis; config unchanged");
  }
  TRY(save_and_reload_active(candidate, config_file, hooks.reload));
  const std::string head = "Runtime provider configured: " + runtime_name(selection->runtime) +
                           " on " + selection->device;
  return say(hooks, installed ? head + "; file-only model proof passed."
                              : head +
                                    "; provider ABI passed. Model setup must still run the "
                                    "file-only synthesis proof.");
}

// Without `apply` this is a dry run: it builds and probes the candidate and prints the report with
// "applied" false, saving nothing.
Result<void> apply_runtime_selection(const std::string& config_file, const paths::AppPaths& paths,
                                     const RuntimeSelection& selection, bool apply,
                                     const RuntimeSetupHooks& hooks) {
  config::Config candidate = TRY(
      runtime_configuration_candidate(config_file, selection.runtime, selection.device,
                                      selection.device_index, selection.directory, hooks.inputs));
  runtime_inventory::Probe probe;
  // audio.cpp candidates use the provider probe (the hook or the isolated default), and their
  // probe record is built by hand from the library that passed. All others use the inventory
  // probe.
  if (candidate.backend.kind == backend::kind_word(backend::Kind::AudioCpp)) {
    const std::string library = TRY(
        hooks.provider_probe ? hooks.provider_probe(candidate, config_file)
                             : audio_cpp::probe_provider(candidate, config_file, {}, hooks.inputs),
        "runtime candidate rejected; config unchanged");
    candidate.backend.library = library;
    probe.loadable = true;
    probe.ready = true;
    // The record shows only the provider ABI check and the single device family; the device itself
    // has not been exercised here.
    probe.evidence.versions = {"audio.cpp provider ABI ready: " + library};
    probe.evidence.provider_registration = true;
    probe.evidence.available_devices = {std::string(device_family(selection.runtime))};
    probe.evidence.selected_device = candidate.backend.device;
    probe.evidence.provider_path = fs::path(library);
  } else {
    probe = TRY(runtime_inventory::apply_with(candidate, config_file, hooks.probe));
  }
  const bool installed = active_model_is_installed(candidate, paths);
  if (apply) {
    // With `apply`, the order matters: NPU cache, then the synthesis proof when installed, then
    // the save. A failure at any step stops before the save.
    TRY(prepare_npu_for_runtime_selection(candidate, paths, true, hooks));
    if (installed) {
      TRY(prove_setup_synthesis(candidate, paths, hooks.load),
          "runtime candidate rejected by model-backed synthesis; config unchanged");
      // A passed synthesis marks the record ready, the device accessible and inference verified.
      probe.ready = true;
      probe.device_accessible = true;
      probe.evidence.model_inference_verified = true;
    }
    TRY(save_and_reload_active(candidate, config_file, hooks.reload));
  }
  json::Value candidate_value = TRY(backend_value(candidate));
  json::Value probe_value = TRY(runtime_inventory::to_record(probe));
  json::Value next;
  // `next` carries a hint only when the model is not installed; otherwise it stays a
  // default-constructed value.
  if (!installed) {
    next =
        "provider ABI is valid; run `kestrune setup` and choose Full setup, or install a "
        "compatible model to complete the model-backed provider proof";
  }
  const json::Value report = json::Value::object({{"applied", apply},
                                                  {"candidate", std::move(candidate_value)},
                                                  {"next", std::move(next)},
                                                  {"probe", std::move(probe_value)}});
  const std::string text = TRY(json::write_pretty(report, json::Order::SortedKeys));
  return write_all(hooks.out, text + "\n");
}

}  // namespace kestrune::setup
