#pragma once
// The runtime inventory: every runtime and device pair the program knows, whether its native
// library was found and where it came from, whether it is the saved choice, and what an isolated
// probe of it says, with a line telling the user how to make it work.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "config/backend.hpp"
#include "runtime/discovery.hpp"
#include "runtime/probe_record.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace kestrune::runtime_inventory {

// One runtime of the inventory: its devices in order, the backend kind its candidates use and
// what must be installed for it. Setup's runtime report reads the same table.
struct RuntimeRow {
  backend::Runtime runtime;
  std::span<const std::string_view> devices;
  std::string_view kind;
  std::string_view requirement;
};

// default, cuda, vulkan, hip, openvino: twelve runtime and device pairs in all.
std::span<const RuntimeRow> runtime_rows();
// What must be installed for `runtime`.
std::string_view requirement(backend::Runtime runtime);
// The one remediation line of a row.
std::string remediation(backend::Runtime runtime, std::string_view device);

// The twelve rows for the configuration's backend table, each probed in turn. Never fails.
// Native libraries are discovered once for all rows: discovery reads only the table's library
// settings, which every row shares.
std::vector<State> inventory(
    const backend::BackendConfig& backend, const std::filesystem::path& config_file,
    const ProbeHooks& hooks = {},
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());
// The same over a discovery the caller has already made for the same table and inputs.
std::vector<State> inventory(const backend::BackendConfig& backend,
                             const std::filesystem::path& config_file,
                             const runtime::LibraryPathReport& report, const ProbeHooks& hooks,
                             const runtime::ProcessInputs& inputs);

}  // namespace kestrune::runtime_inventory
