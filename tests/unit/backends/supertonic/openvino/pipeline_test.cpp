// The graph pipeline over the OpenVINO stand-in: creation and its exact failures, the core
// properties in the order they are set, compiling once per shape set, the placement and
// cache-hit checks, and inference with its failure contexts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>

#include "backends/supertonic/openvino_c_api.h"
#include "base/text.hpp"
#include "openvino_fixture.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using st::Graph;

// This pins the header's codes for the two element types the pipeline sends, so a renumbered
// header fails here and not later as a tensor of the wrong type.
TEST(OpenvinoCApi, ElementCodesAreThoseOf2025_1) {
  EXPECT_EQ(static_cast<int>(KESTRUNE_OV_ELEMENT_F32), 4);
  EXPECT_EQ(static_cast<int>(KESTRUNE_OV_ELEMENT_I64), 10);
}

struct VersionCase {
  const char* build;
  bool supported;
};

class OpenvinoVersion : public ::testing::TestWithParam<VersionCase> {};

// A build is accepted when its major.minor is at least 2025.1. The minor part is compared as a
// number, so "2025.10" passes as minor 10. An empty or non-numeric string is refused.
TEST_P(OpenvinoVersion, From2025_1On) {
  EXPECT_EQ(st::supported_openvino_version(GetParam().build), GetParam().supported)
      << GetParam().build;
}

INSTANTIATE_TEST_SUITE_P(Builds, OpenvinoVersion,
                         ::testing::Values(VersionCase{"2025.1.0-17911-abc", true},
                                           VersionCase{"2025.0.0-1", false},
                                           VersionCase{"2024.6.0", false},
                                           VersionCase{"2026.0.0", true},
                                           VersionCase{"2025.10", true}, VersionCase{"", false},
                                           VersionCase{"custom-build", false}));

struct CacheValueCase {
  const char* text;
  bool loaded;
};

class LoadedFromCacheValue : public ::testing::TestWithParam<CacheValueCase> {};

// The text is trimmed and compared case-insensitively. " yes ", "True", "1" and "YES" count as
// loaded, and anything else, the empty string included, does not.
TEST_P(LoadedFromCacheValue, YesTrueAndOneCount) {
  EXPECT_EQ(st::loaded_from_cache_value(GetParam().text), GetParam().loaded) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Values, LoadedFromCacheValue,
                         ::testing::Values(CacheValueCase{" yes ", true},
                                           CacheValueCase{"True", true}, CacheValueCase{"1", true},
                                           CacheValueCase{"YES", true}, CacheValueCase{"0", false},
                                           CacheValueCase{"false", false},
                                           CacheValueCase{"", false}, CacheValueCase{"NO", false}));

struct DeviceMatchCase {
  const char* devices;
  const char* device;
  bool matches;
};

class ExecutionDevice : public ::testing::TestWithParam<DeviceMatchCase> {};

// The device has to appear as a whole token or as the token followed by a dot and an index.
// Brackets, commas, spaces and tabs separate tokens. So "GPUX" does not match GPU, while "GPU."
// does, even with nothing after the dot.
TEST_P(ExecutionDevice, TokenOrIndexedToken) {
  EXPECT_EQ(st::execution_device_matches(GetParam().devices, GetParam().device), GetParam().matches)
      << GetParam().devices << " / " << GetParam().device;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ExecutionDevice,
    ::testing::Values(DeviceMatchCase{"[GPU.0]", "GPU", true}, DeviceMatchCase{"CPU", "NPU", false},
                      DeviceMatchCase{"CPU, NPU", "NPU", true},
                      DeviceMatchCase{"GPU.1 CPU", "GPU", true},
                      DeviceMatchCase{"GPUX", "GPU", false}, DeviceMatchCase{"GPU.", "GPU", true},
                      DeviceMatchCase{"", "CPU", false}, DeviceMatchCase{"NPU\tCPU", "CPU", true}));

// ---- creation ----------------------------------------------------------------------------------

struct CreationCase {
  const char* name;
  const char* device;
  // These are the user options handed to create; the reserved names CACHE_DIR and
  // INFERENCE_NUM_THREADS are refused by name.
  std::map<std::string, std::string> options;
  const char* devices_env;     // OPENVINO_FAKE_DEVICES, "" for none
  const char* directives_env;  // OPENVINO_FAKE_DIRECTIVES, "" for none
  // The whole rendered error, compared exactly.
  std::string message;
};

class PipelineCreation : public OpenvinoFixture,
                         public ::testing::WithParamInterface<CreationCase> {};

TEST_P(PipelineCreation, FailsWithItsMessage) {
  const CreationCase& c = GetParam();
  // An empty field leaves the variable unset. The fake then lists its default devices, CPU, GPU
  // and NPU as the probe test shows, and follows no directives.
  if (*c.devices_env) set_env("OPENVINO_FAKE_DEVICES", c.devices_env);
  if (*c.directives_env) set_env("OPENVINO_FAKE_DIRECTIVES", c.directives_env);
  auto pipeline = create(c.device, c.options);
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().render(), c.message);
}

// None of "GPUX", "XGPU.0" or "GPU_0" passes the token-or-index rule, so GPU is unlisted. The
// message upper-cases the requested device and joins the listing with ", ". Each refused property
// is wrapped in the name of the configuring step it belonged to.
INSTANTIATE_TEST_SUITE_P(
    Failures, PipelineCreation,
    ::testing::Values(
        CreationCase{"GpuListedWithOtherNames",
                     "gpu",
                     {},
                     "CPU,GPUX,XGPU.0,GPU_0",
                     "",
                     "OpenVINO runtime is installed, but device GPU is not accessible; available "
                     "devices: CPU, GPUX, XGPU.0, GPU_0"},
        CreationCase{"UnlistedDevice",
                     "npu",
                     {},
                     "CPU",
                     "",
                     "OpenVINO runtime is installed, but device NPU is not accessible; available "
                     "devices: CPU"},
        CreationCase{"ManagedCacheDir",
                     "cpu",
                     {{"CACHE_DIR", "/x"}},
                     "",
                     "",
                     "backend.options.CACHE_DIR is managed by Kestrune"},
        CreationCase{"ManagedThreads",
                     "cpu",
                     {{"INFERENCE_NUM_THREADS", "8"}},
                     "",
                     "",
                     "backend.options.INFERENCE_NUM_THREADS is managed by Kestrune"},
        CreationCase{"CacheDirRefused",
                     "cpu",
                     {},
                     "",
                     "fail_property CACHE_DIR",
                     "configure OpenVINO compiled-model cache: property CACHE_DIR refused as the "
                     "test asked"},
        CreationCase{"ThreadsRefused",
                     "cpu",
                     {},
                     "",
                     "fail_property INFERENCE_NUM_THREADS",
                     "configure OpenVINO CPU thread count: property INFERENCE_NUM_THREADS refused "
                     "as the test asked"},
        CreationCase{"PrecisionRefused",
                     "gpu",
                     {},
                     "",
                     "fail_property INFERENCE_PRECISION_HINT",
                     "configure OpenVINO GPU inference precision: property "
                     "INFERENCE_PRECISION_HINT refused as the test asked"},
        CreationCase{"UserOptionRefused",
                     "cpu",
                     {{"PERFORMANCE_HINT", "LATENCY"}},
                     "",
                     "fail_property PERFORMANCE_HINT",
                     "set OpenVINO property PERFORMANCE_HINT: property PERFORMANCE_HINT refused as "
                     "the test asked"},
        CreationCase{"DevicesUnreadable",
                     "cpu",
                     {},
                     "",
                     "fail ov_core_get_available_devices",
                     "enumerate OpenVINO devices: ov_core_get_available_devices failed as the test "
                     "asked"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListedCase {
  const char* name;
  const char* device;
  const char* devices_env;
};

class PipelineAccepts : public OpenvinoFixture, public ::testing::WithParamInterface<ListedCase> {};

// Both creation and the probe accept the device. Listed alone or with any index counts as listed,
// and AUTO needs no entry of its own.
TEST_P(PipelineAccepts, DeviceListedAloneOrWithAnIndex) {
  set_env("OPENVINO_FAKE_DEVICES", GetParam().devices_env);
  auto pipeline = create(GetParam().device);
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  // The probe runs the same listing check as creation, without any graph paths.
  auto devices = st::probe_runtime(runtime_paths(), GetParam().device);
  ASSERT_TRUE(devices) << devices.error().render();
}

INSTANTIATE_TEST_SUITE_P(
    Listed, PipelineAccepts,
    ::testing::Values(ListedCase{"GpuListedOnlyWithIndices", "gpu", "CPU,GPU.0,GPU.1"},
                      ListedCase{"GpuListedAlone", "gpu", "CPU,GPU"},
                      ListedCase{"NpuWithIndex", "npu", "NPU.3"},
                      ListedCase{"CpuAmongIndexedGpus", "cpu", "GPU.0,CPU,GPU.1"},
                      ListedCase{"AutoWithAnyDevice", "auto", "GPU.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reserved-option check runs before the core receives any property, including CACHE_DIR, which
// is otherwise always set first.
TEST_F(OpenvinoFixture, ManagedOptionFailsBeforeAnyPropertyIsSet) {
  ASSERT_FALSE(create("cpu", {{"CACHE_DIR", "/x"}}));
  EXPECT_TRUE(calls("ov_core_set_property").empty());
}

// The variant library reports build 2024.6.0, so the version check refuses it while it is being
// loaded. The error is wrapped with the library path.
TEST_F(OpenvinoFixture, OldRuntimeIsRefusedAtLoad) {
  const std::string lib = openvino_variant_dir("old-version") + "/libopenvino_c.so";
  auto pipeline = st::OpenvinoPipeline::create(runtime_paths(openvino_variant_dir("old-version")),
                                               graphs(), "cpu", cache_dir(), 2, {});
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().render(),
            "load OpenVINO C library " + lib +
                ": OpenVINO 2024.6.0-0-kestrune-fake is older than 2025.1");
}

// Only the prefix and the name of the absent entry point are checked; the rest of the loader's
// text is not compared.
TEST_F(OpenvinoFixture, MissingEntryPointFailsTheLoad) {
  const std::string lib = openvino_variant_dir("missing-symbol") + "/libopenvino_c.so";
  auto pipeline = st::OpenvinoPipeline::create(
      runtime_paths(openvino_variant_dir("missing-symbol")), graphs(), "cpu", cache_dir(), 2, {});
  ASSERT_FALSE(pipeline);
  const std::string text = pipeline.error().render();
  EXPECT_TRUE(text.starts_with("load OpenVINO C library " + lib + ": ")) << text;
  EXPECT_NE(text.find("ov_free"), std::string::npos) << text;
  // Nothing was called: the lookup of every entry point comes first.
  EXPECT_TRUE(openvino_log(log_path()).empty());
}

// The path is reported twice, once by the pipeline's context and once by the fake's own read
// error.
TEST_F(OpenvinoFixture, UnreadablePluginsFileFailsCoreCreation) {
  runtime::OpenvinoRuntimePaths paths = runtime_paths();
  paths.plugins = dir_ / "missing/plugins.xml";
  auto pipeline = st::OpenvinoPipeline::create(paths, graphs(), "cpu", cache_dir(), 2, {});
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().render(), "load OpenVINO plugins " + paths.plugins.string() +
                                           ": cannot read plugins file " + paths.plugins.string() +
                                           ": No such file or directory");
}

// The file exists and reads, but declares an empty plugin list, which core creation refuses.
TEST_F(OpenvinoFixture, PluginsFileWithoutPluginsFailsCoreCreation) {
  runtime::OpenvinoRuntimePaths paths = runtime_paths();
  paths.plugins = dir_ / "plugins.xml";
  write_file(paths.plugins, "<ie><plugins></plugins></ie>\n");
  auto pipeline = st::OpenvinoPipeline::create(paths, graphs(), "cpu", cache_dir(), 2, {});
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().render(), "load OpenVINO plugins " + paths.plugins.string() +
                                           ": plugins file " + paths.plugins.string() +
                                           " lists no plugins");
}

// The trailing byte makes the directory name invalid UTF-8. The error carries no load context,
// only the path check's own words.
TEST_F(OpenvinoFixture, PluginsPathThatIsNotUtf8IsRefused) {
  runtime::OpenvinoRuntimePaths paths = runtime_paths();
  paths.plugins = dir_ / "bad\xff/plugins.xml";
  auto pipeline = st::OpenvinoPipeline::create(paths, graphs(), "cpu", cache_dir(), 2, {});
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().render(), "OpenVINO plugins path is not valid UTF-8");
}

// Three steps are ordered here. The device check runs first, then the cache directory is created,
// and only then is its path checked as UTF-8. All of this happens before any property is set.
TEST_F(OpenvinoFixture, CachePathThatIsNotUtf8IsRefusedAfterTheDeviceCheck) {
  const std::string cache = dir_ / "cache\xff";
  auto pipeline = st::OpenvinoPipeline::create(runtime_paths(), graphs(), "cpu", cache, 2, {});
  ASSERT_FALSE(pipeline);
  EXPECT_EQ(pipeline.error().render(), "OpenVINO cache path is not valid UTF-8");
  // The directory exists even though creation failed, so it was made before its path was refused.
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(calls("ov_core_set_property").empty());
  // With CPU no longer listed, the device error replaces the path error, which shows the device is
  // checked first.
  set_env("OPENVINO_FAKE_DEVICES", "GPU");
  auto unlisted = st::OpenvinoPipeline::create(runtime_paths(), graphs(), "cpu", cache, 2, {});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().render(),
            "OpenVINO runtime is installed, but device CPU is not accessible; available devices: "
            "GPU");
}

TEST_F(OpenvinoFixture, CacheDirectoryThatCannotBeCreated) {
  write_file(dir_ / "file", "");
  auto pipeline =
      st::OpenvinoPipeline::create(runtime_paths(), graphs(), "cpu", dir_ / "file/cache", 2, {});
  ASSERT_FALSE(pipeline);
  // A regular file sits where a parent directory should be, so creating the cache fails. Only the
  // outermost context is compared, because the operating system's message underneath can vary.
  EXPECT_EQ(pipeline.error().outermost(), "create OpenVINO cache " + (dir_ / "file/cache"));
}

struct PropertyCase {
  const char* name;
  const char* device;
  std::uint16_t threads;
  std::map<std::string, std::string> options;
  std::vector<std::string> lines;  // after the cache directory, which always comes first
};

class PipelineProperties : public OpenvinoFixture,
                           public ::testing::WithParamInterface<PropertyCase> {};

// Properties go to the upper-cased device, with CACHE_DIR always first. The CPU then gets the
// thread count, and the GPU a precision hint unless the user gave one. User options follow in key
// order.
TEST_P(PipelineProperties, AreSetInOrderOnTheUpperCasedDevice) {
  const PropertyCase& c = GetParam();
  auto pipeline = create(c.device, c.options, c.threads);
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const std::string upper = text::to_ascii_upper(c.device);
  // The first expected line is the managed cache directory, set to this test's own cache path.
  std::vector<std::string> expected{"ov_core_set_property " + upper + " CACHE_DIR " + cache_dir()};
  for (const std::string& line : c.lines) expected.push_back("ov_core_set_property " + line);
  EXPECT_EQ(calls("ov_core_set_property"), expected);
  EXPECT_TRUE(fs::is_directory(cache_dir()));
  EXPECT_EQ((*pipeline)->device(), upper);
}

// In the Cpu case std::map orders the keys "a", "b", "cache_dir", so the lines come in that order
// after the thread count 3. Lower-case "cache_dir" is an ordinary option, because the reserved
// names are matched exactly. On the GPU a user's f16 replaces the f32 default rather than being
// added to it. NPU and AUTO get no thread count.
INSTANTIATE_TEST_SUITE_P(
    Devices, PipelineProperties,
    ::testing::Values(PropertyCase{"Cpu",
                                   "cpu",
                                   3,
                                   {{"b", "1"}, {"a", "2"}, {"cache_dir", "/elsewhere"}},
                                   {"CPU INFERENCE_NUM_THREADS 3", "CPU a 2", "CPU b 1",
                                    "CPU cache_dir /elsewhere"}},
                      PropertyCase{
                          "CpuPrecisionIsJustAnOption",
                          "cpu",
                          2,
                          {{"INFERENCE_PRECISION_HINT", "bf16"}},
                          {"CPU INFERENCE_NUM_THREADS 2", "CPU INFERENCE_PRECISION_HINT bf16"}},
                      PropertyCase{"Gpu", "gpu", 4, {}, {"GPU INFERENCE_PRECISION_HINT f32"}},
                      PropertyCase{"GpuConfiguredPrecision",
                                   "Gpu",
                                   4,
                                   {{"INFERENCE_PRECISION_HINT", "f16"}},
                                   {"GPU INFERENCE_PRECISION_HINT f16"}},
                      PropertyCase{"Auto",
                                   "auto",
                                   4,
                                   {{"PERFORMANCE_HINT", "LATENCY"}},
                                   {"AUTO PERFORMANCE_HINT LATENCY"}},
                      PropertyCase{"Npu", "npu", 4, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- probe
// ---------------------------------------------------------------------------------------

TEST_F(OpenvinoFixture, ProbeListsTheDevicesForAuto) {
  // With no device variable the probe returns the fake's full list for AUTO, and a lower-case
  // named device is accepted the same way.
  auto devices = st::probe_runtime(runtime_paths(), "AUTO");
  ASSERT_TRUE(devices) << devices.error().render();
  EXPECT_EQ(*devices, (std::vector<std::string>{"CPU", "GPU", "NPU"}));
  auto npu = st::probe_runtime(runtime_paths(), "npu");
  ASSERT_TRUE(npu) << npu.error().render();
}

// The listed names appear in the error exactly as the runtime gave them, index included.
TEST_F(OpenvinoFixture, ProbeRefusesAnUnlistedDevice) {
  set_env("OPENVINO_FAKE_DEVICES", "CPU,GPU.0");
  auto devices = st::probe_runtime(runtime_paths(), "npu");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().render(),
            "OpenVINO runtime is installed, but device NPU is not accessible; available devices: "
            "CPU, GPU.0");
}

// The text joins the runtime's build number with its description in parentheses.
TEST_F(OpenvinoFixture, VersionText) {
  auto text = st::openvino_version_text(runtime_paths());
  ASSERT_TRUE(text) << text.error().render();
  EXPECT_EQ(*text, "OpenVINO 2025.1.0-0-kestrune-fake (OpenVINO Runtime stand-in)");
}

// ---- running graphs
// --------------------------------------------------------------------------------

TEST_F(OpenvinoFixture, RunsAGraphAndReadsItsOutput) {
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  // With five unmasked tokens at 0.02 s each, the single output is 0.1.
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(5), "duration");
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->name(), "duration");
  EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{1}));
  EXPECT_FLOAT_EQ(std::get<std::vector<float>>(out->data())[0], 0.1f);
  // Each input is set once, in the order given, with its own shape.
  EXPECT_EQ(calls("ov_infer_request_set_tensor"),
            (std::vector<std::string>{"ov_infer_request_set_tensor text_ids=[1,5]",
                                      "ov_infer_request_set_tensor style_dp=[1,1,2]",
                                      "ov_infer_request_set_tensor text_mask=[1,1,5]"}));
}

// The first two runs share shapes and compile once; four tokens change the shape set and compile a
// second graph. Each compile line records the device and every input's shape.
TEST_F(OpenvinoFixture, CompilesOncePerShapeSet) {
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  st::OpenvinoPipeline& p = **pipeline;
  ASSERT_TRUE(p.run(Graph::DurationPredictor, duration_inputs(3), "duration"));
  ASSERT_TRUE(p.run(Graph::DurationPredictor, duration_inputs(3), "duration"));
  EXPECT_EQ(p.compiled_graphs(), 1u);
  EXPECT_EQ(calls("ov_core_compile_model").size(), 1u);
  ASSERT_TRUE(p.run(Graph::DurationPredictor, duration_inputs(4), "duration"));
  EXPECT_EQ(p.compiled_graphs(), 2u);
  EXPECT_EQ(
      calls("ov_core_compile_model"),
      (std::vector<std::string>{
          "ov_core_compile_model CPU text_ids=[1,3] style_dp=[1,1,2] text_mask=[1,1,3] cache=NO",
          "ov_core_compile_model CPU text_ids=[1,4] style_dp=[1,1,2] text_mask=[1,1,4] cache=NO"}));
}

// A graph keeps its inference request: a later run with the same shapes refills the tensors set
// by the first one, and its output follows its own inputs, never an earlier run's.
TEST_F(OpenvinoFixture, LaterRunsRefillTheFirstRunsTensors) {
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  // Only the mask's values change; its shape stays [1,1,3], so all three runs hit the one compiled
  // graph and its kept request.
  auto masked = [](std::vector<float> mask) {
    std::vector<st::NamedTensor> inputs = duration_inputs(3);
    inputs[2] = *st::NamedTensor::create("text_mask", {1, 1, 3}, st::TensorData(std::move(mask)));
    return inputs;
  };
  // The stand-in's duration is 0.02 s per unmasked token.
  const std::vector<float> masks[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 1}};
  // At 0.02 s per unmasked token, the masks count 3, 1 and 2 tokens, which gives 0.06, 0.02 and
  // 0.04.
  const float durations[] = {0.06f, 0.02f, 0.04f};
  for (std::size_t i = 0; i < 3; ++i) {
    auto out = (*pipeline)->run(Graph::DurationPredictor, masked(masks[i]), "duration");
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_FLOAT_EQ(std::get<std::vector<float>>(out->data())[0], durations[i]) << i;
  }
  // There are three set_tensor calls across three runs, one per input on the first run only. Later
  // runs write into the same tensors, while inference still happens every time.
  EXPECT_EQ(calls("ov_infer_request_set_tensor").size(), 3u);
  EXPECT_EQ(calls("ov_infer_request_infer").size(), 3u);
}

struct PlacementCase {
  const char* name;
  const char* device;
  const char* execution_devices;
  std::string error;  // "" when accepted
};

class PipelinePlacement : public OpenvinoFixture,
                          public ::testing::WithParamInterface<PlacementCase> {};

// The directive makes the fake report the given execution devices for every compiled graph.
TEST_P(PipelinePlacement, IsCheckedBeforeTheGraphIsKept) {
  set_env("OPENVINO_FAKE_DIRECTIVES",
          std::string("execution_devices ") + GetParam().execution_devices);
  auto pipeline = create(GetParam().device);
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(), "duration");
  if (GetParam().error.empty()) {
    EXPECT_TRUE(out) << out.error().render();
    EXPECT_EQ((*pipeline)->compiled_graphs(), 1u);
  } else {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), GetParam().error);
    // A refused placement leaves nothing compiled and kept, so the next run of that shape set
    // compiles again.
    EXPECT_EQ((*pipeline)->compiled_graphs(), 0u);
  }
}

// "[GPU.0]" matches GPU through its index. AUTO accepts whatever device the graph lands on. "NPU,
// CPU" still contains CPU. A request for NPU refused on CPU names the graph file and both
// upper-cased devices.
INSTANTIATE_TEST_SUITE_P(
    Devices, PipelinePlacement,
    ::testing::Values(PlacementCase{"GpuIndexed", "gpu", "[GPU.0]", ""},
                      PlacementCase{"NpuOnCpu", "npu", "CPU",
                                    "OpenVINO compiled duration_predictor for unexpected device "
                                    "CPU; requested NPU"},
                      PlacementCase{"AutoAnywhere", "auto", "GPU", ""},
                      PlacementCase{"CpuAmongOthers", "cpu", "NPU, CPU", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct CacheHitCase {
  const char* name;
  const char* value;
  bool accepted;
};

class PipelineCacheHits : public OpenvinoFixture,
                          public ::testing::WithParamInterface<CacheHitCase> {};

// The directive fixes the value the fake reports for the loaded-from-cache property. Acceptance
// follows loaded_from_cache_value, and a refused graph is not kept.
TEST_P(PipelineCacheHits, RequiredHitsFollowLoadedFromCache) {
  set_env("OPENVINO_FAKE_DIRECTIVES", std::string("loaded_from_cache ") + GetParam().value);
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  (*pipeline)->require_cache_hits = true;
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(), "duration");
  EXPECT_EQ(bool(out), GetParam().accepted);
  if (!GetParam().accepted) {
    EXPECT_EQ(out.error().render(),
              "OpenVINO did not load the prepared duration_predictor model from cache");
  }
  EXPECT_EQ((*pipeline)->compiled_graphs(), GetParam().accepted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, PipelineCacheHits,
                         ::testing::Values(CacheHitCase{"YesWithBlanks", " yes ", true},
                                           CacheHitCase{"True", "True", true},
                                           CacheHitCase{"One", "1", true},
                                           CacheHitCase{"Zero", "0", false},
                                           CacheHitCase{"False", "false", false},
                                           CacheHitCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// No loaded_from_cache directive is set here, so the answer reflects a cache directory that starts
// empty.
TEST_F(OpenvinoFixture, EmptyCacheWithRequiredHitsFailsAndStoresNothing) {
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline);
  (*pipeline)->require_cache_hits = true;
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(), "duration");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().render(),
            "OpenVINO did not load the prepared duration_predictor model from cache");
  EXPECT_EQ((*pipeline)->compiled_graphs(), 0u);
  // The compile stored its blob, so the next attempt is a cache hit.
  EXPECT_TRUE((*pipeline)->run(Graph::DurationPredictor, duration_inputs(), "duration"));
}

struct RunFailureCase {
  const char* name;
  const char* directives;  // appended to the duration predictor's graph file
  const char* output;
  std::string error;
  // Whether the graph was compiled and kept before the failure.
  bool kept = false;
};

class PipelineRunFailure : public OpenvinoFixture,
                           public ::testing::WithParamInterface<RunFailureCase> {};

// The directives are appended to the default duration predictor file after SetUp, so the file the
// pipeline compiles carries them.
TEST_P(PipelineRunFailure, CarriesItsContext) {
  OpenvinoGraphs g = openvino_graphs();
  g.duration_predictor += GetParam().directives;
  write_openvino_graphs(dir_.path(), g);
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline);
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(), GetParam().output);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().render(), GetParam().error);
  // The first four cases fail before the graph is kept. The other four fail after compiling and
  // the placement check, so one graph stays kept.
  EXPECT_EQ((*pipeline)->compiled_graphs(), GetParam().kept ? 1u : 0u);
}

// Each failure is wrapped in the step it happened in: import, shape specialization, compile,
// placement query, input setting, inference or output lookup. A request the fake refuses is
// reported with its own message only. The unknown directive line is quoted back by the importer.
INSTANTIATE_TEST_SUITE_P(
    Failures, PipelineRunFailure,
    ::testing::Values(
        RunFailureCase{"Compile", "fail ov_core_compile_model\n", "duration",
                       "compile duration_predictor for CPU: ov_core_compile_model failed as the "
                       "test asked"},
        RunFailureCase{"Import", "bogus directive\n", "duration",
                       "import duration_predictor into OpenVINO: unknown graph directive: bogus "
                       "directive"},
        RunFailureCase{"Reshape", "fail ov_model_reshape\n", "duration",
                       "specialize duration_predictor input shapes: ov_model_reshape failed as "
                       "the test asked"},
        RunFailureCase{"ExecutionDevices", "fail_property EXECUTION_DEVICES\n", "duration",
                       "query duration_predictor execution device: query OpenVINO execution "
                       "devices: property EXECUTION_DEVICES unreadable as the test asked"},
        RunFailureCase{"Request", "fail ov_compiled_model_create_infer_request\n", "duration",
                       "ov_compiled_model_create_infer_request failed as the test asked", true},
        RunFailureCase{"SetTensor", "fail ov_infer_request_set_tensor\n", "duration",
                       "set duration_predictor input text_ids: ov_infer_request_set_tensor failed "
                       "as the test asked",
                       true},
        RunFailureCase{"Infer", "fail ov_infer_request_infer\n", "duration",
                       "run duration_predictor with OpenVINO: ov_infer_request_infer failed as the "
                       "test asked",
                       true},
        RunFailureCase{"UnknownOutput", "", "bogus",
                       "get duration_predictor output bogus: graph has no output named bogus",
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenvinoFixture, UndeclaredInputFailsTheReshape) {
  OpenvinoGraphs g = openvino_graphs();
  // This graph declares only text_ids and text_mask. The pipeline still sends style_dp, so the
  // reshape names that input.
  g.duration_predictor = "fake-openvino-graph\ninputs text_ids text_mask\noutput duration\n";
  write_openvino_graphs(dir_.path(), g);
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline);
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(), "duration");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().render(),
            "specialize duration_predictor input shapes: graph has no input named style_dp");
}

// The outer context comes from the pipeline and the inner one from the cache-state query helper,
// and both appear in that order.
TEST_F(OpenvinoFixture, CacheHitQueryFailureCarriesBothContexts) {
  set_env("OPENVINO_FAKE_DIRECTIVES", "fail_property LOADED_FROM_CACHE");
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline);
  (*pipeline)->require_cache_hits = true;
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(), "duration");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().render(),
            "query duration_predictor compiled-model cache state: query OpenVINO compiled-model "
            "cache state: property LOADED_FROM_CACHE unreadable as the test asked");
}

// The directive makes the fake number element types differently from the header. The pipeline
// catches this by comparing the tensor's byte size with its element count.
TEST_F(OpenvinoFixture, RuntimeNumberingElementTypesOtherwiseIsCaught) {
  set_env("OPENVINO_FAKE_DIRECTIVES", "old_element_codes");
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline);
  auto out = (*pipeline)->run(Graph::DurationPredictor, duration_inputs(3), "duration");
  ASSERT_FALSE(out);
  // Three i64 ids should take 3 × 8 = 24 bytes, but the tensor reports 12, so setting the first
  // input fails.
  EXPECT_EQ(out.error().render(),
            "set duration_predictor input text_ids: OpenVINO tensor of 3 elements holds 12 bytes, "
            "expected 8 bytes per element; the runtime's element type codes differ from 2025.1");
}

// Creation succeeds even with one graph missing and another file absent. Each problem surfaces
// only when that graph is run.
TEST_F(OpenvinoFixture, GraphWithoutFileOrWithAMissingFile) {
  st::GraphPaths only = graphs();
  only.erase(Graph::Vocoder);
  // The path points at a file that does not exist, so reading the model fails on the first run.
  only[Graph::TextEncoder] = dir_ / "absent.onnx";
  auto pipeline = st::OpenvinoPipeline::create(runtime_paths(), only, "cpu", cache_dir(), 2, {});
  ASSERT_TRUE(pipeline);
  // The latent is twelve zeros in shape [1,6,2]; it never reaches a graph, because the vocoder has
  // no entry.
  auto latent = *st::NamedTensor::f32("latent", std::array{1L, 6L, 2L}, std::vector<float>(12));
  auto vocoder = (*pipeline)->run(Graph::Vocoder, {latent}, "wav_tts");
  ASSERT_FALSE(vocoder);
  // An absent entry fails without touching the disk, unlike the absent file below, which fails
  // when the model is read.
  EXPECT_EQ(vocoder.error().render(), "vocoder graph is not configured");
  auto encoder = (*pipeline)->run(Graph::TextEncoder, duration_inputs(), "text_emb");
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().render(),
            "read model " + (dir_ / "absent.onnx") + ": No such file or directory (os error 2)");
}

// ---- the pipeline over a compiler double -------------------------------------------------------

// Hands out graphs that answer with a one-element tensor and report what they were told to.
class CountingCompiler : public st::OpenvinoCompiler {
 public:
  // Every run ignores its inputs and returns a one-element tensor named after the output asked
  // for. The graph reports the devices it was given and always claims a cache hit.
  struct Graph final : st::OpenvinoGraph {
    std::string devices;
    Result<std::string> execution_devices() override { return devices; }
    Result<bool> loaded_from_cache() override { return true; }
    Result<st::NamedTensor> run(st::Graph, std::vector<st::NamedTensor>,
                                std::string_view output) override {
      return st::NamedTensor::f32(std::string(output), std::array{1L}, {1.0f});
    }
  };
  // Graph, path and inputs are all ignored; the only effects are counting the call and copying the
  // device text into the new graph.
  Result<std::unique_ptr<st::OpenvinoGraph>> compile(st::Graph, std::string_view,
                                                     const std::vector<st::NamedTensor>&) override {
    ++*compiles;
    auto g = std::make_unique<Graph>();
    g->devices = devices;
    return std::unique_ptr<st::OpenvinoGraph>(std::move(g));
  }
  // The count is shared, so the test can still read it after the compiler has been moved into the
  // pipeline.
  std::shared_ptr<int> compiles = std::make_shared<int>(0);
  std::string devices = "CPU";
};

TEST_F(OpenvinoFixture, KeyIsTheGraphAndItsInputShapesOnly) {
  auto compiler = std::make_unique<CountingCompiler>();
  auto compiles = compiler->compiles;
  // This constructor takes a compiler double and loads no runtime, so only the pipeline's own
  // keying and bookkeeping are exercised.
  st::OpenvinoPipeline pipeline("CPU", graphs(), std::move(compiler));
  auto renamed = duration_inputs();
  renamed[0] =
      *st::NamedTensor::create("other", {1, 3}, st::TensorData(std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(pipeline.run(Graph::DurationPredictor, duration_inputs(), "duration"));
  // The renamed first input keeps the shape [1,3] with different values. Reusing the compiled
  // graph shows that names and values are not part of the key.
  ASSERT_TRUE(pipeline.run(Graph::DurationPredictor, renamed, "duration"));
  EXPECT_EQ(*compiles, 1);
  // The same inputs under another graph compile anew, since the graph is part of the key.
  ASSERT_TRUE(pipeline.run(Graph::TextEncoder, duration_inputs(), "text_emb"));
  EXPECT_EQ(*compiles, 2);
  EXPECT_EQ(pipeline.compiled_graphs(), 2u);
}

// Hands out graphs whose runs set up a request and throw what the test asks for.
class ThrowingCompiler : public st::OpenvinoCompiler {
 public:
  // A run marks the request as held and then throws. release_request clears the mark, so the flag
  // shows whether the pipeline released the request while the exception passed through.
  struct Graph final : st::OpenvinoGraph {
    std::function<void()> thrower;
    std::shared_ptr<bool> holds_request;
    std::string devices;
    Result<std::string> execution_devices() override { return devices; }
    Result<bool> loaded_from_cache() override { return true; }
    Result<st::NamedTensor> run(st::Graph, std::vector<st::NamedTensor>,
                                std::string_view) override {
      *holds_request = true;
      // If the thrower returned normally, the run would fail with "not reached" instead of
      // throwing.
      thrower();
      return fail("not reached");
    }
    void release_request() override { *holds_request = false; }
  };
  Result<std::unique_ptr<st::OpenvinoGraph>> compile(st::Graph, std::string_view,
                                                     const std::vector<st::NamedTensor>&) override {
    auto g = std::make_unique<Graph>();
    g->thrower = thrower;
    g->holds_request = holds_request;
    g->devices = devices;
    return std::unique_ptr<st::OpenvinoGraph>(std::move(g));
  }
  std::function<void()> thrower;
  std::shared_ptr<bool> holds_request = std::make_shared<bool>(false);
  std::string devices;
};

struct ThrowCase {
  const char* name;
  const char* device;
  std::function<void()> thrower;
};

class PipelineRunThrows : public OpenvinoFixture,
                          public ::testing::WithParamInterface<ThrowCase> {};

// Whatever a run throws goes on to the caller, and the request the run set up goes first.
TEST_P(PipelineRunThrows, ReleasesTheRequest) {
  auto compiler = std::make_unique<ThrowingCompiler>();
  compiler->thrower = GetParam().thrower;
  // The graph reports the requested device as its execution device, so the placement check passes
  // and the run is reached.
  compiler->devices = GetParam().device;
  // The flag is copied out before the compiler is moved, so the test can read it after the run.
  auto holds_request = compiler->holds_request;
  st::OpenvinoPipeline pipeline(GetParam().device, graphs(), std::move(compiler));
  bool thrown = false;
  try {
    (void)pipeline.run(Graph::DurationPredictor, duration_inputs(), "duration");
  } catch (...) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  // A false flag means the pipeline called release_request on the graph before the exception
  // reached the caller.
  EXPECT_FALSE(*holds_request);
}

// An allocation failure and another exception on the CPU, and another on the NPU: the request is
// released in each case.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, PipelineRunThrows,
    ::testing::Values(ThrowCase{"AllocationOnTheCpu", "CPU", [] { throw std::bad_alloc(); }},
                      ThrowCase{"OtherOnTheCpu", "CPU", [] { throw std::runtime_error("x"); }},
                      ThrowCase{"OtherOnTheNpu", "NPU", [] { throw std::runtime_error("x"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
