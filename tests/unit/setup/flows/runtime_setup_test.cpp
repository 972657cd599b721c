/*
 * Drives the runtime setup flows against a temporary directory tree: the guided menus through
 * choose_runtime and guided_runtime, and the scripted path through apply_runtime_selection. Each
 * test queues menu choices and text answers in a ScriptedSelector by title. It then checks the
 * menus and prompts that were shown, the text written to out.txt and the config file on disk. It
 * also counts how often the probe, provider probe, engine load and NPU preparation hooks ran. The
 * fixture's hooks record their arguments and return values the test sets beforehand, so a test
 * shapes the outcome by editing probe_result, provider_result or the tree before calling a flow.
 */
#include "setup/flows/runtime_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scripted_selector.hpp"
#include "unit/setup/flows/flow_support.hpp"

namespace kestrune::setup {
namespace {

using backend::Runtime;
using flows_test::RuntimeTree;
using testing::ScriptedSelector;
namespace fs = std::filesystem;

// Detail text the flows give the CPU entry when no accelerator is recommended; tests append
// per-item suffixes to it, so it must match the flow's wording exactly.
constexpr const char* kCpuFallback =
    "Recommended portable fallback: packaged CPU provider; Apply still runs the model-backed proof";
// Leading part of the CUDA entry's detail once a GPU and a provider are both present; the test
// checks only that the detail starts with it.
constexpr const char* kCudaDetail =
    "Recommended for detected hardware: NVIDIA GPU through CUDA; provider detected, Apply still "
    "runs the isolated and model-backed proof";

// The machine as the flows see it: a fake PCI tree, discovery limited to the tree, and probes,
// engine, NPU preparation and service lookup replaced by recorders.
class RuntimeFlowTest : public ::testing::Test {
 protected:
  // Builds the tree before any hook runs: the executable sits in pkg/bin so a library created
  // under pkg/bin/lib counts as packaged, and PCI discovery reads devices from tree/pci.
  RuntimeFlowTest() {
    fs::create_directories(tree / "pci");
    fs::create_directories(tree / "pkg/bin");
    hooks.pci_root = tree / "pci";
    // Starts from default-constructed inputs; external_provider is the only place these tests add
    // an environment entry.
    hooks.inputs = runtime::ProcessInputs{};
    hooks.inputs.executable = tree / "pkg/bin/kestrune";
    // Records each backend config the isolated probe receives and returns probe_result as it is at
    // call time, so edits made after construction still take effect.
    hooks.probe = [this](const backend::BackendConfig& b, const fs::path&) {
      probed.push_back(b);
      return probe_result;
    };
    // Records the backend handed to the provider probe; a failing provider_result is passed on as
    // a new failure carrying its error, otherwise its library path is returned.
    hooks.provider_probe = [this](const config::Config& c,
                                  const std::string&) -> Result<std::string> {
      provider_probed.push_back(c.backend);
      if (!provider_result) return fail(provider_result.error());
      return *provider_result;
    };
    // Engine loading always fails, so any flow that reaches the model-backed proof is rejected
    // with "no engine here"; loads counts the attempts.
    hooks.load = [this](const config::Config&, const paths::AppPaths&) -> Result<engine::Engine> {
      ++loads;
      return fail("no engine here");
    };
    // NPU preparation fails as well; the NPU tests expect npu_preparations to stay 0 because no
    // NPU-capable model is installed.
    hooks.prepare_npu =
        [this](const config::Config&,
               const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
      ++npu_preparations;
      return fail("no NPU here");
    };
    // Reload discovery returns the tree's paths with a different config file, so it never points
    // at the file the flows write.
    hooks.reload.discover = [this] {
      paths::AppPaths fresh = tree.paths;
      fresh.config_file = tree / "not-the-service-file.toml";
      return fresh;
    };
    // Flows write messages and reports to this descriptor and output() reads the file back; the
    // destructor closes it.
    out_fd = ::open((tree / "out.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    hooks.out = out_fd;
    // By default the isolated probe passes; ScriptedRejectionsPrintNothing clears ready to force a
    // rejection.
    probe_result.loadable = true;
    probe_result.ready = true;
  }
  ~RuntimeFlowTest() override { ::close(out_fd); }

  // Creates a library beside the executable and points both the probe evidence and the provider
  // probe at it, so the flows find a packaged provider without asking for a directory.
  std::string packaged_provider() {
    const std::string lib = tree.touch("pkg/bin/lib/libaudiocpp.so");
    probe_result.evidence.provider_path = lib;
    provider_result = lib;
    return lib;
  }
  // Creates a library outside the package and exposes its directory through KESTRUNE_LIBRARY_PATH;
  // the tests use it as the provider for accelerator runtimes such as CUDA, HIP and Vulkan.
  std::string external_provider() {
    const std::string lib = tree.touch("ext/libaudiocpp.so");
    hooks.inputs.environment["KESTRUNE_LIBRARY_PATH"] = fs::path(lib).parent_path().string();
    probe_result.evidence.provider_path = lib;
    provider_result = lib;
    return lib;
  }
  // Adds one PCI device with a vendor and a class file; AnNvidiaGpuWithACudaProviderRecommendsCuda
  // relies on this device to make CUDA the recommended runtime.
  void nvidia_gpu() {
    fs::create_directories(tree / "pci/0000:01:00.0");
    testing::write_file(tree / "pci/0000:01:00.0/vendor", "0x10de\n");
    testing::write_file(tree / "pci/0000:01:00.0/class", "0x030000\n");
  }
  std::string output() const { return testing::read_file(tree / "out.txt"); }
  // Runs the whole guided flow and collapses the result to "ok" or the rendered error, so one
  // string comparison covers success and the exact message.
  std::string guided_error() {
    Result<void> r = guided_runtime(selector, tree.config_file(), tree.paths, hooks);
    return r ? "ok" : r.error().render();
  }
  // Same collapse for the scripted path; apply false asks only for a report, apply true may write
  // the config.
  std::string scripted(const RuntimeSelection& selection, bool apply) {
    Result<void> r =
        apply_runtime_selection(tree.config_file(), tree.paths, selection, apply, hooks);
    return r ? "ok" : r.error().render();
  }
  // Queues one answer per call under a menu title, nullopt meaning the menu was left;
  // CancelInTheConfirmationChangesNothing queues two rounds this way to script two runs.
  void choose(const std::string& title, std::optional<size_t> answer) {
    selector.choices[title].push_back(answer);
  }
  // Queues a line for a text prompt; nullopt stands for end of input, which the flows treat as a
  // cancel.
  void answer(const std::string& title, std::optional<std::string> line) {
    selector.lines[title].push_back(std::move(line));
  }

  RuntimeTree tree;
  RuntimeSetupHooks hooks;
  ScriptedSelector selector;
  runtime_inventory::Probe probe_result;
  // Starts as a failure so a test that calls neither packaged_provider nor external_provider has
  // no provider, and the default runtime asks for a directory.
  Result<std::string> provider_result = fail("audio.cpp provider was not found");
  // Backend configs seen by the isolated probe; tests check its size to tell whether a flow got as
  // far as probing.
  std::vector<backend::BackendConfig> probed;
  std::vector<backend::BackendConfig> provider_probed;
  int loads = 0;
  int npu_preparations = 0;
  int out_fd = -1;
};

// With no PCI device and a packaged library, the CPU entry comes first and is preselected. The
// device menu lists AUTO then CPU and preselects CPU at index 1. No prompt is shown because CPU
// needs no index and the provider was found.
TEST_F(RuntimeFlowTest, WithoutAcceleratorsThePackagedCpuProviderIsRecommended) {
  const std::string lib = packaged_provider();
  choose("Kestrune runtime", 0);
  choose("Kestrune device", 1);
  Result<std::optional<RuntimeSelection>> chosen =
      choose_runtime(selector, tree.config_file(), hooks);
  ASSERT_TRUE(chosen) << chosen.error().render();
  EXPECT_EQ(*chosen, (RuntimeSelection{Runtime::Default, "cpu", 0, std::nullopt}));

  const ScriptedSelector::Menu* runtimes = selector.menu("Kestrune runtime");
  ASSERT_NE(runtimes, nullptr);
  EXPECT_EQ(runtimes->start, 0u);
  // The list has five entries; the CUDA entry is still listed without a GPU, marked Needs setup.
  ASSERT_EQ(runtimes->items.size(), 5u);
  EXPECT_EQ(runtimes->items[0].label, "audio.cpp · CPU · Recommended");
  EXPECT_EQ(runtimes->items[0].detail,
            std::string(kCpuFallback) + " · Detected · Default packaged GGUF provider on CPU");
  EXPECT_EQ(runtimes->items[2].label, "audio.cpp · CUDA");
  EXPECT_EQ(runtimes->items[2].detail,
            "Needs setup · External complete audio.cpp provider on NVIDIA GPU; choose a complete "
            "CUDA-enabled audio.cpp installation directory");
  EXPECT_EQ(runtimes->items[4].label, "audio.cpp · HIP/ROCm");
  const std::string package_dir = fs::path(lib).parent_path().string();
  // The description joins the recommendation with the discovery lines by CRLF; package paths is
  // the lib directory beside the executable and the audio.cpp line names the library
  // packaged_provider created.
  EXPECT_EQ(runtimes->description,
            std::string(kCpuFallback) +
                "\r\nHardware discovery is advisory; Apply proves provider and device readiness. "
                "Setup never installs optional vendor runtimes.\r\nConfigured paths: none"
                "\r\nPackage paths: " +
                package_dir + "\r\nResolved audio.cpp: " + lib +
                "\r\nResolved OpenVINO: not found\r\nOpenVINO plugins: not found");

  const ScriptedSelector::Menu* devices = selector.menu("Kestrune device");
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->description, "Choose the device for default.");
  EXPECT_EQ(devices->start, 1u);
  ASSERT_EQ(devices->items.size(), 2u);
  EXPECT_EQ(devices->items[0].label, "AUTO");
  EXPECT_EQ(devices->items[1].label, "CPU · Recommended");
  EXPECT_EQ(devices->items[1].detail,
            std::string(kCpuFallback) + " · Use CPU execution explicitly");
  EXPECT_TRUE(selector.prompts.empty());
}

// With the PCI device and an external provider, CUDA at index 2 becomes the preselected entry and
// CPU loses its Recommended mark; the device menu preselects GPU.
TEST_F(RuntimeFlowTest, AnNvidiaGpuWithACudaProviderRecommendsCuda) {
  nvidia_gpu();
  external_provider();
  choose("Kestrune runtime", 2);
  choose("Kestrune device", 1);
  // An empty line accepts the default shown in the prompt, 0 here, which gives device_index 0 in
  // the selection.
  answer("Accelerator device index", "");
  Result<std::optional<RuntimeSelection>> chosen =
      choose_runtime(selector, tree.config_file(), hooks);
  ASSERT_TRUE(chosen) << chosen.error().render();
  EXPECT_EQ(*chosen, (RuntimeSelection{Runtime::Cuda, "gpu", 0, std::nullopt}));
  const ScriptedSelector::Menu* runtimes = selector.menu("Kestrune runtime");
  EXPECT_EQ(runtimes->start, 2u);
  EXPECT_EQ(runtimes->items[2].label, "audio.cpp · CUDA · Recommended");
  EXPECT_EQ(runtimes->items[0].label, "audio.cpp · CPU");
  EXPECT_EQ(runtimes->items[2].detail.rfind(std::string(kCudaDetail) + " · Needs setup · ", 0), 0u)
      << runtimes->items[2].detail;
  const ScriptedSelector::Menu* devices = selector.menu("Kestrune device");
  EXPECT_EQ(devices->start, 1u);
  EXPECT_EQ(devices->items[1].label, "GPU · Recommended");
  EXPECT_EQ(devices->items[0].label, "AUTO");
  ASSERT_EQ(selector.prompts.size(), 1u);  // the provider is there: no directory is asked
  EXPECT_EQ(selector.prompts[0].prompt,
            "Enter the zero-based GPU index for cuda. Leave empty to use 0.");
}

// One index prompt scenario: the config written first, the typed line, the default the prompt
// should show, and either the resulting index or the full error text.
struct IndexCase {
  const char* name;
  const char* config;
  const char* answer;
  const char* default_shown;
  std::optional<std::uint32_t> index;  // none: the flow fails with `error`
  const char* error;
};

class IndexPromptTest : public RuntimeFlowTest, public ::testing::WithParamInterface<IndexCase> {};

// Picks CUDA with an external provider so the index prompt appears; the expected default comes
// from the config only when it already names cuda.
TEST_P(IndexPromptTest, TakesTheDefaultOrANumber) {
  const IndexCase& c = GetParam();
  tree.write_config(c.config);
  external_provider();
  choose("Kestrune runtime", 2);
  choose("Kestrune device", 0);
  answer("Accelerator device index", c.answer);
  Result<std::optional<RuntimeSelection>> chosen =
      choose_runtime(selector, tree.config_file(), hooks);
  ASSERT_EQ(selector.prompts.size(), 1u);
  EXPECT_EQ(selector.prompts[0].title, "Accelerator device index");
  EXPECT_EQ(selector.prompts[0].prompt, std::string("Enter the zero-based GPU index for cuda. "
                                                    "Leave empty to use ") +
                                            c.default_shown + ".");
  if (c.index) {
    ASSERT_TRUE(chosen) << chosen.error().render();
    ASSERT_TRUE(*chosen);
    EXPECT_EQ((*chosen)->device_index, c.index);
  } else {
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().render(), c.error);
  }
}

// Worked cases: device_id = 2 under cuda is offered as default 2, but the same value under vulkan
// is not, so the prompt shows 0. 4294967296 is one past the largest 32-bit unsigned value and
// fails as too large, while "-1" fails on its sign as an invalid digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexPromptTest,
    ::testing::Values(
        IndexCase{"EmptyTakesZeroFromAnotherRuntime", "", "", "0", 0, ""},
        IndexCase{"EmptyTakesTheConfiguredCudaIndex",
                  "[backend]\nruntime = \"cuda\"\ndevice = \"gpu\"\ndevice_id = 2\n", "", "2", 2,
                  ""},
        IndexCase{"AnotherAcceleratorsIndexIsNotTheDefault",
                  "[backend]\nruntime = \"vulkan\"\ndevice = \"gpu\"\ndevice_id = 2\n", "", "0", 0,
                  ""},
        IndexCase{"ANumber", "", "5", "0", 5, ""},
        IndexCase{"Letter", "", "x", "0", std::nullopt,
                  "accelerator device index must be a non-negative integer: invalid digit found "
                  "in string"},
        IndexCase{"Negative", "", "-1", "0", std::nullopt,
                  "accelerator device index must be a non-negative integer: invalid digit found "
                  "in string"},
        IndexCase{"TooLarge", "", "4294967296", "0", std::nullopt,
                  "accelerator device index must be a non-negative integer: number too large to "
                  "fit in target type"}),
    [](const auto& info) { return std::string(info.param.name); });

// End of input at the index prompt ends the flow with success and the cancel message before any
// probe, and the existing config stays byte for byte.
TEST_F(RuntimeFlowTest, EndOfInputAtTheIndexPromptCancels) {
  tree.write_config("[backend]\nruntime = \"default\"\n");
  external_provider();
  choose("Kestrune runtime", 2);
  choose("Kestrune device", 1);
  answer("Accelerator device index", std::nullopt);
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(output(), "Runtime setup cancelled.\n");
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(tree.config_text(), "[backend]\nruntime = \"default\"\n");
}

// When the directory prompt hits end of input nothing is probed and no config file is created; the
// prompt also says an empty answer falls back to the packaged CPU provider.
TEST_F(RuntimeFlowTest, EndOfInputAtTheDirectoryPromptCancels) {
  // No provider anywhere: the default runtime asks where one is.
  choose("Kestrune runtime", 0);
  choose("Kestrune device", 1);
  answer("Native runtime directory", std::nullopt);
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(output(), "Runtime setup cancelled.\n");
  ASSERT_EQ(selector.prompts.size(), 1u);
  EXPECT_EQ(selector.prompts[0].prompt,
            "Enter an absolute complete audio.cpp installation directory. Leave empty to use the "
            "packaged CPU provider.");
  EXPECT_TRUE(probed.empty());
  EXPECT_FALSE(testing::exists(tree.config_file()));
}

// Leaving the runtime menu is a cancel, not an error: the flow returns success and prints the
// plain cancel message.
TEST_F(RuntimeFlowTest, LeavingAMenuCancels) {
  packaged_provider();
  choose("Kestrune runtime", std::nullopt);
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(output(), "Runtime setup cancelled.\n");
}

// Two guided runs: the first picks Cancel, the second leaves the confirmation menu. Both reach the
// confirmation only after the isolated probe, hence two probe calls, yet neither loads an engine
// nor touches the commented config.
TEST_F(RuntimeFlowTest, CancelInTheConfirmationChangesNothing) {
  packaged_provider();
  tree.write_config("# mine\n[backend]\nthreads = 3\n");
  for (std::optional<size_t> answer : {std::optional<size_t>(1), std::optional<size_t>()}) {
    choose("Kestrune runtime", 0);
    choose("Kestrune device", 1);
    choose("Apply Kestrune runtime", answer);
  }
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(output(),
            "Runtime setup cancelled; no changes were made.\n"
            "Runtime setup cancelled; no changes were made.\n");
  EXPECT_EQ(tree.config_text(), "# mine\n[backend]\nthreads = 3\n");
  EXPECT_EQ(probed.size(), 2u);
  EXPECT_EQ(loads, 0);

  const ScriptedSelector::Menu* confirm = selector.menu("Apply Kestrune runtime");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->start, 0u);
  ASSERT_EQ(confirm->items.size(), 2u);
  EXPECT_EQ(confirm->items[0].label, "Apply runtime");
  EXPECT_EQ(confirm->items[0].detail,
            "Save the runtime and device after their isolated probe passes.");
  EXPECT_EQ(confirm->items[1].label, "Cancel");
  EXPECT_EQ(confirm->items[1].detail, "Leave the current configuration unchanged.");
  // The confirmation description starts with a summary line followed by the candidate and probe as
  // indented JSON, with device_accessible null in the probe section.
  EXPECT_EQ(
      confirm->description.rfind("Runtime: default · Device: cpu\r\n{\n  \"candidate\": {\n", 0),
      0u)
      << confirm->description;
  EXPECT_NE(confirm->description.find("\n  \"probe\": {\n    \"device_accessible\": null,"),
            std::string::npos)
      << confirm->description;
}

// Runtime entry 3 is Vulkan; the typed index 4 appears in the confirmation summary and reaches the
// probe as device_id.
TEST_F(RuntimeFlowTest, TheConfirmationShowsTheIndexOfAnAccelerator) {
  external_provider();
  choose("Kestrune runtime", 3);
  choose("Kestrune device", 1);
  answer("Accelerator device index", "4");
  answer("Native runtime directory", "");
  choose("Apply Kestrune runtime", 1);
  EXPECT_EQ(guided_error(), "ok");
  const ScriptedSelector::Menu* confirm = selector.menu("Apply Kestrune runtime");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->description.rfind("Runtime: vulkan · Device: gpu · Index: 4\r\n", 0), 0u);
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].device_id, 4u);
}

// With no model installed, Apply saves after the provider probe alone, never loads an engine, and
// says the model-backed proof is still pending.
TEST_F(RuntimeFlowTest, ApplyWithoutAnInstalledModelSavesAfterTheProbe) {
  const std::string lib = packaged_provider();
  choose("Kestrune runtime", 0);
  choose("Kestrune device", 1);
  choose("Apply Kestrune runtime", 0);
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(output(),
            "Runtime provider configured: default on cpu; provider ABI passed. Model setup must "
            "still run the file-only synthesis proof.\n");
  Result<config::Config> saved = config::Config::load(tree.config_file());
  ASSERT_TRUE(saved) << saved.error().render();
  EXPECT_EQ(saved->backend.runtime, Runtime::Default);
  EXPECT_EQ(saved->backend.device, "cpu");
  // The saved library is the exact path the provider probe returned.
  EXPECT_EQ(saved->backend.library, lib);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(npu_preparations, 0);
}

// With a model installed and configured, Apply loads the engine once; its failure rejects the
// candidate, prints nothing and leaves the file as written.
TEST_F(RuntimeFlowTest, AFailedModelProofLeavesTheFileAlone) {
  packaged_provider();
  flows_test::install_by_hand(tree.paths, "supertonic-3-gguf");
  tree.write_config("[model]\nname = \"supertonic-3-gguf\"\n");
  choose("Kestrune runtime", 0);
  choose("Kestrune device", 1);
  choose("Apply Kestrune runtime", 0);
  EXPECT_EQ(guided_error(),
            "runtime candidate rejected by model-backed synthesis; config unchanged: initialize "
            "selected setup provider: no engine here");
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(tree.config_text(), "[model]\nname = \"supertonic-3-gguf\"\n");
}

// A configured GGUF model makes the OpenVINO-on-NPU choice, entries 1 and 3, fail with a
// compatibility error before the isolated probe runs.
TEST_F(RuntimeFlowTest, AnInstalledGgufModelStopsOpenvinoBeforeAnyProbe) {
  flows_test::install_by_hand(tree.paths, "supertonic-3-gguf");
  tree.write_config("[model]\nname = \"supertonic-3-gguf\"\n");
  choose("Kestrune runtime", 1);
  choose("Kestrune device", 3);
  answer("Native runtime directory", "");
  EXPECT_EQ(guided_error(),
            "model supertonic-3-gguf is not compatible with direct OpenVINO on npu; run "
            "`kestrune setup` and choose Full setup to select a compatible Supertonic model");
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(tree.config_text(), "[model]\nname = \"supertonic-3-gguf\"\n");
}

// With no model, choosing OpenVINO on NPU saves a supertonic backend and announces that cache
// preparation waits for an NPU-capable model, so the prepare hook is never called.
TEST_F(RuntimeFlowTest, AnNpuChoiceWithoutAnNpuModelDefersTheCache) {
  choose("Kestrune runtime", 1);
  choose("Kestrune device", 3);
  answer("Native runtime directory", "");
  choose("Apply Kestrune runtime", 0);
  EXPECT_EQ(guided_error(), "ok");
  EXPECT_EQ(output(),
            "Intel NPU runtime configured; cache preparation is deferred until an NPU-capable "
            "model is installed.\n"
            "Runtime provider configured: openvino on npu; provider ABI passed. Model setup must "
            "still run the file-only synthesis proof.\n");
  EXPECT_EQ(npu_preparations, 0);
  Result<config::Config> saved = config::Config::load(tree.config_file());
  ASSERT_TRUE(saved) << saved.error().render();
  EXPECT_EQ(saved->backend.kind, "supertonic");
  EXPECT_EQ(saved->backend.device, "npu");
}

// ---- The scripted selection ----------------------------------------------------------------

TEST_F(RuntimeFlowTest, ScriptedWithoutApplyOnlyReports) {
  // The scripted run without apply probes the provider once, prints a JSON report instead of
  // writing a config file, and names a next step because only the provider ABI was proven.
  const std::string lib = packaged_provider();
  EXPECT_EQ(scripted({Runtime::Default, "cpu", std::nullopt, std::nullopt}, false), "ok");
  EXPECT_FALSE(testing::exists(tree.config_file()));
  ASSERT_EQ(provider_probed.size(), 1u);
  Result<json::Value> report = json::parse(output());
  ASSERT_TRUE(report) << output();
  EXPECT_EQ(report->find("applied")->as_bool(), false);
  EXPECT_EQ(report->find("next")->as_string(),
            "provider ABI is valid; run `kestrune setup` and choose Full setup, or install a "
            "compatible model to complete the model-backed provider proof");
  const json::Value* probe = report->find("probe");
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(probe->find("device_accessible")->is_null());
  const json::Value* evidence = probe->find("evidence");
  // The evidence lists the provider library in versions and cpu as the only available and selected
  // device, and records that no model inference was verified.
  EXPECT_EQ(evidence->find("versions")->items().at(0).as_string(),
            "audio.cpp provider ABI ready: " + lib);
  EXPECT_EQ(evidence->find("available_devices")->items().at(0).as_string(), "cpu");
  EXPECT_EQ(evidence->find("selected_device")->as_string(), "cpu");
  EXPECT_FALSE(evidence->find("model_inference_verified")->as_bool());
  EXPECT_EQ(report->find("candidate")->find("library")->as_string(), lib);
  EXPECT_EQ(loads, 0);
}

TEST_F(RuntimeFlowTest, ScriptedAcceleratorNamesItsDeviceFamily) {
  external_provider();
  // The device string " GPU " is kept verbatim in selected_device, while available_devices names
  // the runtime's family, hip, and device_id 1 reaches the candidate.
  EXPECT_EQ(scripted({Runtime::Hip, " GPU ", 1, std::nullopt}, false), "ok");
  Result<json::Value> report = json::parse(output());
  ASSERT_TRUE(report) << output();
  const json::Value* evidence = report->find("probe")->find("evidence");
  EXPECT_EQ(evidence->find("available_devices")->items().at(0).as_string(), "hip");
  EXPECT_EQ(evidence->find("selected_device")->as_string(), " GPU ");
  EXPECT_EQ(report->find("candidate")->find("device_id")->as_u64(), 1u);
}

TEST_F(RuntimeFlowTest, ScriptedRejectionsPrintNothing) {
  // Each rejection returns its error and prints nothing: first the provider probe's own error,
  // then, once ready is cleared, the isolated probe's errors joined with "; ".
  tree.write_config("[backend]\nthreads = 3\n");
  provider_result = fail(Error("audio.cpp provider probe timed out"));
  EXPECT_EQ(scripted({Runtime::Default, "cpu", std::nullopt, std::nullopt}, true),
            "runtime candidate rejected; config unchanged: audio.cpp provider probe timed out");
  probe_result.ready = false;
  probe_result.errors = {"first", "second"};
  EXPECT_EQ(scripted({Runtime::Openvino, "cpu", std::nullopt, std::nullopt}, true),
            "runtime candidate rejected; config unchanged: first; second");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(tree.config_text(), "[backend]\nthreads = 3\n");
}

// Apply with a configured model runs the engine load and rejects the candidate on its failure,
// with no output and the file unchanged; the following run without apply leaves loads at 1.
TEST_F(RuntimeFlowTest, ScriptedModelProofFailureKeepsTheFile) {
  packaged_provider();
  flows_test::install_by_hand(tree.paths, "supertonic-3-gguf");
  tree.write_config("[model]\nname = \"supertonic-3-gguf\"\n");
  EXPECT_EQ(scripted({Runtime::Default, "cpu", std::nullopt, std::nullopt}, true),
            "runtime candidate rejected by model-backed synthesis; config unchanged: initialize "
            "selected setup provider: no engine here");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(tree.config_text(), "[model]\nname = \"supertonic-3-gguf\"\n");
  // Without --apply the proof is not run and the report names no next step.
  EXPECT_EQ(scripted({Runtime::Default, "cpu", std::nullopt, std::nullopt}, false), "ok");
  EXPECT_EQ(loads, 1);
  Result<json::Value> report = json::parse(output());
  ASSERT_TRUE(report) << output();
  EXPECT_TRUE(report->find("next")->is_null());
}

// An applied NPU selection without a model prints a one-line deferral event before the
// pretty-printed report and writes the config without calling the prepare hook.
TEST_F(RuntimeFlowTest, ScriptedNpuApplyAnnouncesTheDeferralBeforeTheReport) {
  EXPECT_EQ(scripted({Runtime::Openvino, "npu", std::nullopt, std::nullopt}, true), "ok");
  const std::string out = output();
  const std::string event =
      "{\"event\":\"npu-cache-deferred\",\"next\":\"kestrune setup model\",\"reason\":\"an "
      "NPU-capable model is not installed\"}\n";
  EXPECT_EQ(out.rfind(event + "{\n  \"applied\": true,", 0), 0u) << out;
  EXPECT_EQ(npu_preparations, 0);
  EXPECT_TRUE(testing::exists(tree.config_file()));
}

// Without apply the NPU selection only reports: applied is false and no config file appears.
TEST_F(RuntimeFlowTest, ScriptedNpuWithoutApplyPreparesNothing) {
  EXPECT_EQ(scripted({Runtime::Openvino, "npu", std::nullopt, std::nullopt}, false), "ok");
  EXPECT_EQ(output().rfind("{\n  \"applied\": false,", 0), 0u) << output();
  EXPECT_FALSE(testing::exists(tree.config_file()));
}

// A default Config is not an NPU configuration, so preparation succeeds at once with nothing
// printed even with the flag set to true.
TEST_F(RuntimeFlowTest, NpuDeferralIsOnlyForNpuConfigurations) {
  config::Config cpu;
  EXPECT_TRUE(prepare_npu_for_runtime_selection(cpu, tree.paths, true, hooks));
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace kestrune::setup
