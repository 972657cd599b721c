// The runtime probe role over the OpenVINO stand-in: the runtime loaded in the child, its version
// and devices as evidence, and the device check.
#include <gtest/gtest.h>

#include "config/backend.hpp"
#include "runtime/probe_record.hpp"
#include "support/harness.hpp"
#include "support/openvino_support.hpp"

namespace kestrune::testing {
namespace {

struct RoleCase {
  const char* name;
  const char* device;
  const char* devices_env;  // "" for the plugins.xml list
  const char* variant;      // "" for the stand-in itself
  bool ready;
  std::vector<std::string> devices;
  std::vector<std::string> errors;
};

class OpenvinoInventoryRole : public ::testing::TestWithParam<RoleCase> {};

TEST_P(OpenvinoInventoryRole, ProbesTheStandIn) {
  const RoleCase& c = GetParam();
  TempHome home;
  const std::string dir = *c.variant ? openvino_variant_dir(c.variant) : openvino_fake_dir();
  if (*c.devices_env) home.env["OPENVINO_FAKE_DEVICES"] = c.devices_env;
  backend::BackendConfig b;
  b.kind = "supertonic";
  b.runtime = backend::Runtime::Openvino;
  b.device = c.device;
  b.openvino_library = dir + "/libopenvino_c.so";
  b.openvino_plugins = dir + "/plugins.xml";
  // The role exits 0 even for a device that is not ready, because readiness and errors travel in
  // the printed probe record.
  const RunResult r = run_kestrune(home, {"__inventory-probe", b.to_json().value()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto probe = runtime_inventory::read_probe(r.out);
  ASSERT_TRUE(probe) << probe.error().render();
  EXPECT_EQ(probe->ready, c.ready);
  EXPECT_EQ(probe->errors, c.errors);
  EXPECT_EQ(probe->evidence.available_devices, c.devices);
  if (!*c.variant) {
    EXPECT_EQ(probe->evidence.versions,
              (std::vector<std::string>{"OpenVINO 2025.1.0-0-kestrune-fake (OpenVINO Runtime "
                                        "stand-in)"}));
  }
}

// GpuIndexed shows indexed device names kept as the runtime lists them. NpuMissing shows the error
// names what is available. OldRuntime fails on its version, so no devices are reported.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpenvinoInventoryRole,
    ::testing::Values(
        RoleCase{"Auto", "auto", "", "", true, {"CPU", "GPU", "NPU"}, {}},
        RoleCase{"Npu", "npu", "", "", true, {"CPU", "GPU", "NPU"}, {}},
        RoleCase{"GpuIndexed", "gpu", "CPU,GPU.0,GPU.1", "", true, {"CPU", "GPU.0", "GPU.1"}, {}},
        RoleCase{"NpuMissing",
                 "npu",
                 "CPU",
                 "",
                 false,
                 {"CPU"},
                 {"requested device NPU is unavailable; available: [\"CPU\"]"}},
        RoleCase{"OldRuntime",
                 "cpu",
                 "",
                 "old-version",
                 false,
                 {},
                 {"load OpenVINO C library " + openvino_variant_dir("old-version") +
                  "/libopenvino_c.so: OpenVINO 2024.6.0-0-kestrune-fake is older than 2025.1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
