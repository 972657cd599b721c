// Hardware detection and the recommendation as setup's report prints them, through the runtime
// driver over a fake PCI tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Both tests run the driver with the `hardware` subcommand, a PCI directory and a config path,
// under the temporary home's environment.
std::string driver() { return build_dir() + "/tests/drivers/kestrune-runtime-driver"; }

TEST(HardwareDriver, NvidiaGpuWithAnExternalProviderIsRecommendedThroughCuda) {
  TempHome home;
  TempDir dir;
  // One fake device: a vendor file, a class file, and a `driver` symlink whose last component
  // names the driver. The vendor is written as "0x10DE" and is expected back lower-cased as
  // "0x10de".
  fs::create_directories(dir / "pci/0000:01:00.0");
  write_file(dir / "pci/0000:01:00.0/vendor", "0x10DE\n");
  write_file(dir / "pci/0000:01:00.0/class", "0x030000\n");
  fs::create_symlink("../../../bus/pci/drivers/nvidia", dir / "pci/0000:01:00.0/driver");
  // The config selects the cuda runtime with the fake provider library. The report therefore shows
  // the provider detected but `ready` false.
  write_file(dir / "config.toml", "[backend]\nruntime = \"cuda\"\nlibrary = \"" +
                                      fakes_build_dir() + "/audiocpp/libaudiocpp.so\"\n");
  RunResult r = run_program({driver(), "hardware", dir / "pci", dir / "config.toml"}, home.envp());
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is compared byte for byte, so the alphabetical key order, the two-space indentation
  // and the final line feed are all part of the expectation.
  EXPECT_EQ(r.out, R"({
  "hardware": {
    "cuda_gpu": true,
    "devices": [
      {
        "address": "0000:01:00.0",
        "capabilities": [
          "cuda",
          "vulkan-candidate"
        ],
        "class": "0x030000",
        "driver": "nvidia",
        "vendor": "0x10de"
      }
    ],
    "errors": [],
    "intel_gpu": false,
    "intel_npu": false,
    "vulkan_candidate": true
  },
  "recommendation": {
    "detail": "Recommended for detected hardware: NVIDIA GPU through CUDA; provider detected, Apply still runs the isolated and model-backed proof",
    "device": "gpu",
    "hardware_detected": true,
    "label": "NVIDIA GPU through CUDA",
    "provider_detected": true,
    "ready": false,
    "runtime": "cuda"
  }
}
)");
}

TEST(HardwareDriver, MissingPciDirectoryFallsBackToCpu) {
  TempHome home;
  TempDir dir;
  // The PCI directory does not exist and no config file is written. The run still succeeds,
  // recording the OS error as a string and recommending the packaged CPU provider on the default
  // runtime.
  RunResult r =
      run_program({driver(), "hardware", dir / "absent", dir / "config.toml"}, home.envp());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"inspect PCI devices at " + (dir / "absent") +
                       ": No such file or directory (os error 2)\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"label\": \"packaged CPU provider\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"runtime\": \"default\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrune::testing
