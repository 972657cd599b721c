#pragma once
// `setup runtime` without a selection: which runtimes and devices this machine can use and why.
// Everything is gathered first (library discovery, an isolated probe of every runtime and device
// pair, the PCI scan, the recommendation) and only then printed, as text for a person or as one
// JSON document for a script. Nothing is saved and nothing is cached between runs.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "hardware/hardware.hpp"
#include "runtime/discovery.hpp"
#include "runtime/probe_record.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace kestrune::setup {

// What the report reaches outside itself; tests point these at fake trees and a scripted probe.
struct RuntimeReportHooks {
  // The PCI device directory that is scanned for accelerators.
  std::filesystem::path pci_root = std::string(hardware::pci_devices_root);
  // The isolated probe run for each inventory row.
  runtime_inventory::ProbeHooks probe;
  // The environment and system directories discovery reads; absent: this process's own.
  std::optional<runtime::ProcessInputs> inputs;
  int out = STDOUT_FILENO;
};

// Everything the report shows, gathered before anything is printed.
struct RuntimeReport {
  runtime::LibraryPathReport libraries;
  std::vector<runtime_inventory::State> inventory;  // the twelve pairs, in inventory order
  hardware::HardwareReport hardware;
  hardware::Recommendation recommendation;
  std::optional<std::string> loader_environment;  // LD_LIBRARY_PATH as set, raw bytes
};

// Loads the configuration leniently (an invalid file reports on the defaults, silently) and
// gathers the report. Only an unreadable configuration file fails.
Result<RuntimeReport> gather_runtime_report(const std::string& config_file,
                                            const RuntimeReportHooks& hooks = {});

// The text form, every line ending with a line feed.
std::string runtime_report_text(const RuntimeReport& report);
// The JSON form as a generic value; fails only for a path that is not UTF-8.
Result<json::Value> runtime_report_value(const RuntimeReport& report);

// Gathers the report and prints it, pretty JSON (keys sorted at every depth) or text.
Result<void> print_runtime(const std::string& config_file, bool json,
                           const RuntimeReportHooks& hooks = {});

}  // namespace kestrune::setup
