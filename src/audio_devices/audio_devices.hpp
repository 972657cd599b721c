#pragma once
// The desktop's PipeWire audio endpoints: listed from a fresh `pw-dump` on every call, named by
// stable selectors ("default", or "pipewire:" and the node name), checked, resolved for pinned
// playback, and reported as small JSON documents whose members are sorted by key.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kestrune::audio_devices {

struct Device {
  std::string selector;   // "default", "pipewire:<node.name>", or a saved selector not found
  std::string label;      // human-readable name
  std::string direction;  // the direction it was listed for
  std::string backend;    // "pipewire", "default", or the generic layer's name for a saved one
  bool is_default = false;
  bool available = false;

  // {selector "default", label "System default", backend "default", default, available}.
  static Device system_default(std::string_view direction);
  json::Value to_json() const;
  bool operator==(const Device&) const = default;
};

// The bounds of one discovery. Tests shorten them or name another program.
struct DiscoveryOptions {
  std::string program = "pw-dump";
  std::chrono::milliseconds time_limit{2000};
  std::chrono::milliseconds poll{10};
  std::size_t max_bytes = 8 * 1024 * 1024;
};

// Runs `pw-dump` (2 s, 8 MiB at most) and lists the nodes of `direction` ("input" for capture,
// anything else for playback).
Result<std::vector<Device>> discover(std::string_view direction);
Result<std::vector<Device>> discover(std::string_view direction, const DiscoveryOptions& options);

// The parsing half of discovery, on a complete `pw-dump` output.
Result<std::vector<Device>> parse_inventory(std::string_view bytes, std::string_view direction);

// Empty, or "default" in any ASCII case (no trimming).
bool is_default(std::string_view selector);

// The inventory object {devices, direction, error, schema_version, selected} from the outcome of
// a discovery: the system default first, the discovered devices, then `selected` marked
// unavailable when no entry has it.
json::Value inventory_from(std::string_view direction, std::string_view selected,
                           const Result<std::vector<Device>>& discovered);
// inventory_from with a fresh discovery; never fails (the error goes into the object).
json::Value inventory(std::string_view direction, std::string_view selected);

// {effective, error, requested}, null for the absent ones.
json::Value status(std::string_view requested, const std::optional<std::string>& effective,
                   const std::optional<std::string>& error);

// The present node that a pinned selector names.
Result<Device> resolve(std::string_view selector, std::string_view direction);
Result<Device> resolve(std::string_view selector, std::string_view direction,
                       const DiscoveryOptions& options);

// The selector rules.
Result<void> validate(std::string_view selector, std::string_view direction);

// One {available, backend, label, value} object per entry of the inventory's "devices".
std::vector<json::Value> schema_choices(const json::Value& inventory);

}  // namespace kestrune::audio_devices
