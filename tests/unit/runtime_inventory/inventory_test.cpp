// The runtime inventory over temporary library trees, with a scripted probe child answering
// every row that gets as far as a child.
#include "runtime_inventory/inventory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.hpp"
#include "support/harness.hpp"

namespace kestrune::runtime_inventory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The one record the scripted probe prints for every child it starts: ready, with no versions or
// devices. The constructor hands it over through FAKE_PROBE_OUTPUT with a trailing line feed, so
// any row that reaches a child comes back ready.
const std::string ready_line =
    R"({"loadable":true,"device_accessible":null,"ready":true,"evidence":{"versions":[],)"
    R"("provider_registration":true,"available_devices":[],"selected_device":null,)"
    R"("provider_path":null,"model_inference_verified":false},"errors":[]})";

// Each test gets a fresh temporary root, the scripted probe as the child program, and default
// backend, hooks and process inputs. A test edits these public fields before calling rows(), and
// every call to rows() runs the whole inventory again.
class InventoryTest : public ::testing::Test {
 public:
  // The root is canonicalised so that expected paths built from it have no symlinked components
  // and compare equal to the paths the inventory reports.
  InventoryTest() : root(fs::canonical(dir.path())) {
    ::setenv("FAKE_PROBE_OUTPUT", (ready_line + "\n").c_str(), 1);
    // Every child the inventory starts in these tests is this scripted probe, not a real native
    // probe.
    hooks.program = testing::fakes_build_dir() + "/probe/kestrune-fake-probe";
    // This file is never created by the fixture. Tests that leave it alone therefore see no saved
    // configuration, which WithoutConfigFileNoRowIsConfigured relies on.
    config_file = root / "config" / "config.toml";
  }
  // The variable is process-wide, so it is removed here to keep it from reaching later tests.
  ~InventoryTest() override { ::unsetenv("FAKE_PROBE_OUTPUT"); }

  // Creates an empty file that discovery treats as a library in root/rel, making the directory
  // first. It returns the file's full path; the default name is the audio provider library the
  // non-OpenVINO rows look for.
  fs::path library_in(const std::string& rel, const std::string& name = "libaudiocpp.so") {
    fs::create_directories(root / rel);
    testing::write_file(root / rel / name, "");
    return root / rel / name;
  }
  // The single entry point under test, fed with whatever the test has placed in the fixture
  // fields.
  std::vector<State> rows() { return inventory(backend, config_file, hooks, inputs); }
  // Returns the first row with this runtime and exact device. It throws rather than returning a
  // default, so a missing row fails the test loudly.
  State row(const std::vector<State>& states, backend::Runtime runtime, const std::string& device) {
    for (const State& s : states)
      if (s.runtime == runtime && s.device == device) return s;
    throw std::runtime_error("no such row");
  }

  TempDir dir;
  fs::path root;
  fs::path config_file;
  backend::BackendConfig backend;
  ProbeHooks hooks;
  runtime::ProcessInputs inputs;
};

// Checks with no setup at all: every row is supported, and each has exactly one remediation line.
// That line names the row's requirement, runtime and device in a preview command, then tells the
// user to add --apply.
TEST_F(InventoryTest, TwelveRowsInOrderEachWithOneRemediationLine) {
  std::vector<State> states = rows();
  std::vector<std::string> pairs;
  for (const State& s : states) {
    pairs.push_back(std::string(backend::name(s.runtime)) + "/" + s.device);
    EXPECT_TRUE(s.supported);
    ASSERT_EQ(s.remediation.size(), 1u);
    EXPECT_EQ(s.remediation[0], "Supply " + std::string(requirement(s.runtime)) +
                                    "; preview with `kestrune setup runtime --runtime " +
                                    std::string(backend::name(s.runtime)) + " --device " +
                                    s.device +
                                    " --dir /absolute/runtime`, then add --apply to save after "
                                    "a successful probe.");
  }
  // The fixed order is auto plus one device for each of default, cuda, vulkan and hip, then auto,
  // cpu, gpu and npu for openvino: 2+2+2+2+4 = 12 rows.
  EXPECT_EQ(pairs, (std::vector<std::string>{"default/auto", "default/cpu", "cuda/auto", "cuda/gpu",
                                             "vulkan/auto", "vulkan/gpu", "hip/auto", "hip/gpu",
                                             "openvino/auto", "openvino/cpu", "openvino/gpu",
                                             "openvino/npu"}));
}

// config_file points at a path that does not exist, so no pair counts as the saved one.
TEST_F(InventoryTest, WithoutConfigFileNoRowIsConfigured) {
  for (const State& s : rows()) EXPECT_FALSE(s.configured) << s.device;
}

// The saved device is "GPU" while the row's device is "gpu", so matching the saved pair ignores
// case. The saved device index 3 reaches only Cuda rows; every other runtime's paths get 0. Each
// row's paths keep its own device and pick kind "supertonic" for openvino and "audiocpp"
// otherwise.
TEST_F(InventoryTest, OnlyTheSavedPairIsConfiguredAndOtherRuntimesLoseTheDeviceIndex) {
  // An empty but existing file is enough for the backend section to count as saved.
  testing::write_file(root / "config.toml", "");
  config_file = root / "config.toml";
  backend.runtime = backend::Runtime::Cuda;
  backend.device = "GPU";
  backend.device_id = 3;
  std::vector<State> states = rows();
  for (const State& s : states) {
    const bool saved = s.runtime == backend::Runtime::Cuda && s.device == "gpu";
    EXPECT_EQ(s.configured, saved) << backend::name(s.runtime) << "/" << s.device;
    EXPECT_EQ(s.paths.device_id, s.runtime == backend::Runtime::Cuda ? 3u : 0u);
    EXPECT_EQ(s.paths.device, s.device);
    EXPECT_EQ(s.paths.kind, s.runtime == backend::Runtime::Openvino ? "supertonic" : "audiocpp");
  }
}

// One discovery scenario: how the library is placed, plus the source label and discovered flag
// expected on the default/cpu row.
struct SourceCase {
  const char* name;
  // Sets up the library's whereabouts for the test; returns nothing.
  std::function<void(InventoryTest&)> arrange;
  const char* source;
  bool discovered;
};

// Joins the inventory fixture with a SourceCase parameter so each case arranges the same fixture
// differently.
class Sources : public InventoryTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(Sources, TellWhereTheProviderCameFrom) {
  GetParam().arrange(*this);
  // Only the default/cpu row is inspected; it looks for the audio provider library.
  const State s = row(rows(), backend::Runtime::Default, "cpu");
  EXPECT_EQ(s.source, GetParam().source);
  EXPECT_EQ(s.discovered, GetParam().discovered);
}

// Each case name becomes the test name, through the name generator at the end of the list.
INSTANTIATE_TEST_SUITE_P(
    Libraries, Sources,
    ::testing::Values(SourceCase{"LoaderPathOnly",
                                 [](InventoryTest& t) {
                                   // The library exists only in a directory named by the loader
                                   // path, so it is reported as coming from the environment.
                                   t.library_in("ld");
                                   t.inputs.environment["LD_LIBRARY_PATH"] =
                                       (t.root / "ld").string();
                                 },
                                 "environment", true},
                      SourceCase{"SameLibraryInConfiguredDirectory",
                                 [](InventoryTest& t) {
                                   // The same directory is also listed in the backend's
                                   // library_dirs; the expected label "configured" shows that
                                   // configuration takes precedence over the loader path.
                                   t.library_in("ld");
                                   t.inputs.environment["LD_LIBRARY_PATH"] =
                                       (t.root / "ld").string();
                                   t.backend.library_dirs = {(t.root / "ld").string()};
                                 },
                                 "configured", true},
                      SourceCase{"KestruneLibraryPath",
                                 [](InventoryTest& t) {
                                   // The program's own library path variable is also reported as
                                   // "environment".
                                   t.library_in("env");
                                   t.inputs.environment["KESTRUNE_LIBRARY_PATH"] =
                                       (t.root / "env").string();
                                 },
                                 "environment", true},
                      SourceCase{"Package",
                                 [](InventoryTest& t) {
                                   // With the executable at prefix/bin/kestrune, the library is
                                   // found in prefix/lib/kestrune beside it, which is reported as
                                   // "package".
                                   t.library_in("prefix/lib/kestrune");
                                   t.inputs.executable = t.root / "prefix/bin/kestrune";
                                 },
                                 "package", true},
                      SourceCase{"System",
                                 [](InventoryTest& t) {
                                   // System directories are supplied through the process inputs
                                   // rather than read from the host, so the case does not depend
                                   // on the machine.
                                   t.library_in("system");
                                   t.inputs.system_library_dirs = {t.root / "system"};
                                 },
                                 "system", true},
                      SourceCase{"EmptyLoaderPathCountsAsUnset",
                                 [](InventoryTest& t) {
                                   t.library_in("system");
                                   t.inputs.system_library_dirs = {t.root / "system"};
                                   // An empty loader path is treated as if it were not set, so
                                   // discovery falls through to the system directory.
                                   t.inputs.environment["LD_LIBRARY_PATH"] = "";
                                 },
                                 "system", true},
                      SourceCase{"EmptyLoaderPathEntryLeadsEveryPath",
                                 [](InventoryTest& t) {
                                   t.library_in("system");
                                   t.inputs.system_library_dirs = {t.root / "system"};
                                   // The leading empty entry in ":/nonexistent" makes the row
                                   // report "environment" even though the library lies only in the
                                   // system directory.
                                   t.inputs.environment["LD_LIBRARY_PATH"] = ":/nonexistent";
                                 },
                                 "environment", true},
                      SourceCase{"NamedButMissing",
                                 [](InventoryTest& t) {
                                   // A configured library path that does not exist still labels
                                   // the row "configured", but with discovered false.
                                   t.backend.library = (t.root / "absent/libaudiocpp.so").string();
                                 },
                                 "configured", false},
                      SourceCase{"NothingAnywhere", [](InventoryTest&) {}, "candidate", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The OpenVINO C library is named through its own environment variable. The non-normalised
// "ov/../ov" path is reported in normalised form, and plugins.xml is taken from the library's
// directory.
TEST_F(InventoryTest, OpenvinoNamedByTheEnvironmentIsEnvironment) {
  fs::path library = library_in("ov", "libopenvino_c.so");
  // plugins.xml must exist next to the library for the OpenVINO row to be complete.
  testing::write_file(root / "ov/plugins.xml", "<ie/>");
  // The ".." segment checks that the reported path is normalised, as compared against `library`
  // below.
  inputs.environment["KESTRUNE_OPENVINO_LIBRARY"] = (root / "ov/../ov/libopenvino_c.so").string();
  const State s = row(rows(), backend::Runtime::Openvino, "gpu");
  EXPECT_EQ(s.source, "environment");
  EXPECT_TRUE(s.discovered);
  EXPECT_EQ(s.paths.openvino_library, library.string());
  EXPECT_EQ(s.paths.openvino_plugins, (root / "ov/plugins.xml").string());
  // OpenVINO rows carry no audio provider library path.
  EXPECT_EQ(s.paths.library, std::nullopt);
}

// When started, the scripted probe writes the file named by FAKE_PROBE_LOG. The variable is unset
// straight after the run so later tests are not affected.
TEST_F(InventoryTest, NoOpenvinoAnywhereFailsItsRowsWithoutAChild) {
  ::setenv("FAKE_PROBE_LOG", (root / "started").c_str(), 1);
  std::vector<State> states = rows();
  ::unsetenv("FAKE_PROBE_LOG");
  // With no OpenVINO library anywhere, each openvino row fails with the missing-library message
  // before any child is started.
  for (const State& s : states) {
    if (s.runtime != backend::Runtime::Openvino) continue;
    EXPECT_EQ(s.source, "candidate");
    EXPECT_FALSE(s.discovered);
    EXPECT_EQ(s.probe, Probe::failure(Error(
                           "required OpenVINO C library missing; inspect paths and supply --dir "
                           "/absolute/runtime")));
  }
  // The log file never appeared, so no child ran for any openvino row. The other rows did not log
  // either, since the fixture's probe output only answers them.
  EXPECT_FALSE(testing::exists(root / "started"));
}

// Once a library is found in a system directory, a probed row reports ready. Its paths hold that
// file and, as the only library directory, the file's parent.
TEST_F(InventoryTest, ProbedRowCarriesTheChildsRecord) {
  library_in("system");
  inputs.system_library_dirs = {root / "system"};
  const State s = row(rows(), backend::Runtime::Vulkan, "gpu");
  EXPECT_TRUE(s.probe.ready);
  EXPECT_EQ(s.paths.library, (root / "system/libaudiocpp.so").string());
  EXPECT_EQ(s.paths.library_dirs, std::vector<std::string>{(root / "system").string()});
}

// Compares one row's JSON form with a stored fixture. The pretty writer's text is compared after
// appending a line feed, because the fixture file ends with one.
TEST_F(InventoryTest, RowInDocumentForm) {
  const State s = row(rows(), backend::Runtime::Openvino, "npu");
  auto value = to_value(s);
  ASSERT_TRUE(value);
  auto text = json::write_pretty(*value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text + "\n",
            testing::read_file(testing::source_dir() +
                               "/tests/fixtures/runtime_inventory/openvino_npu_row.json"));
}

}  // namespace
}  // namespace kestrune::runtime_inventory

namespace kestrune::runtime_inventory {
namespace {

// A probe operation given through the hooks runs for every row, with the row's candidate as
// the inventory made it (before the native paths are filled in), and its record is the row's.
TEST_F(InventoryTest, TheOperationHookProbesEveryRow) {
  // The library is named directly in the backend configuration, so every candidate the inventory
  // builds carries it.
  library_in("lib");
  backend.library = (root / "lib/libaudiocpp.so").string();
  std::vector<std::string> seen;
  // The operation hook replaces the child process. For each row it records runtime/device, kind,
  // the candidate's library (or "-") and the config file it was given.
  hooks.operation = [&](const backend::BackendConfig& candidate, const fs::path& file) {
    seen.push_back(std::string(backend::name(candidate.runtime)) + "/" + candidate.device + " " +
                   candidate.kind + " " + candidate.library.value_or("-") + " " + file.string());
    // A probe that is not ready, with one error naming the device, so each row's record can be
    // traced back to its own call.
    Probe p;
    p.errors = {"scripted " + candidate.device};
    return p;
  };
  const std::vector<State> states = rows();
  // One call per row, matching the twelve rows of the inventory.
  ASSERT_EQ(seen.size(), 12u);
  // Every candidate, openvino included, carries the configured library and the fixture's config
  // file path.
  const std::string tail =
      " " + (root / "lib/libaudiocpp.so").string() + " " + config_file.string();
  // The first call is default/auto with kind audiocpp and the last is openvino/npu with kind
  // supertonic, so the calls follow the row order.
  EXPECT_EQ(seen.front(), "default/auto audiocpp" + tail);
  EXPECT_EQ(seen.back(), "openvino/npu supertonic" + tail);
  // The last row's record is exactly what the hook returned for npu.
  EXPECT_EQ(states.back().probe.errors, std::vector<std::string>{"scripted npu"});
  // The row's own paths are still those discovery found.
  EXPECT_EQ(states.front().paths.library, (root / "lib/libaudiocpp.so").string());
  // The openvino row's own paths have no library even though its candidate had one, because paths
  // come from discovery, not from the candidate.
  EXPECT_FALSE(states.back().paths.library);
}

}  // namespace
}  // namespace kestrune::runtime_inventory
