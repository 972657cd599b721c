/*
 * Lists PipeWire audio nodes by running pw-dump and parsing its JSON, checks device selectors, and
 * builds JSON inventories of them. `discover` starts the program, captures its standard output
 * within a time and byte limit, and passes the text to `parse_inventory`. `parse_inventory` keeps
 * the nodes of the requested media class, marks the one named by the default metadata, and sorts
 * them. `resolve` validates a selector, discovers the devices, and requires exactly one match.
 * `inventory_from` puts the system default first, then the discovered devices or the discovery
 * error, and keeps a selected device that was not found as an unavailable entry.
 */
#include "audio_devices/audio_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/child.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace kestrune::audio_devices {

namespace {

constexpr std::string_view kPipewirePrefix = "pipewire:";
constexpr std::string_view kNodeType = "PipeWire:Interface:Node";
// The backend name of a saved device that is not a PipeWire node.
constexpr std::string_view kGenericBackend = "alsa";

bool is_input(std::string_view direction) { return direction == "input"; }

// C0 codes (tab and newline among them), DEL and the C1 range 0x80–0x9F all count as control
// characters.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control_character(std::string_view s) {
  // `pos` is advanced only by `next_code_point`, which is what lets this loop end.
  for (size_t pos = 0; pos < s.size();) {
    if (is_control(text::next_code_point(s, pos))) return true;
  }
  return false;
}

// An optional single "+" and one or more digits that fit 64 bits: what a numeric PipeWire object
// id looks like, which would name a node only until the next restart.
bool is_u64_number(std::string_view s) {
  return !s.starts_with('-') && text::parse_u64(s).has_value();
}

// Non-objects yield null, so callers can look up keys on any element without checking its type
// first.
const json::Value* member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Returns the first string "name" found under a metadata entry with a matching key, searching
// every element of the dump in order. For example, the value "{\"name\":\"sink.a\"}" is parsed as
// JSON and gives "sink.a".
std::optional<std::string> default_node_name(const json::Value& dump, const std::string& key) {
  for (const json::Value& element : dump.items()) {
    const json::Value* metadata = member(element, "metadata");
    if (!metadata || !metadata->is_array()) continue;
    for (const json::Value& entry : metadata->items()) {
      const std::string* entry_key = string_member(entry, "key");
      if (!entry_key || *entry_key != key) continue;
      const json::Value* value = member(entry, "value");
      if (!value) continue;
      // pw-dump writes some metadata values as JSON text inside a string.
      json::Value parsed;
      if (value->is_string()) {
        auto inner = json::parse(value->as_string());
        if (!inner) continue;
        parsed = std::move(*inner);
        // `parsed` lives until the end of this iteration, so the redirected pointer stays valid
        // for the lookup below.
        value = &parsed;
      }
      if (const std::string* name = string_member(*value, "name")) return *name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Both flags are true, so the system default is always listed as both default and available.
Device Device::system_default(std::string_view direction) {
  return {"default", "System default", std::string(direction), "default", true, true};
}

json::Value Device::to_json() const {
  return json::Value::object({{"available", available},
                              {"backend", backend},
                              {"direction", direction},
                              {"is_default", is_default},
                              {"label", label},
                              {"selector", selector}});
}

// An empty selector and "default" in any letter case both mean the system default.
bool is_default(std::string_view selector) {
  return selector.empty() || text::equals_ignore_ascii_case(selector, "default");
}

// Empty and "default" selectors pass before any other check. A "pipewire:" name fails if it is
// empty, has white space at either end, or is numeric, so "pipewire:42" and "pipewire: sink" are
// both rejected.
Result<void> validate(std::string_view selector, std::string_view direction) {
  if (selector.empty()) return {};
  if (selector.size() == 7 && text::equals_ignore_ascii_case(selector, "default")) return {};
  if (has_control_character(selector)) return fail("audio device contains control characters");
  if (selector.starts_with(kPipewirePrefix)) {
    std::string_view name = selector.substr(kPipewirePrefix.size());
    if (name.empty() || text::trim(name).size() != name.size() || is_u64_number(name)) {
      return fail("use pipewire:<node.name>, not an empty name or numeric object ID");
    }
    return {};
  }
  // Other selectors are accepted only for input and only with some non-white-space content. For
  // example, "hw:1" passes as an input but fails as an output.
  if (is_input(direction) && text::has_non_white_space(selector)) return {};
  return fail("output device must be default or pipewire:<node.name>");
}

Result<std::vector<Device>> parse_inventory(std::string_view bytes, std::string_view direction) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::move(parsed.error()).context("parse PipeWire inventory"));
  const json::Value& dump = *parsed;
  if (!dump.is_array()) {
    return fail(json::invalid_type(dump, "a sequence").context("parse PipeWire inventory"));
  }
  const std::string media_class = is_input(direction) ? "Audio/Source" : "Audio/Sink";
  const std::string metadata_key =
      is_input(direction) ? "default.audio.source" : "default.audio.sink";
  // Looked up once, before the loop, so each node only has to compare its name against it.
  const std::optional<std::string> default_node = default_node_name(dump, metadata_key);

  std::vector<Device> devices;
  for (const json::Value& element : dump.items()) {
    const std::string* type = string_member(element, "type");
    if (!type || *type != kNodeType) continue;
    const json::Value* info = member(element, "info");
    const json::Value* props = info ? member(*info, "props") : nullptr;
    if (!props) continue;
    const std::string* cls = string_member(*props, "media.class");
    const std::string* node_name = string_member(*props, "node.name");
    if (!cls || *cls != media_class || !node_name) continue;
    std::string selector = std::string(kPipewirePrefix) + *node_name;
    // A node whose name fails validation fails the whole parse rather than being skipped.
    TRY(validate(selector, direction));
    const std::string* label = string_member(*props, "node.description");
    // The label falls back from the description to the nick, then to the node name itself.
    if (!label) label = string_member(*props, "node.nick");
    if (!label) label = node_name;
    devices.push_back({std::move(selector), *label, std::string(direction), "pipewire",
                       default_node && *default_node == *node_name, true});
  }
  // Ordering by label, then selector, gives a stable order whatever order pw-dump used. Entries
  // equal on both keys keep their dump order.
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.selector < b.selector;
  });
  return devices;
}

Result<std::vector<Device>> discover(std::string_view direction) {
  return discover(direction, DiscoveryOptions{});
}

Result<std::vector<Device>> discover(std::string_view direction, const DiscoveryOptions& options) {
  // Standard input and standard error are null, so the child cannot wait for input, and only its
  // standard output is read.
  process::Command cmd(options.program);
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Null;
  auto started = process::Child::start(cmd);
  if (!started) {
    return fail(std::move(started.error())
                    .context("start pw-dump; install PipeWire tools for device discovery"));
  }
  // Output beyond the limit is read and dropped: the cut document then fails to parse.
  const process::CaptureOutcome captured = TRY(process::capture(
      *started, options.time_limit, {options.max_bytes, process::Keep::First}, {}, options.poll));
  // A descendant that keeps the pipe open must not hold the caller past the limit either.
  if (!captured.status || !captured.complete) return fail("PipeWire discovery timed out");
  // An exit that is not a success is reported as a connection failure, not as an empty list.
  if (!captured.status->success()) {
    return fail("cannot connect to PipeWire; check the user audio service");
  }
  return parse_inventory(captured.out.data, direction);
}

json::Value inventory_from(std::string_view direction, std::string_view selected,
                           const Result<std::vector<Device>>& discovered) {
  std::vector<Device> devices{Device::system_default(direction)};
  json::Value error;
  // On failure the rendered error goes into the "error" field. The list still holds the system
  // default.
  if (discovered) {
    devices.insert(devices.end(), discovered->begin(), discovered->end());
  } else {
    error = discovered.error().render();
  }
  // A non-default selection that was not found is kept as an unavailable entry. For example,
  // "hw:1" becomes "hw:1 (unavailable)" with backend "alsa", while a "pipewire:" selector keeps
  // backend "pipewire".
  if (!is_default(selected) && std::none_of(devices.begin(), devices.end(), [&](const Device& d) {
        return d.selector == selected;
      })) {
    devices.push_back(
        {std::string(selected), std::string(selected) + " (unavailable)", std::string(direction),
         std::string(selected.starts_with(kPipewirePrefix) ? "pipewire" : kGenericBackend), false,
         false});
  }
  json::Value list = json::Value::array();
  for (const Device& d : devices) list.push_back(d.to_json());
  // "error" stays a null value when discovery succeeded.
  return json::Value::object({{"devices", std::move(list)},
                              {"direction", direction},
                              {"error", std::move(error)},
                              {"schema_version", 1},
                              {"selected", selected}});
}

json::Value inventory(std::string_view direction, std::string_view selected) {
  return inventory_from(direction, selected, discover(direction));
}

json::Value status(std::string_view requested, const std::optional<std::string>& effective,
                   const std::optional<std::string>& error) {
  return json::Value::object(
      {{"effective", effective}, {"error", error}, {"requested", requested}});
}

Result<Device> resolve(std::string_view selector, std::string_view direction) {
  return resolve(selector, direction, DiscoveryOptions{});
}

Result<Device> resolve(std::string_view selector, std::string_view direction,
                       const DiscoveryOptions& options) {
  // Validation runs before discovery, so a malformed selector never starts pw-dump.
  TRY(validate(selector, direction));
  std::vector<Device> devices = TRY(discover(direction, options));
  auto first = std::find_if(devices.begin(), devices.end(),
                            [&](const Device& d) { return d.selector == selector; });
  if (first == devices.end()) {
    return fail(fmt::format("audio device unavailable: {}; refresh audio-devices or select default",
                            selector));
  }
  // The search restarts after the first match. A second device with the same selector makes the
  // request ambiguous.
  if (std::find_if(std::next(first), devices.end(),
                   [&](const Device& d) { return d.selector == selector; }) != devices.end()) {
    return fail(fmt::format("ambiguous audio device: {}", selector));
  }
  return *first;
}

// Returns an empty list when the inventory has no "devices" array. Missing keys become empty JSON
// values, and "selector" is renamed to "value".
std::vector<json::Value> schema_choices(const json::Value& inventory) {
  std::vector<json::Value> out;
  const json::Value* devices = member(inventory, "devices");
  if (!devices || !devices->is_array()) return out;
  for (const json::Value& device : devices->items()) {
    auto copy = [&](std::string_view key) {
      const json::Value* v = member(device, key);
      return v ? *v : json::Value();
    };
    out.push_back(json::Value::object({{"available", copy("available")},
                                       {"backend", copy("backend")},
                                       {"label", copy("label")},
                                       {"value", copy("selector")}}));
  }
  return out;
}

}  // namespace kestrune::audio_devices
