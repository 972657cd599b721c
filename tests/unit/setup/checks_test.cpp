/*
 * Tests the setup health checks, which turn the configuration, probes and an engine load into an
 * ordered list of named Check rows, each with ok, detail and an optional remediation, and the text
 * and JSON printers for those lists. The Checks fixture writes a config pointing at a custom model
 * directory. It passes checks_with a probe that returns probe_ and an engine loader that counts
 * loads_ and can be made to fail or report a fallback. Expected rows are built with ok() and
 * fail(), and the tests compare whole rows, row order, or the load count to show which checks were
 * skipped.
 */
#include "setup/checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/harness.hpp"
#include "unit/setup/system/systemd_fixture.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using backend::Runtime;
using testing::write_file;

}  // namespace

// Defined in kestrune::setup, outside the anonymous namespace, so gtest finds it by
// argument-dependent lookup and prints failing Check rows readably; a missing remediation prints
// as none.
void PrintTo(const Check& c, std::ostream* os) {
  *os << "{" << c.name << ", " << (c.ok ? "ok" : "error") << ", \"" << c.detail << "\", "
      << (c.remediation ? "\"" + *c.remediation + "\"" : "none") << "}";
}

namespace {

// Always returns ten silent samples, so an engine load succeeds without any model runtime.
struct SilentBackend : engine::TtsBackend {
  std::string_view kind() const override { return "audiocpp"; }
  std::int32_t sample_rate() const override { return 24000; }
  std::int32_t num_voices() const override { return 10; }
  Result<std::vector<float>> generate(std::string_view, std::int32_t, float) const override {
    return std::vector<float>(10, 0.0f);
  }
};

// A home with a configuration file, a custom model directory, the stand-ins first on PATH and
// replacements for the probe and the engine.
class Checks : public testing::FakeSystemctl {
 protected:
  // The base SetUp has to run first because it creates dir_. The custom directory makes the model
  // check pass, and a loadable, ready probe makes the runtime check pass by default.
  void SetUp() override {
    FakeSystemctl::SetUp();
    paths_.config_file = dir_ / "home/.config/kestrune/config.toml";
    paths_.data_dir = dir_ / "home/.local/share/kestrune";
    paths_.cache_dir = dir_ / "home/.cache/kestrune";
    fs::create_directories(dir_ / "custom");
    probe_.loadable = probe_.ready = true;
  }
  // `extra` is appended after the [model] keys, so any key it holds lands in the [model] table.
  void write_config(const std::string& extra = "") {
    write_file(paths_.config_file,
               "[model]\nname = \"my-voice\"\ndirectory = \"" + (dir_ / "custom") + "\"\n" + extra);
  }
  // The probe ignores its inputs and returns a copy of probe_, so tests change probe_ between runs
  // to change the runtime and device rows.
  std::vector<Check> run() {
    return checks_with(
        paths_.config_file, paths_,
        [&](const backend::BackendConfig&, const fs::path&) { return probe_; },
        [&](const config::Config& config, const paths::AppPaths& p) -> Result<engine::Engine> {
          ++loads_;
          if (load_error_) return kestrune::fail(*load_error_);
          auto engine = engine::Engine::load(
              config, p,
              [](const config::Config&, const paths::AppPaths&,
                 Runtime) -> Result<std::unique_ptr<engine::TtsBackend>> {
                return std::unique_ptr<engine::TtsBackend>(std::make_unique<SilentBackend>());
              });
          // Marks a successful engine as having fallen back to the Default runtime, which the
          // engine row reports as a failure.
          if (engine && fallback_) {
            engine->fallback_used = true;
            engine->effective_runtime = Runtime::Default;
          }
          return engine;
        });
  }
  // Returns the first row with this name, or nullptr when there is none.
  static const Check* find(const std::vector<Check>& list, const std::string& name) {
    for (const Check& c : list)
      if (c.name == name) return &c;
    return nullptr;
  }
  static std::vector<std::string> names(const std::vector<Check>& list) {
    std::vector<std::string> out;
    for (const Check& c : list) out.push_back(c.name);
    return out;
  }

  paths::AppPaths paths_;
  runtime_inventory::Probe probe_;
  // When set, the loader fails with this message before building an engine.
  std::optional<std::string> load_error_;
  bool fallback_ = false;
  // Counts loader calls, showing whether the engine check actually ran or was skipped.
  int loads_ = 0;
};

// The full list for a healthy setup, nine rows in this order. Launcher and systemd rows are ok
// even when nothing is installed.
TEST_F(Checks, EveryRowOfAWorkingInstallation) {
  write_config();
  const std::string launcher = dir_ / "home/.local/share/applications/kestrune-settings.desktop";
  const std::string unit = dir_ / "home/.config/systemd/user/kestrune.service";
  const std::vector<Check> expected{
      ok("config", paths_.config_file),
      ok("backend", "audiocpp runtime adapter is available"),
      ok("model", "custom model at " + (dir_ / "custom")),
      ok("voice", "M1 (speaker ID 0)"),
      ok("runtime", "default runtime is installed and its libraries resolve"),
      ok("engine", "audiocpp initialized my-voice on auto at 24000 Hz"),
      ok("audio", "pw-play or aplay is available"),
      ok("launcher", "not installed (optional; run `kestrune setup menu`): " + launcher),
      ok("systemd", "not installed (optional): " + unit)};
  EXPECT_EQ(run(), expected);
}

// With no config file, the config row still passes and the defaults apply; the model row, third in
// the list, then fails and suggests downloading the default model.
TEST_F(Checks, MissingConfigurationPassesAndTheRestRunsOnTheDefaults) {
  const std::vector<Check> list = run();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], ok("config", paths_.config_file));
  EXPECT_EQ(list[2].name, "model");
  EXPECT_FALSE(list[2].ok);
  EXPECT_EQ(list[2].remediation, "run `kestrune setup model --download supertonic-3-gguf`");
}

// A parse error stops the run: only the config row is returned, and no engine is loaded.
TEST_F(Checks, UnparsableConfigurationIsTheOnlyRecord) {
  write_file(paths_.config_file, "[model\n");
  const std::vector<Check> list = run();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "config");
  EXPECT_FALSE(list[0].ok);
  EXPECT_TRUE(list[0].detail.starts_with("parse config " + paths_.config_file + ": "));
  EXPECT_EQ(list[0].remediation, "run `kestrune setup all --accept-license OpenRAIL-M`");
  EXPECT_EQ(loads_, 0);
}

TEST_F(Checks, UnknownBackendDoesNotSkipTheEngine) {
  write_config();
  // Voice styles in the model directory, so that only the backend fails.
  write_config("voice_style = \"styles\"\n");
  for (const char* v : {"M1", "M2", "M3", "M4", "M5", "F1", "F2", "F3", "F4", "F5"})
    write_file(dir_ / ("custom/styles/" + std::string(v) + ".json"), "{}");
  std::string text = testing::read_file(paths_.config_file);
  // Prepends a [backend] table so it sits before [model] in the file.
  write_file(paths_.config_file, "[backend]\nkind = \"nope\"\n" + text);
  const std::vector<Check> list = run();
  EXPECT_EQ(*find(list, "backend"), fail("backend", "nope is not registered",
                                         "choose a backend shown by `kestrune setup runtime`"));
  EXPECT_EQ(loads_, 1);
}

// A missing model directory and an unknown voice both fail, so the engine row is skipped and the
// loader is never called.
TEST_F(Checks, MissingCustomModelAndUnknownVoiceSkipTheEngine) {
  write_file(paths_.config_file, "[model]\nname = \"my-voice\"\ndirectory = \"" + (dir_ / "gone") +
                                     "\"\nvoice = \"Nobody\"\n");
  const std::vector<Check> list = run();
  EXPECT_EQ(*find(list, "model"),
            fail("model", "custom model directory is missing: " + (dir_ / "gone"),
                 "set model.directory or install a catalog model"));
  EXPECT_FALSE(find(list, "voice")->ok);
  EXPECT_EQ(find(list, "voice")->remediation,
            "run `kestrune setup model` to choose an available voice");
  EXPECT_EQ(
      *find(list, "engine"),
      fail("engine", "model-backed provider check skipped because a prerequisite above failed",
           "fix the backend, runtime, model, voice, or NPU cache settings shown above"));
  EXPECT_EQ(loads_, 0);
}

// When runtime fails without probe errors, its remediation is an empty string rather than none.
// The engine row is then skipped.
TEST_F(Checks, RuntimeWithoutErrorsHasAnEmptyFix) {
  write_config();
  probe_.loadable = probe_.ready = false;
  const std::vector<Check> list = run();
  EXPECT_EQ(
      *find(list, "runtime"),
      fail("runtime", "default runtime is not installed or its libraries do not resolve", ""));
  EXPECT_FALSE(find(list, "engine")->ok);
  EXPECT_EQ(loads_, 0);
}

// With OpenVINO, a device row follows runtime at index 5. Probe errors are joined with "; ", and
// the padded " GPU " is reported as "gpu".
TEST_F(Checks, OpenvinoAddsTheDeviceRowAfterTheRuntime) {
  write_config();
  std::string text = testing::read_file(paths_.config_file);
  write_file(
      paths_.config_file,
      "[backend]\nkind = \"kokoro-genai\"\nruntime = \"openvino\"\ndevice = \" GPU \"\n" + text);
  probe_.device_accessible = false;
  probe_.errors = {"no GPU", "driver missing"};
  const std::vector<Check> list = run();
  const std::vector<std::string> order = names(list);
  ASSERT_GE(order.size(), 7u);
  EXPECT_EQ(order[4], "runtime");
  EXPECT_EQ(order[5], "device");
  EXPECT_EQ(list[5], fail("device", "no GPU; driver missing",
                          "install the device plugin and driver, or select an accessible OpenVINO "
                          "device"));
  probe_.device_accessible = true;
  EXPECT_EQ(run()[5], ok("device", "OpenVINO device gpu is accessible"));
}

// The same remediation applies to a fallback and to a load error, whose message becomes the
// detail.
TEST_F(Checks, EngineRows) {
  write_config();
  fallback_ = true;
  std::string text = testing::read_file(paths_.config_file);
  write_file(paths_.config_file, "[backend]\nruntime = \"cuda\"\n" + text);
  EXPECT_EQ(*find(run(), "engine"),
            fail("engine", "configured cuda runtime initialized as default through fallback",
                 "rerun runtime or model setup to repeat the model-backed provider proof"));
  fallback_ = false;
  load_error_ = "provider refused";
  EXPECT_EQ(*find(run(), "engine"),
            fail("engine", "provider refused",
                 "rerun runtime or model setup to repeat the model-backed provider proof"));
}

// An NPU config without a compiled cache adds an npu-cache row at index 6 that fails, and the
// engine check is skipped.
TEST_F(Checks, NpuCacheNotReadySkipsTheEngine) {
  write_config();
  std::string text = testing::read_file(paths_.config_file);
  write_file(paths_.config_file,
             "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"npu\"\n" + text);
  probe_.device_accessible = true;
  const std::vector<Check> list = run();
  const Check* cache = find(list, "npu-cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_FALSE(cache->ok);
  EXPECT_EQ(
      cache->remediation,
      "rerun model or full setup to compile every supported Intel NPU shape before synthesis");
  EXPECT_EQ(names(list)[6], "npu-cache");
  EXPECT_EQ(find(list, "engine")->detail,
            "model-backed provider check skipped because a prerequisite above failed");
  EXPECT_EQ(loads_, 0);
}

// PATH points at a directory that does not exist, so no player and no systemctl are found. Both
// rows still pass, and no systemctl call is recorded.
TEST_F(Checks, NoPlayerAndNoSystemctl) {
  write_config();
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  const std::vector<Check> list = run();
  EXPECT_EQ(*find(list, "audio"),
            ok("audio",
               "no playback command found (optional; WAV output and --no-play remain available)"));
  EXPECT_EQ(*find(list, "systemd"),
            ok("systemd", "not installed (optional): " +
                              (dir_ / "home/.config/systemd/user/kestrune.service")));
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// Names are padded to nine characters: "voice" gets four spaces plus the separator, while the
// longer "audio_device" is kept whole. Every failing row is followed by a fix line, even an empty
// one.
TEST(ChecksText, PadsNamesToNineAndKeepsAnEmptyFix) {
  const std::vector<Check> list{ok("npu-cache", "ready at /c"), fail("runtime", "broken", ""),
                                fail("audio_device", "x is unavailable", "plug it in"),
                                ok("voice", "M1 (speaker ID 0)")};
  EXPECT_EQ(checks_text(list),
            "ok npu-cache ready at /c\n"
            "error runtime   broken\n"
            "  fix: \n"
            "error audio_device x is unavailable\n"
            "  fix: plug it in\n"
            "ok voice     M1 (speaker ID 0)\n");
}

// The pretty array keeps fields in declared order, while the compact event sorts keys. Both print
// and then return "setup checks failed" when any row failed. Text mode with all rows passing
// succeeds.
TEST(ChecksJson, PrettyArrayAndCompactEvent) {
  const std::vector<Check> list{ok("config", "/c.toml"), fail("model", "gone \"x\"", "get it")};
  ::testing::internal::CaptureStdout();
  auto pretty = print_check_list(list, true);
  auto event = print_check_list_event(list);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"name\": \"config\",\n"
            "    \"ok\": true,\n"
            "    \"detail\": \"/c.toml\",\n"
            "    \"remediation\": null\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"model\",\n"
            "    \"ok\": false,\n"
            "    \"detail\": \"gone \\\"x\\\"\",\n"
            "    \"remediation\": \"get it\"\n"
            "  }\n"
            "]\n"
            "{\"checks\":[{\"detail\":\"/c.toml\",\"name\":\"config\",\"ok\":true,\"remediation\":"
            "null},{\"detail\":\"gone \\\"x\\\"\",\"name\":\"model\",\"ok\":false,\"remediation\":"
            "\"get it\"}],\"event\":\"checks\"}\n");
  ASSERT_FALSE(pretty);
  EXPECT_EQ(pretty.error().render(), "setup checks failed");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().render(), "setup checks failed");
  ::testing::internal::CaptureStdout();
  auto passing = print_check_list({ok("config", "/c.toml")}, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ok config    /c.toml\n");
  EXPECT_TRUE(passing);
}

}  // namespace
}  // namespace kestrune::setup
