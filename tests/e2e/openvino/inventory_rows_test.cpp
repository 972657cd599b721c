// The OpenVINO rows of the runtime inventory, proved through the runtime driver's own probe
// children against the stand-in named in the environment.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/harness.hpp"
#include "support/openvino_support.hpp"

namespace kestrune::testing {
namespace {

// The test driver built beside the program, whose inventory command starts the program's probe
// children.
std::string driver() { return build_dir() + "/tests/drivers/kestrune-runtime-driver"; }

struct RowsCase {
  const char* name;
  const char* devices_env;  // "" for the plugins.xml list
  // Expected errors of the auto, cpu, gpu and npu rows ("" for a ready row).
  std::array<std::string, 4> errors;
};

class OpenvinoInventoryRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(OpenvinoInventoryRows, AreProvedByLoadingTheRuntime) {
  TempHome home;
  TempDir dir;
  // The library and plugins.xml are named only through the environment, while the configuration
  // names the npu device.
  home.env["KESTRUNE_OPENVINO_LIBRARY"] = openvino_fake_dir() + "/libopenvino_c.so";
  home.env["KESTRUNE_OPENVINO_PLUGINS"] = openvino_fake_dir() + "/plugins.xml";
  if (*GetParam().devices_env) home.env["OPENVINO_FAKE_DEVICES"] = GetParam().devices_env;
  write_file(dir / "config.toml",
             "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"npu\"\n");
  RunResult r = run_program({driver(), "inventory", dir / "config.toml"}, home.envp());
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = json::parse(r.out);
  ASSERT_TRUE(rows) << rows.error().render();
  // Same order as RowsCase::errors, so a row's position here selects its expected error.
  const std::array<std::string, 4> devices = {"auto", "cpu", "gpu", "npu"};
  std::size_t seen = 0;
  for (const json::Value& row : rows->items()) {
    // Rows of other runtimes are ignored.
    if (row.find("runtime")->as_string() != "openvino") continue;
    const std::string device = row.find("device")->as_string();
    SCOPED_TRACE(device);
    const auto at = std::find(devices.begin(), devices.end(), device);
    ASSERT_NE(at, devices.end());
    // For example, a "gpu" row sits at index 2 and takes errors[2].
    const std::string& error = GetParam().errors[static_cast<std::size_t>(at - devices.begin())];
    EXPECT_TRUE(row.find("discovered")->as_bool());
    // Only the npu row matches the configuration's device.
    EXPECT_EQ(row.find("configured")->as_bool(), device == "npu");
    EXPECT_EQ(row.find("ready")->as_bool(), error.empty());
    const auto& errors = row.find("errors")->items();
    if (error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].as_string(), error);
    }
    ++seen;
  }
  // Exactly four OpenVINO rows must have been checked.
  EXPECT_EQ(seen, 4u);
}

// With only CPU listed, the auto and cpu rows are still ready, while the gpu and npu rows each
// carry one unavailability error.
INSTANTIATE_TEST_SUITE_P(
    Devices, OpenvinoInventoryRows,
    ::testing::Values(RowsCase{"AllListed", "", {"", "", "", ""}},
                      RowsCase{"CpuOnly",
                               "CPU",
                               {"", "", "requested device GPU is unavailable; available: [\"CPU\"]",
                                "requested device NPU is unavailable; available: [\"CPU\"]"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
