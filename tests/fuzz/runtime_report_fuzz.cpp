// The runtime report over outside text: the loader path from the environment, what the PCI scan
// and the probes read, and a discovered library path. The text form always has its frame, and
// the JSON form either refuses a path that is not UTF-8 or holds the members built from the input
// in a form that reads back, the loader path shown in its lossy form. The members that come from
// the catalog alone are the same for every input: they are prepared once and compared as values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "setup/flows/runtime_report.hpp"

namespace {

using namespace kestrune;

constexpr std::string_view kFixedMembers[] = {"backends", "models", "recommendation",
                                              "runtime_device_matrix", "supported_capabilities"};
constexpr std::string_view kInputMembers[] = {"hardware", "inventory", "libraries",
                                              "loader_environment"};

// The fixed members of a report on nothing.
const json::Value& fixed_members() {
  static const json::Value fixed = [] {
    json::Value value = *setup::runtime_report_value(setup::RuntimeReport{});
    json::Value members = json::Value::object();
    for (std::string_view name : kFixedMembers) members.add(std::string(name), *value.find(name));
    return members;
  }();
  return fixed;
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

  Result<json::Value> value = setup::runtime_report_value(report);
  if (!value) {
    if (text::is_valid_utf8(fields[5])) __builtin_trap();
    if (value.error().render() != "path contains invalid UTF-8 characters") __builtin_trap();
    return 0;
  }
  const json::Value& fixed = fixed_members();
  for (std::string_view name : kFixedMembers) {
    const json::Value* member = value->find(name);
    if (member == nullptr || *member != *fixed.find(name)) __builtin_trap();
  }
  json::Value from_input = json::Value::object();
  for (std::string_view name : kInputMembers) {
    const json::Value* member = value->find(name);
    if (member == nullptr) __builtin_trap();
    from_input.add(std::string(name), *member);
  }
  Result<std::string> written = json::write_pretty(from_input, json::Order::SortedKeys);
  if (!written) __builtin_trap();
  Result<json::Value> back = json::parse(*written);
  if (!back || *back != from_input) __builtin_trap();
  const json::Value* loader = back->find("loader_environment");
  if (loader == nullptr || !loader->is_string() ||
      loader->as_string() != text::lossy_utf8(fields[0]))
    __builtin_trap();
  return 0;
}
