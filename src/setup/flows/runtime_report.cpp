/*
 * Collects the runtime report and renders it as text or as one JSON document.
 * `gather_runtime_report` loads the configuration and runs library discovery, which the runtime
 * inventory then uses. It also detects hardware and derives a recommendation from that hardware
 * and the provider availability. `print_runtime` gathers the report and then picks
 * `runtime_report_text` or `runtime_report_value`. The hooks supply the process inputs, the probe,
 * the PCI root and the output descriptor.
 */
#include "setup/flows/runtime_report.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "runtime_inventory/inventory.hpp"
#include "setup/setup_config.hpp"

namespace kestrune::setup {

namespace {

namespace fs = std::filesystem;

// The text and JSON forms share this list and its order.
constexpr std::string_view supported_capabilities[] = {"cpu", "cuda", "vulkan", "hip", "openvino"};

// The choices summary at the end of the text: one line per runtime, in an order of its own, whose
// state depends only on whether discovery found the runtime loadable.
struct ChoiceLine {
  // The runtime whose discovery result picks one of the two texts.
  backend::Runtime runtime;
  // Shown when discovery marks the runtime loadable.
  std::string_view loadable;
  std::string_view not_loadable;
};

// This table fixes the order of the choice lines independently of the inventory's runtime rows.
constexpr ChoiceLine choice_lines[] = {
    {backend::Runtime::Default, "runtime installed", "runtime not loadable"},
    {backend::Runtime::Openvino,
     "runtime installed (device accessibility checked by `kestrune setup check`)",
     "runtime not loadable"},
    {backend::Runtime::Cuda, "loadable", "runtime not loadable"},
    {backend::Runtime::Vulkan, "provider found; model-backed setup proves capability",
     "provider not found"},
    {backend::Runtime::Hip, "provider found; model-backed setup proves capability",
     "provider not found"},
};

std::string joined(std::span<const std::string_view> items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

// The devices come from the inventory's runtime rows; a runtime with no row gets an empty device
// column.
std::span<const std::string_view> devices_of(backend::Runtime runtime) {
  for (const runtime_inventory::RuntimeRow& row : runtime_inventory::runtime_rows())
    if (row.runtime == runtime) return row.devices;
  return {};
}

// The map is keyed by the runtime's name, and a runtime missing from it counts as not loadable.
bool loadable(const runtime::LibraryPathReport& report, backend::Runtime runtime) {
  auto it = report.runtime_loadable.find(std::string(backend::name(runtime)));
  return it != report.runtime_loadable.end() && it->second;
}

// The native path strings are handed to `display_paths`, which decides how they are shown.
std::string display_dirs(const std::vector<fs::path>& dirs) {
  std::vector<std::string> texts;
  texts.reserve(dirs.size());
  for (const fs::path& d : dirs) texts.push_back(d.native());
  return display_paths(texts);
}

std::string display_located(const std::optional<fs::path>& path) {
  return path ? runtime::display_path(*path) : "not found";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// A probe that never checked the device shows "unverified" rather than "no".
const char* accessibility(const std::optional<bool>& accessible) {
  if (!accessible) return "unverified";
  return *accessible ? "yes" : "no";
}

// The "none" line replaces device lines only; discovery notes are printed either way.
void add_hardware(std::string& out, const hardware::HardwareReport& hw) {
  if (hw.devices.empty()) out += "Detected accelerator hardware: none\n";
  for (const hardware::HardwareDevice& d : hw.devices) {
    std::string caps;
    for (size_t i = 0; i < d.capabilities.size(); ++i) {
      if (i != 0) caps += ',';
      caps += d.capabilities[i];
    }
    // An unbound device prints `driver=unbound`, and capabilities `cuda` and `vulkan` print as
    // `cuda,vulkan`.
    out += fmt::format("Detected hardware: {} vendor={} class={} driver={} capabilities={}\n",
                       d.address, d.vendor, d.device_class, d.driver.value_or("unbound"), caps);
  }
  for (const std::string& e : hw.errors) out += "Hardware discovery note: " + e + "\n";
}

void add_inventory(std::string& out, const std::vector<runtime_inventory::State>& states) {
  for (const runtime_inventory::State& s : states) {
    out += fmt::format(
        "{} / {}: supported={} discovered={} configured={} loadable={} device_accessible={} "
        "ready={} source={}\n",
        backend::name(s.runtime), s.device, flag(s.supported), flag(s.discovered),
        flag(s.configured), flag(s.probe.loadable), accessibility(s.probe.device_accessible),
        flag(s.probe.ready), s.source);
    // Probe errors are printed even for a ready row; only its fixes are skipped.
    for (const std::string& e : s.probe.errors) out += "  error: " + e + "\n";
    // A ready row needs no fixing, whatever its generic remediation says.
    if (s.probe.ready) continue;
    for (const std::string& fix : s.remediation) out += "  fix: " + fix + "\n";
  }
}

void add_libraries(std::string& out, const runtime::LibraryPathReport& r) {
  out += "Configured native library directories: " + display_dirs(r.configured_library_dirs) + "\n";
  out += "KESTRUNE_LIBRARY_PATH native library directories: " +
         display_dirs(r.environment_library_dirs) + "\n";
  out += "Package native library directories: " + display_dirs(r.package_library_dirs) + "\n";
  out +=
      "Effective app-owned native library path: " + display_dirs(r.effective_library_dirs) + "\n";
  out += "Selected audio.cpp provider: " + display_located(r.audiocpp_library) + "\n";
  out += "Selected OpenVINO C library: " + display_located(r.openvino_library) + "\n";
  out += "Selected OpenVINO plugins.xml: " + display_located(r.openvino_plugins) + "\n";
  // This line appears only when some configured directory is missing.
  if (!r.missing_library_dirs.empty()) {
    out += "Missing native library directories: " + display_dirs(r.missing_library_dirs) + "\n";
  }
}

}  // namespace

Result<RuntimeReport> gather_runtime_report(const std::string& config_file,
                                            const RuntimeReportHooks& hooks) {
  // The recovery note is the setup entry's to show; the report just works on the defaults.
  const config::Config config = TRY(setup_config(config_file)).first;
  // One set of inputs serves discovery, the inventory and the loader variable, so all three see
  // the same process view.
  const runtime::ProcessInputs inputs =
      hooks.inputs ? *hooks.inputs : runtime::ProcessInputs::from_process();
  RuntimeReport report;
  // Discovery runs first because both the inventory and the provider availability behind the
  // recommendation take its result.
  report.libraries = runtime::discover(config.backend, config_file, inputs);
  report.inventory = runtime_inventory::inventory(config.backend, config_file, report.libraries,
                                                  hooks.probe, inputs);
  report.hardware = hardware::detect_at(hooks.pci_root);
  report.recommendation = hardware::recommend(
      report.hardware, hardware::provider_availability(config, report.libraries));
  // The raw variable is kept as bytes; only the JSON form makes it valid UTF-8.
  report.loader_environment = inputs.var(runtime::kLoaderPathVar);
  return report;
}

std::string runtime_report_text(const RuntimeReport& report) {
  std::string out = "Kestrune runtime catalog\n\n";
  out += "Recommendation: " + report.recommendation.detail + "\n";
  add_hardware(out, report.hardware);
  out += "\n";
  add_inventory(out, report.inventory);

  out += "Backends:\n";
  for (const catalog::BackendSpec& b : catalog::backends())
    out += "  " + b.kind + "\t" + b.description + "\n";
  out += "Supported runtime capabilities: " + joined(supported_capabilities, ", ") + "\n";
  add_libraries(out, report.libraries);

  out += "\nRuntime and device choices:\n";
  // The runtime name is padded to 10 columns and the joined device list to 25.
  for (const ChoiceLine& line : choice_lines) {
    out += fmt::format(
        "  {:<10} {:<25} {}\n", backend::name(line.runtime), joined(devices_of(line.runtime), ", "),
        loadable(report.libraries, line.runtime) ? line.loadable : line.not_loadable);
  }

  out += "\nCatalog models:\n";
  for (const catalog::ModelSpec& m : catalog::models()) {
    // Sizes are rounded up to whole MiB, so any nonzero download shows at least 1.
    out +=
        fmt::format("  {:<24} {:>4} MiB  {}{}\n", m.id, catalog::mib_rounded_up(m.download_size()),
                    m.description, m.npu_capable ? " [Intel NPU setup available]" : "");
  }

  out += "\nRun `kestrune setup` for guided setup with arrow-key selection.\n";
  out += "Run `kestrune setup model --list` to see local installation status.\n";
  // The library fixes come after the closing hints, each on its own indented line.
  for (const std::string& fix : report.libraries.remediation) out += "  fix: " + fix + "\n";
  return out;
}

Result<json::Value> runtime_report_value(const RuntimeReport& report) {
  json::Value inventory = TRY(runtime_inventory::to_value(report.inventory));
  json::Value libraries = TRY(report.libraries.to_value());

  // Each runtime name maps to the array of its devices, taken from the inventory's runtime rows.
  json::Value matrix = json::Value::object();
  for (const runtime_inventory::RuntimeRow& row : runtime_inventory::runtime_rows()) {
    json::Value devices = json::Value::array();
    for (std::string_view d : row.devices) devices.push_back(d);
    matrix.add(std::string(backend::name(row.runtime)), std::move(devices));
  }
  json::Value capabilities = json::Value::array();
  for (std::string_view c : supported_capabilities) capabilities.push_back(c);

  // Only shown, never used as a path: bytes that are not UTF-8 are replaced.
  json::Value loader;
  // When the variable is unset the value keeps its default construction.
  if (report.loader_environment) loader = text::lossy_utf8(*report.loader_environment);

  json::Value value = json::Value::object({
      {"backends", catalog::backends_value()},
      {"hardware", hardware::to_value(report.hardware)},
      {"inventory", std::move(inventory)},
      {"libraries", std::move(libraries)},
      {"loader_environment", std::move(loader)},
      {"models", catalog::models_value(catalog::models())},
      {"recommendation", hardware::to_value(report.recommendation)},
      {"runtime_device_matrix", std::move(matrix)},
      {"supported_capabilities", std::move(capabilities)},
  });
  // Keys are sorted here as well as when writing, so the value itself is ordered for any writer.
  value.sort_keys();
  return value;
}

Result<void> print_runtime(const std::string& config_file, bool json,
                           const RuntimeReportHooks& hooks) {
  const RuntimeReport report = TRY(gather_runtime_report(config_file, hooks));
  // Text output never builds the JSON value, so a JSON conversion failure cannot affect it.
  if (!json) return write_all(hooks.out, runtime_report_text(report));
  const json::Value value = TRY(runtime_report_value(report));
  const std::string text = TRY(json::write_pretty(value, json::Order::SortedKeys));
  return write_all(hooks.out, text + "\n");
}

}  // namespace kestrune::setup
