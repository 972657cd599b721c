#pragma once
// The setup checks: every finding about the installation as one record, in a fixed order, so
// that a script sees them all before the failure.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/paths.hpp"
#include "runtime_inventory/isolated_probe.hpp"
#include "setup/apply.hpp"

namespace kestrune::setup {

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
  std::optional<std::string> remediation;  // absent for every passing check
  friend bool operator==(const Check&, const Check&) = default;
};

Check ok(std::string name, std::string detail);
Check fail(std::string name, std::string detail, std::string remediation);

// {name, ok, detail, remediation} in that order (remediation null when absent).
json::Value to_json(const Check& check);

// Checks 1 to 11 with the probe and engine loader given.
std::vector<Check> checks_with(const std::string& config_path, const paths::AppPaths& paths,
                               const runtime_inventory::ProbeOperation& probe,
                               const EngineLoader& load);
// The real probe and engine, then the configured audio output.
std::vector<Check> checks(const std::string& config_path, const paths::AppPaths& paths);

// "ok"/"error", the name padded to 9, the detail; "  fix: <remediation>" below when there is one.
std::string checks_text(const std::vector<Check>& list);

// Prints the checks as text or pretty JSON, then fails with "setup checks failed" when one failed.
Result<void> print_checks(const std::string& config_path, const paths::AppPaths& paths, bool json);
Result<void> print_check_list(const std::vector<Check>& list, bool json);
// One compact line {"checks":[...],"event":"checks"}, then the same failure rule.
Result<void> print_checks_event(const std::string& config_path, const paths::AppPaths& paths);
Result<void> print_check_list_event(const std::vector<Check>& list);

}  // namespace kestrune::setup
