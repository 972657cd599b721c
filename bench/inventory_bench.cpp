// The whole runtime inventory beside the sum of its probes' own times, in the same run: every
// row's probe goes through the inventory's probe-operation hook, which times the isolated probe
// child of the row's candidate; what the inventory adds is discovery and the bookkeeping of its
// twelve rows (aim: the whole at most 1.1 times the probes). The candidate is the ready
// audio.cpp stand-in provider, so eight rows start a probe child.
//
// Run from the build directory after `cmake --build build --target benchmarks`:
// ./bench/inventory_bench (it starts ./kestrune as the probe child).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "runtime/discovery.hpp"
#include "runtime_inventory/inventory.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_InventoryOverItsProbes(benchmark::State& state) {
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  backend::BackendConfig backend;
  backend.runtime = backend::Runtime::Vulkan;
  backend.device = "gpu";
  backend.library = (build / "tests/fakes/audiocpp/libaudiocpp.so").string();
  const fs::path config_file = fs::temp_directory_path() / "kestrune-inventory-bench.toml";
  const runtime::ProcessInputs inputs = runtime::ProcessInputs::from_process();

  runtime_inventory::ProbeHooks child;
  child.program = (build / "kestrune").string();
  double probes = 0.0;
  runtime_inventory::ProbeHooks hooks = child;
  // The probe's own time: its child, from the candidate as the inventory resolves it.
  const runtime::LibraryPathReport report = runtime::discover(backend, config_file, inputs);
  hooks.operation = [&](const backend::BackendConfig& candidate, const fs::path&) {
    const backend::BackendConfig resolved = runtime_inventory::resolve(candidate, report);
    const auto started = Clock::now();
    runtime_inventory::Probe probe = runtime_inventory::probe_resolved(resolved, child);
    probes += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return probe;
  };

  std::vector<double> whole_ms, probes_ms;
  std::size_t ready = 0;
  for (auto _ : state) {
    probes = 0.0;
    const auto started = Clock::now();
    const auto rows = runtime_inventory::inventory(backend, config_file, hooks, inputs);
    whole_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    probes_ms.push_back(probes);
    ready = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.probe.ready; });
  }
  state.counters["inventory_ms"] = median(whole_ms);
  state.counters["probes_ms"] = median(probes_ms);
  state.counters["ratio"] = median(whole_ms) / median(probes_ms);
  state.counters["ready_rows"] = static_cast<double>(ready);
}
BENCHMARK(BM_InventoryOverItsProbes)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
