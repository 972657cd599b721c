#include "setup/config_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using backend::Runtime;
using testing::TempDir;

struct RuntimeName {
  std::string text;
  std::optional<Runtime> runtime;
};

class ParseRuntime : public ::testing::TestWithParam<RuntimeName> {};

TEST_P(ParseRuntime, IgnoresAsciiCaseWithoutTrimming) {
  auto r = parse_runtime(GetParam().text);
  if (GetParam().runtime) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, *GetParam().runtime);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "backend runtime must be default, cuda, vulkan, hip, or openvino");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRuntime,
    ::testing::Values(RuntimeName{"default", Runtime::Default},
                      RuntimeName{"OpenVINO", Runtime::Openvino},
                      RuntimeName{"CUDA", Runtime::Cuda}, RuntimeName{"Vulkan", Runtime::Vulkan},
                      RuntimeName{"hip", Runtime::Hip}, RuntimeName{"ROCm", Runtime::Hip},
                      RuntimeName{" cuda", std::nullopt}, RuntimeName{"cuda ", std::nullopt},
                      RuntimeName{"", std::nullopt}, RuntimeName{"cpu", std::nullopt}));

TEST(ClearRuntimeProviderConfiguration, KeepsRuntimeDeviceAndCommonSettings) {
  backend::BackendConfig b;
  b.kind = "supertonic";
  b.runtime = Runtime::Cuda;
  b.device = "gpu";
  b.device_id = 1;
  b.threads = 7;
  b.fallback = backend::Fallback::Cpu;
  b.library_dirs = {"/x"};
  b.library = "/x/libaudiocpp.so";
  b.openvino_library = "/x/libopenvino_c.so";
  b.openvino_plugins = "/x/plugins.xml";
  b.options = {{"k", "v"}};
  backend::BackendConfig expected = b;
  expected.device_id = 0;
  expected.library_dirs.clear();
  expected.library.reset();
  expected.openvino_library.reset();
  expected.openvino_plugins.reset();
  expected.options.clear();
  clear_runtime_provider_configuration(b);
  EXPECT_EQ(b, expected);
}

// Inputs with nothing on any search path: no environment, no executable, no system directories.
RuntimeCheckHooks nothing_installed() {
  RuntimeCheckHooks hooks;
  hooks.inputs.environment.clear();
  hooks.inputs.executable.reset();
  hooks.inputs.system_library_dirs.clear();
  hooks.probe = [](const backend::BackendConfig&, const fs::path&) -> runtime_inventory::Probe {
    ADD_FAILURE() << "no probe may run for audio.cpp";
    return {};
  };
  return hooks;
}

TEST(ValidateRuntimeConfiguration, AudioCppWithoutProviderStartsNothing) {
  TempDir dir;
  auto r =
      validate_runtime_configuration(config::Config{}, dir / "config.toml", nothing_installed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "audio.cpp provider is not configured");
}

TEST(ValidateRuntimeConfiguration, AudioCppWithProviderInAConfiguredDirectory) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  testing::write_file(dir / "lib/libaudiocpp.so", "");
  config::Config c;
  c.backend.library_dirs = {dir / "lib"};
  EXPECT_TRUE(validate_runtime_configuration(c, dir / "config.toml", nothing_installed()));
}

TEST(ValidateRuntimeConfiguration, AudioCppLibraryThatCannotBeResolvedIsReturned) {
  TempDir dir;
  config::Config c;
  c.backend.library = "missing.so";
  auto r = validate_runtime_configuration(c, dir / "config.toml", nothing_installed());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("backend.library"), std::string::npos) << r.error().render();
}

TEST(ValidateRuntimeConfiguration, OtherKindsGoThroughTheProbe) {
  TempDir dir;
  config::Config c;
  c.backend.kind = "supertonic";
  c.backend.runtime = Runtime::Openvino;
  RuntimeCheckHooks hooks = nothing_installed();
  int calls = 0;
  hooks.probe = [&](const backend::BackendConfig& b, const fs::path&) {
    ++calls;
    EXPECT_EQ(b.runtime, Runtime::Openvino);
    runtime_inventory::Probe p;
    p.errors = {"OpenVINO was not found", "device NPU is not available"};
    return p;
  };
  auto r = validate_runtime_configuration(c, dir / "config.toml", hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "runtime candidate rejected; config unchanged: OpenVINO was not found; device NPU is "
            "not available");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(testing::exists(dir / "config.toml"));

  hooks.probe = [](const backend::BackendConfig&, const fs::path&) {
    runtime_inventory::Probe p;
    p.loadable = p.ready = true;
    return p;
  };
  EXPECT_TRUE(validate_runtime_configuration(c, dir / "config.toml", hooks));
  EXPECT_FALSE(testing::exists(dir / "config.toml"));
}

TEST(ConfigSnapshot, ReadsBytesOrNone) {
  TempDir dir;
  EXPECT_EQ(config_snapshot(dir / "config.toml").value(), std::nullopt);
  testing::write_file(dir / "config.toml", std::string("a\0b\n", 4));
  EXPECT_EQ(config_snapshot(dir / "config.toml").value(), std::string("a\0b\n", 4));
  fs::create_directories(dir / "d.toml");
  auto r = config_snapshot(dir / "d.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "read config snapshot " + (dir / "d.toml"));
}

TEST(ConfigSnapshot, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  auto r = config_snapshot(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "read config snapshot " + path + ": not a regular file");
}

// The bytes put back never go through a link left at the temporary name.
TEST(RestoreSnapshot, LinksAtTheTemporaryNameAreNotFollowed) {
  for (const char* extension : {"toml.tmp", "tmp"}) {
    TempDir dir;
    const std::string path = dir / "kestrune.desktop";
    const std::string victim = dir / "victim";
    testing::write_file(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), snapshot_temporary_path(path, extension).c_str()), 0);
    ASSERT_TRUE(restore_snapshot(path, std::string("restored"), extension));
    EXPECT_EQ(testing::read_file(victim), "precious") << extension;
    EXPECT_EQ(testing::read_file(path), "restored") << extension;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << extension;
  }
}

TEST(RestoreSnapshot, PutsBytesBackThroughATemporaryFile) {
  TempDir dir;
  const std::string path = dir / "deep/er/config.toml";
  ASSERT_TRUE(restore_snapshot(path, std::string("old\n"), "toml.tmp"));
  EXPECT_EQ(testing::read_file(path), "old\n");
  EXPECT_FALSE(testing::exists(dir / "deep/er/config.toml.tmp"));
  testing::write_file(path, "new\n");
  ASSERT_TRUE(restore_snapshot(path, std::string("old\n"), "toml.tmp"));
  EXPECT_EQ(testing::read_file(path), "old\n");
}

TEST(RestoreSnapshot, LauncherUsesItsOwnExtension) {
  TempDir dir;
  const std::string path = dir / "kestrune.desktop";
  EXPECT_EQ(snapshot_temporary_path(path, "tmp"), dir / "kestrune.tmp");
  EXPECT_EQ(snapshot_temporary_path(dir / "config.toml", "toml.tmp"), dir / "config.toml.tmp");
  testing::write_file(path, "changed");
  ASSERT_TRUE(restore_snapshot(path, std::string("[Desktop Entry]\n"), "tmp"));
  EXPECT_EQ(testing::read_file(path), "[Desktop Entry]\n");
  EXPECT_FALSE(testing::exists(dir / "kestrune.tmp"));
}

TEST(RestoreSnapshot, NoneRemovesWhatWasCreatedSince) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const auto before = config_snapshot(path).value();
  testing::write_file(path, "[model]\n");
  testing::write_file(dir / "config.toml.tmp", "partial");
  ASSERT_TRUE(restore_snapshot(path, before, "toml.tmp"));
  EXPECT_FALSE(testing::exists(path));
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));
  // Nothing to remove is no failure either.
  EXPECT_TRUE(restore_snapshot(path, before, "toml.tmp"));
}

TEST(RestoreSnapshot, FileSystemFailuresComeBackWithoutContext) {
  TempDir dir;
  testing::write_file(dir / "file", "");
  auto r = restore_snapshot(dir / "file/config.toml", std::string("x"), "toml.tmp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().size(), 1u);
}

TEST(IsInteractiveTerminal, FalseWithoutATerminal) {
  // ctest runs tests with standard input and output redirected.
  if (::isatty(0) && ::isatty(1)) GTEST_SKIP() << "run from a terminal";
  EXPECT_FALSE(is_interactive_terminal());
}

}  // namespace
}  // namespace kestrune::setup
