// The whole inventory and the acceptance rule through the runtime driver, whose own children
// play the probe roles.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

std::string driver() { return build_dir() + "/tests/drivers/kestrune-runtime-driver"; }

// The driver's `inventory` subcommand prints a JSON array with one row per runtime and device
// pair. The configured vulkan/"GPU" candidate must be the only row marked `configured`.
TEST(InventoryDriver, AudiocppRowsAreProvedThroughTwoChildren) {
  TempHome home;
  TempDir dir;
  const std::string library = fakes_build_dir() + "/audiocpp/libaudiocpp.so";
  write_file(dir / "config.toml",
             "[backend]\nruntime = \"vulkan\"\ndevice = \"GPU\"\nlibrary = \"" + library + "\"\n");
  RunResult r = run_program({driver(), "inventory", dir / "config.toml"}, home.envp());
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = json::parse(r.out);
  ASSERT_TRUE(rows) << rows.error().render();
  ASSERT_EQ(rows->items().size(), 12u);
  for (const json::Value& row : rows->items()) {
    const std::string runtime = row.find("runtime")->as_string();
    const std::string device = row.find("device")->as_string();
    SCOPED_TRACE(runtime + "/" + device);
    // Rows hold the device lower-cased, so the "GPU" from the config matches the row "gpu".
    EXPECT_EQ(row.find("configured")->as_bool(), runtime == "vulkan" && device == "gpu");
    // OpenVINO rows are still checked for `configured` above; only their readiness is skipped.
    if (runtime == "openvino") continue;  // depends on what the machine has installed
    EXPECT_EQ(row.find("source")->as_string(), "configured");
    EXPECT_TRUE(row.find("discovered")->as_bool());
    EXPECT_TRUE(row.find("ready")->as_bool());
    EXPECT_TRUE(row.find("errors")->items().empty());
  }
}

TEST(InventoryDriver, RejectedCandidateLeavesTheFileAlone) {
  TempHome home;
  TempDir dir;
  // The library path names a file that is never created, so `apply` must reject the candidate.
  const std::string config =
      "[backend]\nruntime = \"cuda\"\nlibrary = \"" + (dir / "absent.so") + "\"\n";
  write_file(dir / "config.toml", config);
  RunResult r = run_program({driver(), "apply", dir / "config.toml"}, home.envp());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The whole standard error is compared, including the trailing line feed, and standard output
  // must stay empty.
  EXPECT_EQ(r.err,
            "kestrune: runtime candidate rejected; config unchanged: required complete audio.cpp "
            "provider library missing; inspect paths and supply --dir /absolute/runtime\n");
  // The config must be byte-identical to what was written before the rejected `apply`.
  EXPECT_EQ(read_file(dir / "config.toml"), config);
}

}  // namespace
}  // namespace kestrune::testing
