// The product's own executable playing the runtime probe role, with the provider stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "base/json.hpp"
#include "config/backend.hpp"
#include "runtime/probe_record.hpp"
#include "runtime_inventory/isolated_probe.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// `canonical` resolves the fake's directory to an absolute path without links, so the
// `provider_path` printed by the probe can be matched exactly; it throws if the directory is
// missing.
std::string fake_dir() { return fs::canonical(fakes_build_dir() + "/audiocpp"); }
std::string fake_library() { return fake_dir() + "/libaudiocpp.so"; }

// A candidate that points both its library and its library search directory at the fake provider,
// for the given runtime and device.
backend::BackendConfig audiocpp_candidate(backend::Runtime runtime, const std::string& device) {
  backend::BackendConfig b;
  b.runtime = runtime;
  b.device = device;
  b.library = fake_library();
  b.library_dirs = {fake_dir()};
  return b;
}

RunResult run_role(TempHome& home, const backend::BackendConfig& candidate) {
  // The child is given the fake's directory on `LD_LIBRARY_PATH`, and the candidate travels as a
  // JSON command-line argument.
  home.env["LD_LIBRARY_PATH"] = fake_dir();
  return run_kestrune(home, {"__inventory-probe", candidate.to_json().value()});
}

// Expects exactly one record ending in "}\n". When the record fails to parse, it returns a default
// `Probe`, so the caller's comparisons fail instead of dereferencing an error.
runtime_inventory::Probe read_line(const RunResult& r) {
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  auto probe = runtime_inventory::read_probe(r.out);
  EXPECT_TRUE(probe) << probe.error().render();
  return probe ? *probe : runtime_inventory::Probe{};
}

TEST(InventoryProbeRole, ReadyVulkanCandidatePrintsItsRecordByteForByte) {
  TempHome home;
  RunResult r = run_role(home, audiocpp_candidate(backend::Runtime::Vulkan, "GPU"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The device is given as "GPU" and printed back as "gpu". `ready` is true while
  // `device_accessible` is null and `model_inference_verified` is false.
  EXPECT_EQ(r.out,
            R"({"loadable":true,"device_accessible":null,"ready":true,"evidence":{"versions":)"
            R"(["audio.cpp C ABI 0.1"],"provider_registration":true,"available_devices":)"
            R"(["vulkan"],"selected_device":"gpu","provider_path":")" +
                fake_library() + R"(","model_inference_verified":false},"errors":[]})" + "\n");
}

TEST(InventoryProbeRole, DeviceInvalidForTheRuntimeAfterAGoodProvider) {
  TempHome home;
  // A CUDA runtime with device "npu": the provider loads but the candidate is not ready. The role
  // still exits 0 and records the reason as its only error.
  RunResult r = run_role(home, audiocpp_candidate(backend::Runtime::Cuda, "npu"));
  EXPECT_EQ(r.status, 0);
  runtime_inventory::Probe p = read_line(r);
  EXPECT_TRUE(p.loadable);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.evidence.provider_path, fs::path(fake_library()));
  EXPECT_EQ(p.errors, std::vector<std::string>{"backend device npu is invalid for runtime Cuda"});
}

TEST(InventoryProbeRole, ProviderFailureIsRecordedNotRaised) {
  TempHome home;
  // The abort directive makes the provider die with SIGABRT. The role exits 0 and reports the
  // signal inside a failure record instead of failing itself.
  home.env["AUDIOCPP_FAKE_DIRECTIVES"] = "abort registry_create";
  RunResult r = run_role(home, audiocpp_candidate(backend::Runtime::Default, "cpu"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_line(r), runtime_inventory::Probe::failure(
                              Error("audio.cpp provider probe failed with signal: 6 (SIGABRT)")));
}

TEST(InventoryProbeRole, ChattyProviderFailureArrivesWithItsLastLine) {
  TempHome home;
  // The provider writes 200000 bytes to standard error before failing. The 5 second bound checks
  // that this volume does not stall the probe, and the error keeps both the start of that output
  // and the final line.
  home.env["AUDIOCPP_FAKE_DIRECTIVES"] = "registry_stderr_bytes 200000; fail registry_create";
  const auto started = std::chrono::steady_clock::now();
  RunResult r = run_role(home, audiocpp_candidate(backend::Runtime::Default, "cpu"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  runtime_inventory::Probe p = read_line(r);
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_TRUE(p.errors[0].starts_with("audio.cpp provider probe failed: eee"));
  EXPECT_TRUE(p.errors[0].ends_with("\nkestrune: audio.cpp registry creation failed (7)"));
}

// `library` and `plugins` say which OpenVINO paths the candidate sets. An empty `error` means the
// expected message is built in the test from the temporary paths.
struct OpenvinoCase {
  const char* name;
  bool library;
  bool plugins;
  const char* error;
};

class InventoryProbeOpenvino : public ::testing::TestWithParam<OpenvinoCase> {};

TEST_P(InventoryProbeOpenvino, LoadsNothingWithoutItsFiles) {
  TempHome home;
  TempDir dir;
  // Both files always exist, though empty. The two missing-file errors therefore come from the
  // unset config fields, not from absent files.
  write_file(dir / "libopenvino_c.so", "");
  write_file(dir / "plugins.xml", "");
  backend::BackendConfig b;
  b.kind = "supertonic";
  b.runtime = backend::Runtime::Openvino;
  if (GetParam().library) b.openvino_library = dir / "libopenvino_c.so";
  if (GetParam().plugins) b.openvino_plugins = dir / "plugins.xml";
  RunResult r = run_role(home, b);
  EXPECT_EQ(r.status, 0);
  // Both files located: the empty library is then opened, and the loader's reason follows.
  const std::string error = *GetParam().error
                                ? std::string(GetParam().error)
                                : "load OpenVINO C library " + (dir / "libopenvino_c.so") + ": " +
                                      (dir / "libopenvino_c.so") + ": file too short";
  EXPECT_EQ(read_line(r), runtime_inventory::Probe::failure(Error(error)));
}

INSTANTIATE_TEST_SUITE_P(
    Files, InventoryProbeOpenvino,
    ::testing::Values(OpenvinoCase{"NoLibrary", false, true, "missing OpenVINO C library"},
                      OpenvinoCase{"NoPlugins", true, false, "missing plugins.xml"},
                      OpenvinoCase{"BothLocated", true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InventoryProbeRole, CandidateThatDoesNotDecodeFailsWithNothingOnStdout) {
  TempHome home;
  // Three inputs that do not decode: text that is not JSON, an object with an unknown field, and
  // an array. Each must exit 1 with nothing on standard output.
  for (const char* bad : {"not json", R"({"kind":"audiocpp","bogus":1})", "[]"}) {
    RunResult r = run_kestrune(home, {"__inventory-probe", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_TRUE(r.err.starts_with("kestrune: ")) << r.err;
  }
}

TEST(InventoryProbeRole, ParentReadsTheRealChild) {
  // `probe()` runs in this test process, and `hooks.program` makes it start the real executable as
  // the child whose line it reads.
  runtime_inventory::ProbeHooks hooks;
  hooks.program = kestrune_binary();
  TempDir dir;
  runtime_inventory::Probe p =
      runtime_inventory::probe(audiocpp_candidate(backend::Runtime::Hip, "auto"),
                               dir / "config.toml", hooks, runtime::ProcessInputs{});
  // A HIP candidate with device "auto" comes back ready, listing "hip" and keeping "auto" as the
  // selected device.
  EXPECT_TRUE(p.ready) << (p.errors.empty() ? "" : p.errors[0]);
  EXPECT_EQ(p.evidence.available_devices, std::vector<std::string>{"hip"});
  EXPECT_EQ(p.evidence.selected_device, "auto");
}

TEST(InventoryProbeRole, HangingProviderTimesOutInsideTheChildAndIsReaped) {
  TempHome home;
  TempDir dir;
  home.env["AUDIOCPP_FAKE_DIRECTIVES"] = "hang registry_create";
  // The fake records its process id in this file, so the test can check afterwards that it is
  // gone.
  home.env["AUDIOCPP_FAKE_PID_FILE"] = dir / "pids";
  const auto started = std::chrono::steady_clock::now();
  RunResult r = run_role(home, audiocpp_candidate(backend::Runtime::Default, "cpu"));
  const auto took = std::chrono::steady_clock::now() - started;
  // Only a lower bound is checked: the run must have waited out a timeout of about 9 seconds or
  // more instead of returning early.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_line(r),
            runtime_inventory::Probe::failure(Error("audio.cpp provider probe timed out")));
  pid_t pid = std::stoi(read_file(dir / "pids"));
  // `kill` with signal 0 fails once no process, not even a zombie, holds that id, showing the hung
  // provider was killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "provider probe " << pid << " survived";
}

}  // namespace
}  // namespace kestrune::testing
