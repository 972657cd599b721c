// The runtime report over outside text: the loader path from the environment, what the PCI scan
// and the probes read, and a discovered library path. The text form always has its frame. The
// JSON form puts the members built from the input beside members that come from the catalog
// alone; building those is most of the cost and no input reaches them, so the whole document is
// checked once, on the first input, to hold the members built from it, and every run then reads
// the members built from the input: the libraries refuse a path that is not UTF-8, and together
// they read back, the loader path shown in its lossy form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "hardware/hardware.hpp"
#include "runtime/probe_record.hpp"
#include "setup/flows/runtime_report.hpp"

namespace {

using namespace kestrune;

// The members built from the input, or the libraries' refusal.
Result<json::Value> input_members(const setup::RuntimeReport& report) {
  json::Value inventory = TRY(runtime_inventory::to_value(report.inventory));
  json::Value libraries = TRY(report.libraries.to_value());
  json::Value loader;
  if (report.loader_environment) loader = text::lossy_utf8(*report.loader_environment);
  return json::Value::object({
      {"hardware", hardware::to_value(report.hardware)},
      {"inventory", std::move(inventory)},
      {"libraries", std::move(libraries)},
      {"loader_environment", std::move(loader)},
  });
}

// Whether the whole document holds the members built from the input, and the catalog's.
bool whole_document_holds(const setup::RuntimeReport& report, const json::Value& members) {
  Result<json::Value> whole = setup::runtime_report_value(report);
  if (!whole) return false;
  for (const json::Member& member : members.members()) {
    const json::Value* found = whole->find(member.key);
    if (found == nullptr || *found != member.value) return false;
  }
  for (std::string_view name :
       {"backends", "models", "recommendation", "runtime_device_matrix", "supported_capabilities"})
    if (whole->find(name) == nullptr) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields separated by line feeds: loader path, device address, driver, hardware note, probe
  // error, library path.
  std::vector<std::string> fields;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (fields.size() < 5) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    fields.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  fields.emplace_back(rest);
  fields.resize(6);

  setup::RuntimeReport report;
  report.loader_environment = fields[0];
  // The scan and the probe reader hand on only UTF-8.
  report.hardware.devices.push_back(
      {text::lossy_utf8(fields[1]), "0x10de", "0x030000", text::lossy_utf8(fields[2]), {"cuda"}});
  report.hardware.errors.push_back(text::lossy_utf8(fields[3]));
  runtime_inventory::State state;
  state.probe.errors.push_back(text::lossy_utf8(fields[4]));
  report.inventory.push_back(state);
  report.libraries.audiocpp_library = fields[5];
  report.libraries.configured_library_dirs = {fields[5], fields[5]};

  const std::string text_form = setup::runtime_report_text(report);
  if (!text_form.starts_with("Kestrune runtime catalog\n\n") || !text_form.ends_with("\n"))
    __builtin_trap();

  Result<json::Value> members = input_members(report);
  if (!members) {
    if (text::is_valid_utf8(fields[5])) __builtin_trap();
    if (members.error().render() != "path contains invalid UTF-8 characters") __builtin_trap();
    if (setup::runtime_report_value(report)) __builtin_trap();
    return 0;
  }
  static const bool composed = whole_document_holds(report, *members);
  if (!composed) __builtin_trap();
  Result<std::string> written = json::write_pretty(*members, json::Order::SortedKeys);
  if (!written) __builtin_trap();
  Result<json::Value> back = json::parse(*written);
  if (!back || *back != *members) __builtin_trap();
  const json::Value* loader = back->find("loader_environment");
  if (loader == nullptr || !loader->is_string() ||
      loader->as_string() != text::lossy_utf8(fields[0]))
    __builtin_trap();
  return 0;
}
