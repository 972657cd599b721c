// A test-only program around the runtime probes, the inventory and hardware detection:
//   inventory CONFIG         the twelve rows in document form
//   probe CONFIG             the probe of CONFIG's backend table in document form
//   apply CONFIG             the same through the acceptance rule
//   hardware ROOT CONFIG     {"hardware": the scan of ROOT, "recommendation": ...}
//   rename-before-reexec FROM TO ARGS...
//                            the program's own entry with ARGS, where a command that starts
//                            itself again with a loader path renames FROM onto TO just before
//                            (the new image, started with the same arguments, finds FROM gone)
// Any other arguments run the program's own entry, so that this program's children, started
// as /proc/self/exe, play the probe roles.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "cli/dispatch_arms.hpp"
#include "cli/entry.hpp"
#include "config/config.hpp"
#include "hardware/hardware.hpp"
#include "runtime/discovery.hpp"
#include "runtime_inventory/inventory.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace {

using namespace kestrune;

Result<json::Value> run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const std::string& config_file = args.back();
  config::Config config = TRY(config::Config::load(config_file));
  if (command == "inventory")
    return runtime_inventory::to_value(runtime_inventory::inventory(config.backend, config_file));
  if (command == "probe")
    return runtime_inventory::to_value(runtime_inventory::probe(config.backend, config_file));
  if (command == "apply") {
    runtime_inventory::Probe probe = TRY(runtime_inventory::apply_with(config, config_file));
    return runtime_inventory::to_value(probe);
  }
  hardware::HardwareReport report = hardware::detect_at(args[1]);
  hardware::ProviderAvailability availability =
      hardware::provider_availability(config, runtime::discover(config.backend, config_file));
  json::Value out = json::Value::object({
      {"hardware", hardware::to_value(report)},
      {"recommendation", hardware::to_value(hardware::recommend(report, availability))},
  });
  return out;
}

bool is_driver_command(const std::vector<std::string>& args) {
  if (args.size() == 2) return args[0] == "inventory" || args[0] == "probe" || args[0] == "apply";
  return args.size() == 3 && args[0] == "hardware";
}

// The two paths of rename-before-reexec.
const char* rename_from = nullptr;
const char* rename_to = nullptr;

void rename_before_reexec() {
  if (::rename(rename_from, rename_to) != 0) {
    (void)write_all(STDERR_FILENO, "driver: rename before re-exec failed\n");
    _exit(70);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "rename-before-reexec") {
    rename_from = argv[2];
    rename_to = argv[3];
    cli::set_before_reexec_for_testing(rename_before_reexec);
    argv[3] = argv[0];
    return cli::entry(argc - 3, argv + 3);
  }
  if (!is_driver_command(args)) return cli::entry(argc, argv);
  auto value = run(args);
  Result<std::string> text = value ? json::write_pretty(*value) : fail(value.error());
  if (!text) {
    (void)write_all(STDERR_FILENO, "kestrune: " + text.error().render() + "\n");
    return 1;
  }
  return write_all(STDOUT_FILENO, *text + "\n") ? 0 : 1;
}
