// `setup runtime` with --runtime/--device or --dir, run through the built program in a private
// home with the audio.cpp provider stand-in named by backend.library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "e2e/setup/install_support.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// The canonical absolute path is used both in configurations and in expected reports, so the
// program's reported path compares as an exact string.
std::string fake_provider() {
  return fs::canonical(fakes_build_dir() + "/audiocpp/libaudiocpp.so").string();
}

// The stand-ins first on PATH (systemctl knows no service, pw-dump fails), and the provider's
// call log inside the home.
void use_stand_ins(TempHome& home) {
  home.prepend_path(fakes_dir() + "/bin");
  home.env["FAKE_PW_DUMP_EXIT"] = "1";
  home.env["FAKE_SYSTEMCTL_LOG"] = home.root() + "/systemctl.log";
  home.env["FAKE_SYSTEMCTL_STATE"] = home.root() + "/systemctl-state";
  home.env["AUDIOCPP_FAKE_LOG"] = home.root() + "/provider-calls.log";
  fs::create_directories(home.root() + "/systemctl-state");
}

// A copy of the stand-in as an installation below `dir`.
std::string install_provider(const std::string& dir) {
  // `copy_file` with default options throws if the target already exists, so each directory can
  // receive only one installation.
  fs::create_directories(dir);
  fs::copy_file(fake_provider(), dir + "/libaudiocpp.so");
  return fs::canonical(dir + "/libaudiocpp.so").string();
}

// A parse failure is recorded as a non-fatal failure with the offending text, and an empty Value
// is returned so the test goes on to its remaining checks.
json::Value parse(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The exact `next` text the program prints when no model is installed; reports are compared
// against it character for character.
std::string next_step() {
  return "provider ABI is valid; run `kestrune setup` and choose Full setup, or install a "
         "compatible model to complete the model-backed provider proof";
}

class RuntimeSelectionTest : public ::testing::Test {
 protected:
  RuntimeSelectionTest() {
    use_stand_ins(home);
    fs::create_directories(home.config_dir());
  }
  void write_config(const std::string& text) { write_file(home.config_file(), text); }
  std::string config_with_provider() {
    return "[backend]\nruntime = \"default\"\ndevice = \"cpu\"\nlibrary = \"" + fake_provider() +
           "\"\n";
  }
  RunResult run(const std::vector<std::string>& args) { return run_kestrune(home, args); }
  // Valid only because `use_stand_ins` pointed AUDIOCPP_FAKE_LOG at this path.
  bool provider_loaded() const { return exists(home.root() + "/provider-calls.log"); }

  TempHome home;
};

// Without --apply the candidate is still probed, since the report carries loadable and ready, but
// `applied` is false and the file stays as written.
TEST_F(RuntimeSelectionTest, ExplicitSelectionReportsWithoutSaving) {
  const std::string config = config_with_provider();
  write_config(config);
  RunResult r = run({"setup", "runtime", "--runtime", "default", "--device", "cpu"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string lib = fake_provider();
  EXPECT_EQ(r.out, R"({
  "applied": false,
  "candidate": {
    "device": "cpu",
    "device_id": 0,
    "fallback": "error",
    "kind": "audiocpp",
    "library": ")" + lib +
                       R"(",
    "library_dirs": [],
    "openvino_library": null,
    "openvino_plugins": null,
    "options": {},
    "runtime": "default",
    "threads": 2
  },
  "next": ")" + next_step() +
                       R"(",
  "probe": {
    "device_accessible": null,
    "errors": [],
    "evidence": {
      "available_devices": [
        "cpu"
      ],
      "model_inference_verified": false,
      "provider_path": ")" +
                       lib + R"(",
      "provider_registration": true,
      "selected_device": "cpu",
      "versions": [
        "audio.cpp provider ABI ready: )" +
                       lib + R"("
      ]
    },
    "loadable": true,
    "ready": true
  }
}
)");
  EXPECT_EQ(read_file(home.config_file()), config);
}

// The device is passed with surrounding spaces and in upper case, and the same string must come
// back in the candidate, the probe evidence and the saved file.
TEST_F(RuntimeSelectionTest, TheDeviceIsCarriedAsWritten) {
  write_config(config_with_provider());
  const std::string lib = install_provider(home.root() + "/cuda-provider/lib");
  // --dir names the parent of `lib`, so the library is found one level below the given directory.
  RunResult r = run({"setup", "runtime", "--runtime", "cuda", "--device", " GPU ", "--device-id",
                     "2", "--dir", home.root() + "/cuda-provider", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::Value report = parse(r.out);
  EXPECT_TRUE(report.find("applied")->as_bool());
  const json::Value* candidate = report.find("candidate");
  EXPECT_EQ(candidate->find("device")->as_string(), " GPU ");
  EXPECT_EQ(candidate->find("runtime")->as_string(), "cuda");
  EXPECT_EQ(candidate->find("device_id")->as_u64(), 2u);
  EXPECT_EQ(candidate->find("library")->as_string(), lib);
  const json::Value* evidence = report.find("probe")->find("evidence");
  EXPECT_EQ(evidence->find("selected_device")->as_string(), " GPU ");
  // Only the first available device is checked, and for the cuda candidate it is "cuda".
  EXPECT_EQ(evidence->find("available_devices")->items().at(0).as_string(), "cuda");
  const std::string saved = read_file(home.config_file());
  EXPECT_NE(saved.find("runtime = \"cuda\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("device = \" GPU \""), std::string::npos) << saved;
  EXPECT_NE(saved.find("library = \"" + lib + "\""), std::string::npos) << saved;
}

// Only --dir is given, so the runtime and device come from the existing configuration and only the
// library changes.
TEST_F(RuntimeSelectionTest, DirectoryOnlyKeepsTheConfiguredRuntime) {
  write_config(config_with_provider());
  const std::string lib = install_provider(home.config_dir() + "/provider");
  const std::string before = read_file(home.config_file());

  // A relative --dir is resolved against the configuration directory, where `install_provider`
  // placed the copy.
  RunResult report = run({"setup", "runtime", "--dir", "provider"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(parse(report.out).find("candidate")->find("library")->as_string(), lib);
  EXPECT_EQ(read_file(home.config_file()), before);

  RunResult applied = run({"setup", "runtime", "--dir", "provider", "--apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const json::Value v = parse(applied.out);
  EXPECT_TRUE(v.find("applied")->as_bool());
  EXPECT_EQ(v.find("candidate")->find("runtime")->as_string(), "default");
  EXPECT_EQ(v.find("candidate")->find("device")->as_string(), "cpu");
  const std::string saved = read_file(home.config_file());
  EXPECT_NE(saved.find("library = \"" + lib + "\""), std::string::npos) << saved;
  // Besides the library path, the directory that holds the library must also appear somewhere in
  // the saved file.
  EXPECT_NE(saved.find(fs::path(lib).parent_path().string()), std::string::npos) << saved;
}

// One refused command: its extra arguments, the starting configuration, and the exact standard
// error expected.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  // When false, the configuration has no library at all, only a thread count.
  bool with_provider;
  const char* message;  // the whole standard error
  bool probes;          // whether the provider may have been loaded
};

// Lets gtest print the case name instead of the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RuntimeRefusalTest : public RuntimeSelectionTest,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(RuntimeRefusalTest, FailsWithItsMessageAndSavesNothing) {
  const Refusal& c = GetParam();
  // Without a provider the file holds only a thread count, which the NoProvider case relies on to
  // find no library.
  const std::string config =
      c.with_provider ? config_with_provider() : std::string("[backend]\nthreads = 3\n");
  write_config(config);
  std::vector<std::string> args = {"setup", "runtime"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = run(args);
  // Each refusal exits with status 1, prints nothing on standard output, and must leave the file
  // byte for byte unchanged.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.message);
  EXPECT_EQ(read_file(home.config_file()), config);
  if (!c.probes) {
    EXPECT_FALSE(provider_loaded());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRefusalTest,
    ::testing::Values(
        Refusal{"CudaOnNpu",
                {"--runtime", "cuda", "--device", "npu", "--apply"},
                true,
                "kestrune: backend device npu is invalid for runtime Cuda\n",
                false},
        Refusal{"UnknownRuntime",
                {"--runtime", "tpu", "--device", "cpu"},
                true,
                "kestrune: backend runtime must be default, cuda, vulkan, hip, or openvino\n",
                false},
        Refusal{"IndexOnTheCpu",
                {"--runtime", "default", "--device", "cpu", "--device-id", "1", "--apply"},
                true,
                "kestrune: --device-id is only valid with cuda, vulkan, or hip\n",
                false},
        Refusal{"NoProvider",
                {"--runtime", "default", "--device", "cpu", "--apply"},
                false,
                "kestrune: runtime candidate rejected; config unchanged: audio.cpp provider was "
                "not found; install the packaged default or set backend.library\n",
                false},
        Refusal{"CudaWithoutItsProvider",
                {"--runtime", "cuda", "--device", "gpu", "--apply"},
                true,
                "kestrune: runtime candidate rejected; config unchanged: audio.cpp provider was "
                "not found; install the packaged default or set backend.library\n",
                false},
        Refusal{"DirectoryNotUtf8",
                {"--dir", "/tmp/provider-\xff", "--apply"},
                true,
                "kestrune: path contains invalid UTF-8 characters\n",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeSelectionTest, AProviderThatFailsItsProbeIsRejected) {
  write_config(config_with_provider());
  home.env["AUDIOCPP_FAKE_ABI"] = "5";
  const std::string before = read_file(home.config_file());
  RunResult r = run({"setup", "runtime", "--runtime", "default", "--device", "cpu", "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // `rfind(prefix, 0) == 0` is a starts-with test; the text after the prefix comes from the probe
  // and is not fixed.
  EXPECT_EQ(r.err.rfind("kestrune: runtime candidate rejected; config unchanged: ", 0), 0u)
      << r.err;
  EXPECT_EQ(read_file(home.config_file()), before);
}

TEST_F(RuntimeSelectionTest, AMissingDirectoryIsNamed) {
  write_config(config_with_provider());
  // The relative name is resolved against the configuration directory, and the error names the
  // full path with the OS error text.
  RunResult r = run({"setup", "runtime", "--dir", "absent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: resolve native runtime directory " + home.config_dir() +
                       "/absent: No such file or directory (os error 2)\n");
}

// With a model installed, Apply also proves it with a real synthesis through the provider.
class InstalledModelTest : public ::testing::Test {
 protected:
  InstalledModelTest() {
    use_stand_ins(h.home);
    const std::string body = "gguf stand-in weights\n";
    write_file(h.home.root() + "/model.gguf", body);
    Row row;
    row.id = "supertonic-3-gguf";
    row.license = "Test-1.0";
    row.files = {pin("model.gguf", body, "https://127.0.0.1:9/model.gguf")};
    h.set_catalog({row});
    RunResult installed = h.run({"setup", "model", "--download", "supertonic-3-gguf",
                                 "--no-activate", "--source", h.home.root() + "/model.gguf"});
    EXPECT_EQ(installed.status, 0) << installed.err;
    fs::create_directories(h.home.config_dir());
    config = "[backend]\nruntime = \"default\"\ndevice = \"auto\"\nlibrary = \"" + fake_provider() +
             "\"\n\n[model]\nname = \"supertonic-3-gguf\"\nfile = \"model.gguf\"\n";
    write_file(h.home.config_file(), config);
  }
  // Lists files in the cache directory named `setup-probe-`; the error_code overload yields an
  // empty list instead of throwing when the cache directory does not exist.
  std::vector<std::string> probe_wavs() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(h.home.cache_dir(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("setup-probe-", 0) == 0) found.push_back(name);
    }
    return found;
  }
  InstallHome h;
  std::string config;
};

// With a model installed, --apply runs a synthesis through the provider: `next` is null, the
// device is accessible, inference is verified, and the model section survives the save.
TEST_F(InstalledModelTest, ApplyProvesTheModelAndSaves) {
  RunResult r = h.run({"setup", "runtime", "--runtime", "default", "--device", "cpu", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::Value v = parse(r.out);
  EXPECT_TRUE(v.find("applied")->as_bool());
  EXPECT_TRUE(v.find("next")->is_null());
  const json::Value* probe = v.find("probe");
  EXPECT_TRUE(probe->find("ready")->as_bool());
  EXPECT_TRUE(probe->find("device_accessible")->as_bool());
  EXPECT_TRUE(probe->find("evidence")->find("model_inference_verified")->as_bool());
  // The probe's output file must not remain in the cache after a successful proof.
  EXPECT_TRUE(probe_wavs().empty());
  const std::string saved = read_file(h.home.config_file());
  EXPECT_NE(saved.find("device = \"cpu\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("name = \"supertonic-3-gguf\""), std::string::npos) << saved;
}

// Without --apply no synthesis runs, yet `next` is still null because a model is installed.
TEST_F(InstalledModelTest, WithoutApplyNothingIsProvedOrSaved) {
  RunResult r = h.run({"setup", "runtime", "--runtime", "default", "--device", "cpu"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json::Value v = parse(r.out);
  EXPECT_FALSE(v.find("applied")->as_bool());
  EXPECT_TRUE(v.find("next")->is_null());
  EXPECT_FALSE(v.find("probe")->find("evidence")->find("model_inference_verified")->as_bool());
  EXPECT_EQ(read_file(h.home.config_file()), config);
  EXPECT_TRUE(probe_wavs().empty());
}

TEST_F(InstalledModelTest, AFailingSynthesisLeavesTheFileAndNoWav) {
  h.home.env["AUDIOCPP_FAKE_DIRECTIVES"] = "fail run";
  RunResult r = h.run({"setup", "runtime", "--runtime", "default", "--device", "cpu", "--apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestrune: runtime candidate rejected by model-backed synthesis; config "
                        "unchanged: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(read_file(h.home.config_file()), config);
  // Even after a failed synthesis, neither a saved change nor a probe file remains.
  EXPECT_TRUE(probe_wavs().empty());
}

// Each of the three menus is awaited from the output offset at which its wait began, and then
// Enter accepts its default choice.
TEST_F(InstalledModelTest, TheGuidedFlowProvesTheModelBeforeSaving) {
  PtyProcess p({test_catalog_binary(), "setup", "runtime"}, h.home.envp(), 80, 24);
  for (const char* menu : {"Kestrune runtime", "Kestrune device", "Apply Kestrune runtime"}) {
    const size_t seen = p.output().size();
    ASSERT_TRUE(p.read_until(menu, std::chrono::seconds(20), seen)) << p.output();
    ASSERT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20), seen)) << p.output();
    p.write("\r");
  }
  EXPECT_EQ(p.wait(), 0) << p.output();
  // With a model present, the final message reports the file-only model proof instead of sending
  // the user on to model setup.
  EXPECT_NE(p.output().find("Runtime provider configured: default on cpu; file-only model proof "
                            "passed.\r\n"),
            std::string::npos)
      << p.output();
  EXPECT_TRUE(probe_wavs().empty());
  const std::string saved = read_file(h.home.config_file());
  EXPECT_NE(saved.find("device = \"cpu\""), std::string::npos) << saved;
}

}  // namespace
}  // namespace kestrune::testing
