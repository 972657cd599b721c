// Hardware detection over a fake PCI tree of 256 devices (goal: under 2 ms per scan).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hardware/hardware.hpp"

namespace {

namespace fs = std::filesystem;

// Builds the tree in a new directory made by mkdtemp and returns its path; the caller removes it
// when done.
fs::path make_tree(int count) {
  std::string pattern = (fs::temp_directory_path() / "kestrune-pci-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  // Each row holds a vendor id, a class code and a driver name. Devices take the rows in turn, so
  // 256 devices give 64 of each kind.
  const char* kinds[][3] = {{"0x10de", "0x030000", "nvidia"},
                            {"0x8086", "0x120000", "intel_vpu"},
                            {"0x8086", "0x030000", "i915"},
                            {"0x1002", "0x030000", "amdgpu"}};
  for (int i = 0; i < count; ++i) {
    // Eight devices share a bus, so device 10 becomes "0000:01:02.0", and 256 devices span buses
    // 00 to 1f.
    fs::path dev = root / fmt::format("0000:{:02x}:{:02x}.0", i / 8, i % 8);
    fs::create_directories(dev);
    const auto& k = kinds[i % 4];
    std::ofstream(dev / "vendor") << k[0] << "\n";
    std::ofstream(dev / "class") << k[1] << "\n";
    // The link is relative and its target is never created here, so it dangles.
    fs::create_symlink(fmt::format("../../../bus/pci/drivers/{}", k[2]), dev / "driver");
  }
  return root;
}

void BM_DetectAt256(benchmark::State& state) {
  const fs::path root = make_tree(256);
  // DoNotOptimize keeps each scan's result, so the call cannot be optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::hardware::detect_at(root));
  fs::remove_all(root);
}
BENCHMARK(BM_DetectAt256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
