#pragma once
// The outcome of one isolated runtime probe, and one row of the runtime inventory. A probe
// crosses a process boundary: the probe child prints it as one compact JSON line and the parent
// reads it back strictly. Inside the parent both records also become generic JSON values
// (members sorted by key) that setup embeds in its machine-readable output.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/backend.hpp"

namespace kestrune::runtime_inventory {

// What a probe observed.
struct Evidence {
  std::vector<std::string> versions;
  bool provider_registration = false;
  std::vector<std::string> available_devices;
  std::optional<std::string> selected_device;
  std::optional<std::filesystem::path> provider_path;
  bool model_inference_verified = false;

  bool operator==(const Evidence&) const = default;
};

struct Probe {
  bool loadable = false;
  std::optional<bool> device_accessible;
  bool ready = false;
  Evidence evidence;
  std::vector<std::string> errors;  // each a whole error chain on one line

  // The empty probe carrying only the error that ended it.
  static Probe failure(const Error& error);

  bool operator==(const Probe&) const = default;
};

// The typed record, members in declared order, absent optionals as null. Fails with "path
// contains invalid UTF-8 characters" for a provider path that is not UTF-8.
Result<json::Value> to_record(const Probe& probe);
// One line of compact JSON (without the newline), as the probe child prints it.
Result<std::string> to_compact(const Probe& probe);
// Reads the probe child's output: one JSON object, surrounding white space allowed.
Result<Probe> read_probe(std::string_view text);
// The generic value: the same members, sorted by key.
Result<json::Value> to_value(const Probe& probe);

// One row of the runtime inventory: a runtime and device pair with what is known about it. Only
// ever written.
struct State {
  backend::Runtime runtime = backend::Runtime::Default;
  std::string device;            // "auto", "cpu", "gpu" or "npu"
  bool supported = true;         // every row the inventory lists is supported
  bool discovered = false;       // the runtime's library was located and is a file
  std::string source;            // "configured", "environment", "package", "system" or "candidate"
  bool configured = false;       // the saved configuration's runtime and device
  Probe probe;                   // flattened into the row's object
  backend::BackendConfig paths;  // the candidate backend table that was probed
  std::vector<std::string> remediation;
};

// The generic value of one row (the probe's members beside the row's own, all sorted by key).
Result<json::Value> to_value(const State& state);
// The rows as a JSON array value, in order.
Result<json::Value> to_value(const std::vector<State>& states);

}  // namespace kestrune::runtime_inventory
