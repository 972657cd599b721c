/*
 * Tests the setup steps that save and reload the configuration, pick a model's runtime and device,
 * prepare the NPU cache and prove synthesis works. Each parameterized suite reads its cases from a
 * table of row structs, and the row's name field becomes the test name. SaveAndReload runs on the
 * FakeSystemctl fixture: dir_ holds a temporary home, set_active and mode decide how the service
 * reacts, and calls() returns the systemctl argument lines that were recorded. The other suites
 * inject preparers, loaders or backends as lambdas that count their calls, so no real provider
 * ever starts.
 */
#include "setup/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/harness.hpp"
#include "unit/setup/system/systemd_fixture.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using backend::Runtime;
using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Whether a user unit file is written, and if so whether its ExecStart names the saved config path
// or some other file.
enum class Unit { None, ThisFile, OtherFile };
// What the config path must hold after the call: the old text, the newly saved TOML, or nothing at
// all.
enum class After { Old, New, Absent };

// One row of the save-and-reload table. The rows below are aggregate initializers, so they depend
// on this field order; reordering the fields silently shifts every row.
struct Reload {
  std::string name;
  Unit unit;
  // True saves to the config_file that the hook's AppPaths reports; false saves to a path under
  // elsewhere/, which counts as a non-default location.
  bool default_path;
  bool active;
  // When not empty, passed to the fixture's mode(); it holds space-separated words such as
  // "try-restart-stops restart-stops".
  std::string mode;
  // Whether a config naming voice F1 exists before the save. Without it, a rollback has to remove
  // the file rather than rewrite it.
  bool had_file;
  // The exact systemctl argument lines the fixture must have recorded, in order.
  std::vector<std::string> calls;
  std::optional<std::string> error;  // nothing: success with `restarted`
  // The expected success value, read only when error is empty.
  bool restarted;
  After after;
  std::string err;  // standard error
};

// Combines the systemctl fixture's temporary home and call log with the table row.
class SaveAndReload : public testing::FakeSystemctl,
                      public ::testing::WithParamInterface<Reload> {};

const std::string kIsActive = "--user is-active --quiet kestrune.service";
const std::string kTryRestart = "--user try-restart kestrune.service";
const std::string kRestart = "--user restart kestrune.service";
// The notice expected on standard error after a successful restart.
const std::string kRestarted = "kestrune: active daemon restarted with updated configuration\n";

// Builds the scene a row describes, saves a config that selects voice F2, then checks the result,
// the systemctl calls, standard error and the file left at the path.
TEST_P(SaveAndReload, KeepsTheServiceInStepWithTheFile) {
  const Reload& c = GetParam();
  paths::AppPaths fresh;
  fresh.config_file = dir_ / "home/.config/kestrune/config.toml";
  // The default path comes from the hook's AppPaths, so rows can steer which location counts as
  // the default.
  const std::string path = c.default_path ? fresh.config_file : dir_ / "elsewhere/config.toml";
  const std::string unit = dir_ / "home/.config/systemd/user/kestrune.service";
  if (c.unit != Unit::None) {
    // A unit naming other.toml does not match the saved path; in the UnitNamesAnotherFile row this
    // means no systemctl call is made, even though the path is the default.
    const std::string named = c.unit == Unit::ThisFile ? path : dir_ / "other.toml";
    write_file(unit, "ExecStart=\"/e\" --config \"" + named + "\" daemon\n");
  }
  // Voice F1 here differs from the F2 saved below, so After::Old and After::New can be told apart.
  const std::string old_text = "[model]\nvoice = \"F1\"\n";
  if (c.had_file) write_file(path, old_text);
  set_active(c.active);
  if (!c.mode.empty()) mode(c.mode);

  config::Config config;
  config.model.voice = voices::VoiceSelection::name("F2");
  ::testing::internal::CaptureStderr();
  // The hook returns `fresh`, so the function under test sees this test's config_file as the
  // default path instead of the real home's.
  auto restarted = save_and_reload_active(config, path, ReloadHooks{[&] { return fresh; }});
  const std::string err = ::testing::internal::GetCapturedStderr();

  if (c.error) {
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().render(), *c.error);
  } else {
    // Streams the rendered error so that an unexpected failure shows its message.
    ASSERT_TRUE(restarted) << restarted.error().render();
    EXPECT_EQ(*restarted, c.restarted);
  }
  EXPECT_EQ(calls(), c.calls);
  EXPECT_EQ(err, c.err);
  switch (c.after) {
    case After::Old:
      EXPECT_EQ(read_file(path), old_text);
      break;
    case After::New:
      EXPECT_EQ(read_file(path), *config.to_toml());
      break;
    case After::Absent:
      EXPECT_FALSE(exists(path));
      break;
  }
  // Every row, whether it succeeded or rolled back, must leave no temporary file; for config.toml
  // that file is config.toml.tmp.
  EXPECT_FALSE(exists(fs::path(path).replace_extension("toml.tmp")));
}

// The error expected when try-restart stops the service and the old file plus a restart bring the
// daemon back.
const std::string kRestored =
    "reload active daemon after config update; previous configuration and daemon were restored: "
    "kestrune.service stopped while applying setup changes";

// Cases: NoUnitOtherPath and UnitNamesAnotherFile make no calls; NoUnitDefaultPath restarts even
// without a unit file; Inactive only queries is-active; Active restarts and reports it. In
// TryRestartStops the follow-up is-active fails, so the old text is put back and a plain restart
// runs. In RestartFailsToo that restart fails as well, giving a rollback-incomplete error.
// NoFileBefore rolls back to no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveAndReload,
    ::testing::Values(
        Reload{"NoUnitOtherPath",
               Unit::None,
               false,
               true,
               "",
               true,
               {},
               std::nullopt,
               false,
               After::New,
               ""},
        Reload{"NoUnitDefaultPath",
               Unit::None,
               true,
               true,
               "",
               true,
               {kIsActive, kTryRestart, kIsActive},
               std::nullopt,
               true,
               After::New,
               kRestarted},
        Reload{"UnitNamesAnotherFile",
               Unit::OtherFile,
               true,
               true,
               "",
               true,
               {},
               std::nullopt,
               false,
               After::New,
               ""},
        Reload{"Inactive",
               Unit::ThisFile,
               false,
               false,
               "",
               true,
               {kIsActive},
               std::nullopt,
               false,
               After::New,
               ""},
        Reload{"Active",
               Unit::ThisFile,
               false,
               true,
               "",
               true,
               {kIsActive, kTryRestart, kIsActive},
               std::nullopt,
               true,
               After::New,
               kRestarted},
        Reload{"TryRestartStops",
               Unit::ThisFile,
               false,
               true,
               "try-restart-stops",
               true,
               {kIsActive, kTryRestart, kIsActive, kRestart, kIsActive},
               kRestored,
               false,
               After::Old,
               ""},
        Reload{"RestartFailsToo",
               Unit::ThisFile,
               false,
               true,
               "try-restart-stops restart-stops",
               true,
               {kIsActive, kTryRestart, kIsActive, kRestart, kIsActive},
               "reload active daemon after config update; rollback incomplete: restart daemon "
               "with previous config: kestrune.service did not remain active after restart: "
               "kestrune.service stopped while applying setup changes",
               false,
               After::Old,
               ""},
        Reload{"NoFileBefore",
               Unit::ThisFile,
               false,
               true,
               "try-restart-stops",
               false,
               {kIsActive, kTryRestart, kIsActive, kRestart, kIsActive},
               kRestored,
               false,
               After::Absent,
               ""}),
    [](const auto& info) { return info.param.name; });

// One row for activate_model_for_setup: a catalog model id, the runtime set beforehand, and the
// runtime and device expected afterwards.
struct Activation {
  std::string name;
  std::string model;
  Runtime runtime;
  Runtime runtime_after;
  std::string device_after;
};

class ActivateForSetup : public ::testing::TestWithParam<Activation> {};

// Starts with device "auto" and checks what it becomes. An Openvino runtime with a gguf model
// falls back to Default and "cpu"; Cuda, Vulkan and Hip keep their runtime and get "gpu".
TEST_P(ActivateForSetup, ChoosesTheDeviceOfAudioCppModels) {
  const catalog::ModelSpec* model = catalog::model(GetParam().model);
  ASSERT_NE(model, nullptr);
  config::Config config;
  config.backend.runtime = GetParam().runtime;
  config.backend.device = "auto";
  activate_model_for_setup(*model, config);
  EXPECT_EQ(config.model.name, GetParam().model);
  EXPECT_EQ(config.backend.runtime, GetParam().runtime_after);
  EXPECT_EQ(config.backend.device, GetParam().device_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActivateForSetup,
    ::testing::Values(
        Activation{"Default", "supertonic-3-gguf", Runtime::Default, Runtime::Default, "cpu"},
        Activation{"Openvino", "kokoro-82m-gguf", Runtime::Openvino, Runtime::Default, "cpu"},
        Activation{"Cuda", "supertonic-3-gguf", Runtime::Cuda, Runtime::Cuda, "gpu"},
        Activation{"Vulkan", "kokoro-82m-gguf", Runtime::Vulkan, Runtime::Vulkan, "gpu"},
        Activation{"Hip", "supertonic-3-gguf", Runtime::Hip, Runtime::Hip, "gpu"}),
    [](const auto& info) { return info.param.name; });

// For an OpenVINO model, the result must equal what the model's own activate produces, so setup
// activation adds nothing to the runtime and device "GPU" chosen there.
TEST(ActivateForSetup, OtherBackendsKeepWhatTheActivationChose) {
  const catalog::ModelSpec* model = catalog::model("supertonic-3-openvino");
  ASSERT_NE(model, nullptr);
  config::Config expected, config;
  expected.backend.runtime = config.backend.runtime = Runtime::Openvino;
  expected.backend.device = config.backend.device = "GPU";
  model->activate(expected);
  activate_model_for_setup(*model, config);
  EXPECT_EQ(config, expected);
}

// A non-audiocpp kind returns success and leaves the config unchanged, even though the given
// config path does not exist.
TEST(PinAudioCppLibrary, LeavesOtherKindsAlone) {
  config::Config config;
  config.backend.kind = "supertonic";
  const config::Config before = config;
  ASSERT_TRUE(pin_audio_cpp_library(config, "/nonexistent/config.toml"));
  EXPECT_EQ(config, before);
}

// The device is spelled " NPU ", padded and in upper case; the NPU paths below are reached with
// this spelling.
config::Config npu_config(const std::string& model_name, const std::string& directory) {
  config::Config config;
  config.backend.kind = "supertonic";
  config.backend.runtime = Runtime::Openvino;
  config.backend.device = " NPU ";
  config.model.name = model_name;
  config.model.directory = directory;
  return config;
}

// One refusal case: the model name, whether its directory exists, and the exact error expected.
struct NpuRefusal {
  std::string name;
  std::string model;
  bool directory_exists;
  std::string error;
};

class NpuPreparation : public ::testing::TestWithParam<NpuRefusal> {};

// Each refusal must come before any output on stdout and before the preparer runs, which the
// counter checks.
TEST_P(NpuPreparation, RefusesWithoutStartingAnything) {
  TempDir dir;
  if (GetParam().directory_exists) {
    ASSERT_TRUE(fs::create_directories(dir / "model"));
  }
  paths::AppPaths paths;
  paths.data_dir = dir / "data";
  paths.cache_dir = dir / "cache";
  // Counts calls to the preparer; every refusal expects it to stay at zero.
  int prepared = 0;
  const NpuCachePreparer prepare =
      [&](const config::Config&,
          const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
    ++prepared;
    return std::nullopt;
  };
  ::testing::internal::CaptureStdout();
  // The boolean chooses JSON events (true) or text (false), as ProgressEventsAreOneSortedLineEach
  // shows.
  auto r =
      prepare_npu_for_setup(npu_config(GetParam().model, dir / "model"), paths, false, prepare);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), GetParam().error);
  EXPECT_EQ(prepared, 0);
}

// A custom model whose directory exists is refused as not NPU compatible. A missing custom
// directory, or a catalog model that is not installed, gets the installation-required message
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, NpuPreparation,
    ::testing::Values(
        NpuRefusal{"CustomModelDirectory", "my-voice", true,
                   "custom model my-voice cannot be assumed Intel NPU compatible; select an "
                   "NPU-capable catalog model"},
        NpuRefusal{"CustomModelMissing", "my-voice", false,
                   "an installed, verified NPU-capable model is required before Intel NPU cache "
                   "preparation"},
        NpuRefusal{"CatalogModelNotInstalled", "supertonic-3-openvino", true,
                   "an installed, verified NPU-capable model is required before Intel NPU cache "
                   "preparation"}),
    [](const auto& info) { return info.param.name; });

// A default Config does not select the NPU, so both functions succeed without calling the
// preparer.
TEST(NpuPreparation, NothingToDoWithoutTheNpu) {
  int prepared = 0;
  const NpuCachePreparer prepare =
      [&](const config::Config&,
          const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
    ++prepared;
    return std::nullopt;
  };
  EXPECT_TRUE(prepare_npu_for_setup(config::Config{}, paths::AppPaths{}, true, prepare));
  EXPECT_TRUE(prepare_npu_cache_with_progress(config::Config{}, paths::AppPaths{}, true, prepare));
  EXPECT_EQ(prepared, 0);
}

// In JSON mode each event is one line with its keys in sorted order. The start event lists the
// fixed buckets, and the complete event embeds the returned cache state.
TEST(NpuPreparation, ProgressEventsAreOneSortedLineEach) {
  supertonic::NpuCacheState state;
  state.required = state.ready = true;
  state.fingerprint = "ab";
  state.directory = "/c/npu";
  state.blobs = {"/c/npu/a.blob"};
  state.detail = "ready";
  const NpuCachePreparer prepare = [&](const config::Config&, const paths::AppPaths&)
      -> Result<std::optional<supertonic::NpuCacheState>> { return state; };
  const config::Config config = npu_config("supertonic-3-openvino", "");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(prepare_npu_cache_with_progress(config, paths::AppPaths{}, true, prepare));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\"event\":\"npu-cache-compile-start\",\"latent_buckets\":[32,64,128,256],"
            "\"model\":\"supertonic-3-openvino\",\"text_bucket\":320}\n"
            "{\"cache\":{\"blobs\":[\"/c/npu/a.blob\"],\"detail\":\"ready\",\"directory\":"
            "\"/c/npu\",\"fingerprint\":\"ab\",\"ready\":true,\"required\":true},\"event\":"
            "\"npu-cache-compile-complete\",\"model\":\"supertonic-3-openvino\"}\n");

  // Without a directory, the text mode's ready line shows "(unknown)" in its place.
  state.directory.reset();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(prepare_npu_cache_with_progress(config, paths::AppPaths{}, false, prepare));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Compiling the fixed Supertonic shape set for Intel NPU. This can take several "
            "minutes; setup will wait.\nIntel NPU cache ready: (unknown) (ready)\n");
}

// For an NPU config, a preparer that returns nothing is an error rather than a quiet success.
TEST(NpuPreparation, ASkippedPreparationFails) {
  const config::Config config = npu_config("supertonic-3-openvino", "");
  const NpuCachePreparer skipped = [](const config::Config&, const paths::AppPaths&)
      -> Result<std::optional<supertonic::NpuCacheState>> { return std::nullopt; };
  ::testing::internal::CaptureStdout();
  auto r = prepare_npu_cache_with_progress(config, paths::AppPaths{}, false, skipped);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Intel NPU cache preparation was unexpectedly skipped");
}

// A backend that produces a fixed amount of silence, or fails.
struct SilentBackend : engine::TtsBackend {
  // At 24000 Hz, 240 samples last 0.01 s.
  std::size_t samples = 240;
  // When set, generate fails with "generator broke" instead of returning audio.
  bool fail = false;
  std::string_view kind() const override { return "audiocpp"; }
  std::int32_t sample_rate() const override { return 24000; }
  std::int32_t num_voices() const override { return 10; }
  Result<std::vector<float>> generate(std::string_view, std::int32_t, float) const override {
    if (fail) return kestrune::fail("generator broke");
    return std::vector<float>(samples, 0.0f);
  }
};

// One synthesis-proof case: which stage fails, and the expected rendered error, or nothing on
// success.
struct Proof {
  std::string name;
  bool fail_load;
  bool fail_generate;
  std::optional<std::string> error;
};

class ProveSetupSynthesis : public ::testing::TestWithParam<Proof> {};

// The loader either fails or builds an Engine whose backend factory returns a SilentBackend.
// Whatever the outcome, the setup-probe-<pid>.wav file must not remain, and a cache directory, if
// created, must be empty.
TEST_P(ProveSetupSynthesis, LeavesNoProbeFileBehind) {
  TempDir dir;
  paths::AppPaths paths;
  paths.cache_dir = dir / "cache";
  paths.data_dir = dir / "data";
  std::string seen;
  const EngineLoader load = [&](const config::Config& config,
                                const paths::AppPaths& p) -> Result<engine::Engine> {
    if (GetParam().fail_load) return kestrune::fail("no provider");
    return engine::Engine::load(config, p,
                                [&](const config::Config&, const paths::AppPaths&,
                                    Runtime) -> Result<std::unique_ptr<engine::TtsBackend>> {
                                  auto backend = std::make_unique<SilentBackend>();
                                  backend->fail = GetParam().fail_generate;
                                  return std::unique_ptr<engine::TtsBackend>(std::move(backend));
                                });
  };
  auto r = prove_setup_synthesis(config::Config{}, paths, load);
  if (GetParam().error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), *GetParam().error);
  } else {
    EXPECT_TRUE(r) << r.error().render();
  }
  EXPECT_FALSE(exists(dir / ("cache/setup-probe-" + std::to_string(::getpid()) + ".wav")));
  if (exists(dir / "cache")) {
    EXPECT_TRUE(fs::is_empty(dir / "cache"));
  }
}

// Failures carry a stage prefix: "initialize selected setup provider" for the load, "run file-only
// setup synthesis" for generation.
INSTANTIATE_TEST_SUITE_P(Cases, ProveSetupSynthesis,
                         ::testing::Values(Proof{"Success", false, false, std::nullopt},
                                           Proof{"LoadFails", true, false,
                                                 "initialize selected setup provider: no provider"},
                                           Proof{"SynthesisFails", false, true,
                                                 "run file-only setup synthesis: generator broke"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::setup
