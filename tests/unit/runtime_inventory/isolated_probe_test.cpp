// The runtime probe's parent side over a scripted child, its child side over stand-in services,
// and the acceptance rule.
#include "runtime_inventory/isolated_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::runtime_inventory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Canonical path of the built provider directory, so it compares equal to the directory the parent
// derives from the library.
std::string fake_dir() { return fs::canonical(testing::fakes_build_dir() + "/audiocpp"); }
std::string fake_library() { return fake_dir() + "/libaudiocpp.so"; }

// The record the scripted child prints in the ready cases. Field for field it matches
// ready_probe(); device_accessible null maps to that probe's default.
const std::string ready_line =
    R"({"loadable":true,"device_accessible":null,"ready":true,"evidence":{"versions":)"
    R"(["audio.cpp C ABI 0.1"],"provider_registration":true,"available_devices":["cpu"],)"
    R"("selected_device":"cpu","provider_path":"/p/libaudiocpp.so",)"
    R"("model_inference_verified":false},"errors":[]})";

// The parsed form of ready_line. Every field not set here keeps Probe's default value.
Probe ready_probe() {
  Probe p;
  p.loadable = true;
  p.ready = true;
  p.evidence.versions = {"audio.cpp C ABI 0.1"};
  p.evidence.provider_registration = true;
  p.evidence.available_devices = {"cpu"};
  p.evidence.selected_device = "cpu";
  p.evidence.provider_path = fs::path("/p/libaudiocpp.so");
  return p;
}

// Starts every test from a scripted child with no behaviour switches, a log file of child starts
// inside the temporary directory, and the provider library from the build tree.
class ParentTest : public ::testing::Test {
 protected:
  ParentTest() {
    // These switches are process-wide environment variables, so any left over from an earlier test
    // are cleared first.
    for (const char* v : {"FAKE_PROBE_OUTPUT", "FAKE_PROBE_FLOOD", "FAKE_PROBE_SLEEP",
                          "FAKE_PROBE_SIGNAL", "FAKE_PROBE_EXIT", "FAKE_PROBE_STDERR"})
      ::unsetenv(v);
    ::setenv("FAKE_PROBE_LOG", log().c_str(), 1);
    hooks.program = testing::fakes_build_dir() + "/probe/kestrune-fake-probe";
    backend.library = fake_library();
  }
  ~ParentTest() override { ::unsetenv("FAKE_PROBE_LOG"); }

  // The scripted child writes this file when it starts, with its arguments, LD_LIBRARY_PATH and
  // "pid=".
  std::string log() const { return dir / "started.log"; }
  // An empty string means no child was ever started.
  std::string started() const { return testing::exists(log()) ? testing::read_file(log()) : ""; }
  // The config file path inside the temporary directory is not created. Relative library
  // directories are resolved against its directory, as RelativeDirectory shows.
  Probe run() { return probe(backend, dir / "config.toml", hooks, runtime::ProcessInputs{}); }
  // The process id the scripted child logged, once it is gone.
  void expect_child_gone() {
    std::string text = started();
    auto at = text.find("pid=");
    ASSERT_NE(at, std::string::npos) << text;
    pid_t pid = std::stoi(text.substr(at + 4));
    EXPECT_NE(::kill(pid, 0), 0) << "probe child " << pid << " survived";
  }

  TempDir dir;
  backend::BackendConfig backend;
  ProbeHooks hooks;
};

// One scripted child behaviour. Output, flood size, exit code and signal are handed over as the
// environment strings the child reads, with "" meaning the switch is off.
struct ChildCase {
  const char* name;
  std::string output;
  const char* flood;
  const char* exit_code;
  const char* signal;
  std::optional<std::string> error;  // nothing: the probe is `ready_probe()`
};

class ScriptedChild : public ParentTest, public ::testing::WithParamInterface<ChildCase> {};

// Whatever the child does, the parent yields exactly one Probe and leaves no child behind.
TEST_P(ScriptedChild, ReadsOneRecordOrFails) {
  const ChildCase& c = GetParam();
  ::setenv("FAKE_PROBE_OUTPUT", c.output.c_str(), 1);
  ::setenv("FAKE_PROBE_FLOOD", c.flood, 1);
  ::setenv("FAKE_PROBE_EXIT", c.exit_code, 1);
  ::setenv("FAKE_PROBE_SIGNAL", c.signal, 1);
  Probe result = run();
  if (c.error)
    EXPECT_EQ(result, Probe::failure(Error(*c.error)));
  else
    EXPECT_EQ(result, ready_probe());
  expect_child_gone();
}

// Cases: a valid line, unknown keys skipped, no output, two records, a non-object, a non-zero
// exit, a signal, and output over the limit.
INSTANTIATE_TEST_SUITE_P(
    Children, ScriptedChild,
    ::testing::Values(
        ChildCase{"ReadyLine", ready_line + "\n", "", "0", "", {}},
        ChildCase{"ExtraKeysAreSkipped",
                  ready_line.substr(0, ready_line.size() - 1) +
                      R"(,"later":{"a":[1,{"b":null}]}})" + "\n",
                  "",
                  "0",
                  "",
                  {}},
        ChildCase{"NothingPrinted", "", "", "0", "",
                  "read isolated probe evidence: EOF while parsing a value at line 1 column 0"},
        ChildCase{"TwoValues", ready_line + "\n" + ready_line + "\n", "", "0", "",
                  "read isolated probe evidence: trailing characters at line 2 column 1"},
        ChildCase{"NotAnObject", "[]\n", "", "0", "",
                  "read isolated probe evidence: invalid type: sequence, expected struct Probe at "
                  "line 1 column 2"},
        ChildCase{"ExitStatus", ready_line + "\n", "", "3", "",
                  "native probe terminated: exit status: 3"},
        ChildCase{"Signal", "", "", "0", "11", "native probe terminated: signal: 11 (SIGSEGV)"},
        ChildCase{"Flood", ready_line + "\n", "2000000", "0", "",
                  "read isolated probe evidence: probe output exceeds 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The child's logged command line is "__inventory-probe" followed by the candidate's JSON. Its
// LD_LIBRARY_PATH is exactly the provider library's directory and nothing inherited.
TEST_F(ParentTest, ChildGetsTheCandidateAndExactlyItsLibraryDirectories) {
  ::setenv("FAKE_PROBE_OUTPUT", (ready_line + "\n").c_str(), 1);
  ASSERT_EQ(run(), ready_probe());
  // resolve() gives the candidate the parent sends. Its library_dirs come from the configured
  // library's parent directory, since the backend named no directories itself.
  backend::BackendConfig candidate =
      resolve(backend, dir / "config.toml", runtime::ProcessInputs{});
  EXPECT_EQ(candidate.library_dirs, std::vector<std::string>{fake_dir()});
  std::string json = candidate.to_json().value();
  // starts_with allows further lines, such as the pid line, after these two.
  EXPECT_TRUE(
      started().starts_with("__inventory-probe " + json + "\nLD_LIBRARY_PATH=" + fake_dir() + "\n"))
      << started();
}

// The child sleeps for 30 seconds, but the 300 millisecond limit ends the probe with a timeout
// failure. expect_child_gone then shows the child was killed and reaped, not left running.
TEST_F(ParentTest, HangIsKilledAtTheLimitAndReaped) {
  ::setenv("FAKE_PROBE_SLEEP", "30", 1);
  hooks.limit = std::chrono::milliseconds(300);
  EXPECT_EQ(run(), Probe::failure(Error("native probe timed out after 300 milliseconds")));
  expect_child_gone();
}

// A candidate the parent must refuse, the edit that makes it so, and the exact failure expected.
struct RefusedCase {
  const char* name;
  std::function<void(backend::BackendConfig&, const std::string& dir)> change;
  std::string error;  // "{dir}" stands for the test's directory
};

class RefusedCandidate : public ParentTest, public ::testing::WithParamInterface<RefusedCase> {};

// The empty regular file "file" is created after the edit, before the run; FileAsDirectory and
// OpenvinoWithoutPlugins point at it. An empty log shows that no child started for any refused
// candidate.
TEST_P(RefusedCandidate, EndsBeforeAnyChildStarts) {
  GetParam().change(backend, dir.path());
  testing::write_file(dir / "file", "");
  std::string expected = GetParam().error;
  // Only the first "{dir}" is replaced, which is enough because every expected message holds at
  // most one.
  if (auto at = expected.find("{dir}"); at != std::string::npos)
    expected.replace(at, 5, dir.path());
  EXPECT_EQ(run(), Probe::failure(Error(expected)));
  EXPECT_EQ(started(), "");
}

// Shared ending of each "required ... missing" message.
const char* missing_suffix = " missing; inspect paths and supply --dir /absolute/runtime";

// Example: RelativeDirectory names "rel" and is reported as {dir}/rel, so a relative directory is
// resolved against the config file's directory before being refused.
INSTANTIATE_TEST_SUITE_P(
    Candidates, RefusedCandidate,
    ::testing::Values(
        RefusedCase{"MissingProvider",
                    [](auto& b, const std::string& d) { b.library = d + "/absent.so"; },
                    std::string("required complete audio.cpp provider library") + missing_suffix},
        RefusedCase{"CudaWithoutProvider",
                    [](auto& b, const std::string&) {
                      // With no provider library at all, a Cuda candidate is refused like one
                      // whose library is missing.
                      b.library.reset();
                      b.runtime = backend::Runtime::Cuda;
                    },
                    std::string("required complete audio.cpp provider library") + missing_suffix},
        RefusedCase{"FileAsDirectory",
                    [](auto& b, const std::string& d) { b.library_dirs = {d + "/file"}; },
                    "invalid dependency directory: {dir}/file"},
        RefusedCase{"RelativeDirectory",
                    [](auto& b, const std::string&) { b.library_dirs = {"rel"}; },
                    "invalid dependency directory: {dir}/rel"},
        RefusedCase{"MissingDirectory",
                    [](auto& b, const std::string& d) { b.library_dirs = {d + "/absent"}; },
                    "invalid dependency directory: {dir}/absent"},
        RefusedCase{"OpenvinoWithoutLibrary",
                    [](auto& b, const std::string&) {
                      // An OpenVINO candidate with no C library named.
                      b.runtime = backend::Runtime::Openvino;
                      b.kind = "supertonic";
                    },
                    std::string("required OpenVINO C library") + missing_suffix},
        RefusedCase{"OpenvinoWithoutPlugins",
                    [](auto& b, const std::string& d) {
                      b.runtime = backend::Runtime::Openvino;
                      b.kind = "supertonic";
                      // The library now points at an existing file, so the next missing piece,
                      // plugins.xml, is the one reported.
                      b.openvino_library = d + "/file";
                    },
                    std::string("required OpenVINO plugins.xml") + missing_suffix},
        RefusedCase{"BadShape", [](auto& b, const std::string&) { b.threads = 0; },
                    "backend threads must be between 1 and 64"}),
    [](const auto& info) { return std::string(info.param.name); });

// For this kind, the unchanged backend goes to the kokoro_probe service in-process, and its answer
// is returned as is. An empty log shows no child started.
TEST_F(ParentTest, KokoroIsHandedToItsOwnProbe) {
  backend.kind = "kokoro-genai";
  backend.runtime = backend::Runtime::Cuda;
  Probe seen = ready_probe();
  hooks.services.kokoro_probe = [&](const backend::BackendConfig& b) {
    EXPECT_EQ(b, backend);
    return seen;
  };
  EXPECT_EQ(run(), seen);
  EXPECT_EQ(started(), "");
}

// ---- Child side ---------------------------------------------------------------------------

struct OpenvinoCase {
  const char* name;
  std::vector<std::string> devices;
  const char* device;
  bool ready;
  std::optional<bool> accessible;
  std::optional<std::string> selected;
  std::vector<std::string> errors;
};

// Runs the child side directly in the test process, with NativeServices standing in for the native
// runtime.
class OpenvinoChild : public ::testing::TestWithParam<OpenvinoCase> {};

// Every field the child fills is checked, in each case.
TEST_P(OpenvinoChild, MatchesTheWantedDevice) {
  const OpenvinoCase& c = GetParam();
  NativeServices services;
  std::vector<std::string> asked;
  // The device lister checks that the candidate's library and plugins paths reach it unchanged,
  // and it records the device it was asked for.
  services.openvino_devices = [&](const runtime::OpenvinoRuntimePaths& paths,
                                  std::string_view device) -> Result<std::vector<std::string>> {
    EXPECT_EQ(paths.library, "/ov/libopenvino_c.so");
    EXPECT_EQ(paths.plugins, "/ov/plugins.xml");
    asked.emplace_back(device);
    return c.devices;
  };
  // The version string returned here becomes the only entry in evidence.versions.
  services.openvino_version = [](const runtime::OpenvinoRuntimePaths&) -> Result<std::string> {
    return std::string("OpenVINO 2099.1.0-1-fake (fake build)");
  };
  backend::BackendConfig candidate;
  candidate.kind = "supertonic";
  candidate.runtime = backend::Runtime::Openvino;
  candidate.device = c.device;
  candidate.openvino_library = "/ov/libopenvino_c.so";
  candidate.openvino_plugins = "/ov/plugins.xml";
  Probe result = child(candidate, services);
  // The runtime is always asked with "AUTO", whatever device the candidate wants; matching is done
  // on the returned list.
  EXPECT_EQ(asked, std::vector<std::string>{"AUTO"});
  EXPECT_TRUE(result.loadable);
  EXPECT_TRUE(result.evidence.provider_registration);
  EXPECT_EQ(result.evidence.versions,
            std::vector<std::string>{"OpenVINO 2099.1.0-1-fake (fake build)"});
  EXPECT_EQ(result.evidence.available_devices, c.devices);
  EXPECT_EQ(result.ready, c.ready);
  EXPECT_EQ(result.device_accessible, c.accessible);
  EXPECT_EQ(result.evidence.selected_device, c.selected);
  EXPECT_EQ(result.errors, c.errors);
  // The child never claims that model inference was verified.
  EXPECT_FALSE(result.evidence.model_inference_verified);
}

// "gpu" matches "GPU.0" and selects "GPU"; " Npu " is trimmed and upper-cased before matching;
// "GPUX" does not match because it lacks the dot; auto only needs a non-empty list and selects
// nothing; an unknown device fails before any match is tried.
INSTANTIATE_TEST_SUITE_P(
    Devices, OpenvinoChild,
    ::testing::Values(
        OpenvinoCase{"GpuMatchesNumberedGpu", {"CPU", "GPU.0"}, "gpu", true, true, "GPU", {}},
        OpenvinoCase{"ExactName", {"CPU", "NPU"}, " Npu ", true, true, "NPU", {}},
        OpenvinoCase{"PrefixWithoutDotIsNoMatch",
                     {"GPUX"},
                     "gpu",
                     false,
                     std::nullopt,
                     std::nullopt,
                     {"requested device GPU is unavailable; available: [\"GPUX\"]"}},
        OpenvinoCase{"NpuMissing",
                     {"CPU"},
                     "npu",
                     false,
                     std::nullopt,
                     std::nullopt,
                     {"requested device NPU is unavailable; available: [\"CPU\"]"}},
        OpenvinoCase{"AutoWithDevices", {"CPU", "GPU.1"}, "auto", true, true, std::nullopt, {}},
        OpenvinoCase{"AutoWithoutDevices",
                     {},
                     "AUTO",
                     false,
                     std::nullopt,
                     std::nullopt,
                     {"OpenVINO reports no accessible devices"}},
        OpenvinoCase{"InvalidDevice",
                     {"CPU"},
                     "tpu",
                     false,
                     std::nullopt,
                     std::nullopt,
                     {"backend device tpu is invalid for runtime Openvino"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The file checks run before any service is called, the library before plugins.xml.
TEST(OpenvinoChildFiles, MissingFilesLoadNothing) {
  NativeServices services;
  bool loaded = false;
  services.openvino_devices = [&](const runtime::OpenvinoRuntimePaths&,
                                  std::string_view) -> Result<std::vector<std::string>> {
    loaded = true;
    return std::vector<std::string>{"CPU"};
  };
  backend::BackendConfig candidate;
  candidate.runtime = backend::Runtime::Openvino;
  EXPECT_EQ(child(candidate, services), Probe::failure(Error("missing OpenVINO C library")));
  candidate.openvino_library = "/ov/libopenvino_c.so";
  EXPECT_EQ(child(candidate, services), Probe::failure(Error("missing plugins.xml")));
  EXPECT_FALSE(loaded);
}

// Without injected services, the child really tries to load the library. A path that does not
// exist gives the dynamic loader's error, and loadable is false.
TEST(OpenvinoChildFiles, DefaultServicesLoadTheRuntimeItself) {
  backend::BackendConfig candidate;
  candidate.runtime = backend::Runtime::Openvino;
  candidate.openvino_library = "/ov/libopenvino_c.so";
  candidate.openvino_plugins = "/ov/plugins.xml";
  const Probe probe = child(candidate);
  EXPECT_FALSE(probe.loadable);
  ASSERT_EQ(probe.errors.size(), 1u);
  EXPECT_TRUE(probe.errors[0].starts_with(
      "load OpenVINO C library /ov/libopenvino_c.so: /ov/libopenvino_c.so: cannot open shared "
      "object file"))
      << probe.errors[0];
}

// ---- Acceptance ---------------------------------------------------------------------------

struct ApplyCase {
  const char* name;
  Probe probe;
  std::optional<std::string> error;
};

// A probe with ready left false, the given errors, and loadable as asked.
Probe not_ready(std::vector<std::string> errors, bool loadable = false) {
  Probe p;
  p.loadable = loadable;
  p.errors = std::move(errors);
  return p;
}

class ApplyWith : public ::testing::TestWithParam<ApplyCase> {};

// apply_with probes exactly once, with the in-memory backend and the given config file. The config
// file on disk is identical afterwards in every case, ready included.
TEST_P(ApplyWith, OnlyReadyIsAccepted) {
  TempDir dir;
  // The file says cuda while the in-memory config says vulkan. The probe receives the in-memory
  // backend, so the file's content is not reread.
  testing::write_file(dir / "config.toml", "[backend]\nruntime = \"cuda\"\n");
  config::Config config;
  config.backend.runtime = backend::Runtime::Vulkan;
  int calls = 0;
  auto result = apply_with(config, dir / "config.toml",
                           [&](const backend::BackendConfig& b, const fs::path& file) {
                             ++calls;
                             EXPECT_EQ(b, config.backend);
                             EXPECT_EQ(file, fs::path(dir / "config.toml"));
                             return GetParam().probe;
                           });
  EXPECT_EQ(calls, 1);
  if (GetParam().error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), *GetParam().error);
  } else {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, GetParam().probe);
  }
  EXPECT_EQ(testing::read_file(dir / "config.toml"), "[backend]\nruntime = \"cuda\"\n");
}

// Errors are joined with "; " after the fixed prefix. With no errors the message ends in ": ".
// Loadable alone is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Probes, ApplyWith,
    ::testing::Values(
        ApplyCase{"Ready", ready_probe(), {}},
        ApplyCase{"NoErrors", not_ready({}), "runtime candidate rejected; config unchanged: "},
        ApplyCase{"ErrorsJoined", not_ready({"first: cause", "second"}),
                  "runtime candidate rejected; config unchanged: first: cause; second"},
        ApplyCase{"LoadableIsNotEnough",
                  not_ready({"requested device NPU is unavailable; available: [\"CPU\"]"}, true),
                  "runtime candidate rejected; config unchanged: requested device NPU is "
                  "unavailable; available: [\"CPU\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::runtime_inventory
