/*
 * Checks runtime_configuration_candidate, which builds the configuration that a runtime and device
 * switch would produce. Each test writes a configuration into a private RuntimeTree and calls the
 * function through CandidateTest::candidate with empty process inputs. It then inspects the
 * returned config or its rendered error. The cases cover what is kept or dropped when the runtime
 * changes, how a device index is accepted or refused, how a given directory is resolved and
 * scanned for native libraries, and that the configuration file is never rewritten. The
 * shared-library scan and the path-list formatter are also tested on their own.
 */
#include "setup/flows/runtime_candidate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "setup/flows/runtime_setup.hpp"
#include "unit/setup/flows/flow_support.hpp"

namespace kestrune::setup {
namespace {

using backend::Runtime;
using flows_test::RuntimeTree;
namespace fs = std::filesystem;

// Discovery sees nothing of this machine.
runtime::ProcessInputs bare_inputs() { return runtime::ProcessInputs{}; }

// Fixture shared by the candidate tests and the parameterized refusal suite. Each test gets its
// own temporary tree, so configuration files and touched libraries never leak between tests.
class CandidateTest : public ::testing::Test {
 protected:
  // Forwards to the function under test with the tree's configuration path and process inputs that
  // contain nothing, so the result depends only on files the test created. Index and directory
  // default to absent.
  Result<config::Config> candidate(Runtime runtime, const std::string& device,
                                   std::optional<std::uint32_t> index = std::nullopt,
                                   std::optional<std::string> dir = std::nullopt) {
    return runtime_configuration_candidate(tree.config_file(), runtime, device, index, dir,
                                           bare_inputs());
  }
  // Turns a result into one string for assertion messages and refusal comparisons. A success
  // becomes the literal "succeeded", so a refusal case that unexpectedly passes shows up as a
  // string mismatch rather than a crash on error().
  std::string error_of(const Result<config::Config>& r) {
    return r ? "succeeded" : r.error().render();
  }
  // Holds the temporary directory for the life of the test, so every path it returns stays valid
  // until the fixture is destroyed.
  RuntimeTree tree;
};

// Switches from the default runtime to CUDA when a provider library, library directories and
// backend options are configured. The GGUF model and the audiocpp kind survive, but library,
// library_dirs and options are all cleared.
TEST_F(CandidateTest, SwitchingToCudaKeepsTheGgufModelAndForgetsTheProvider) {
  tree.write_config(
      "[backend]\nkind = \"audiocpp\"\nruntime = \"default\"\ndevice = \"cpu\"\n"
      "library = \"/opt/provider/libaudiocpp.so\"\nlibrary_dirs = [\"/opt/provider\"]\n"
      "[backend.options]\nflash = \"1\"\n[model]\nname = \"supertonic-3-gguf\"\n");
  // Runs once with an explicit index 2 and once with none. With none, device_id is expected to be
  // 0 (value_or(0)), because the old runtime was default and had no index to carry over.
  for (std::optional<std::uint32_t> index :
       {std::optional<std::uint32_t>(2), std::optional<std::uint32_t>()}) {
    Result<config::Config> c = candidate(Runtime::Cuda, "gpu", index);
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(c->model.name, "supertonic-3-gguf");
    EXPECT_EQ(c->backend.kind, "audiocpp");
    EXPECT_EQ(c->backend.runtime, Runtime::Cuda);
    EXPECT_EQ(c->backend.device, "gpu");
    EXPECT_EQ(c->backend.device_id, index.value_or(0));
    EXPECT_FALSE(c->backend.library);
    EXPECT_TRUE(c->backend.library_dirs.empty());
    EXPECT_TRUE(c->backend.options.empty());
  }
}

// With only the GGUF model configured, moving to OpenVINO changes both the backend kind and the
// model name to the supertonic OpenVINO pair. So a runtime switch can replace the model, not just
// the backend.
TEST_F(CandidateTest, SwitchingToOpenvinoActivatesTheSupertonicDefault) {
  tree.write_config("[model]\nname = \"supertonic-3-gguf\"\n");
  Result<config::Config> c = candidate(Runtime::Openvino, "cpu");
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.kind, "supertonic");
  EXPECT_EQ(c->backend.runtime, Runtime::Openvino);
  EXPECT_EQ(c->model.name, "supertonic-3-openvino");
}

// Staying on OpenVINO and changing only the device from cpu to gpu keeps the OpenVINO library, the
// plugins path and library_dirs exactly as written.
TEST_F(CandidateTest, StayingOnOpenvinoKeepsACompatibleModelAndItsNativeSettings) {
  const std::string library = tree.touch("ov/libopenvino_c.so");
  const std::string plugins = tree.touch("ov/plugins.xml");
  // touch returns canonical paths, so the directory written into the file and the expected value
  // below are the same string.
  const std::string dir = fs::path(library).parent_path().string();
  tree.write_config(
      "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"cpu\"\n"
      "openvino_library = \"" +
      library + "\"\nopenvino_plugins = \"" + plugins + "\"\nlibrary_dirs = [\"" + dir +
      "\"]\n[model]\nname = \"supertonic-3-openvino\"\n");
  Result<config::Config> c = candidate(Runtime::Openvino, "gpu");
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->model.name, "supertonic-3-openvino");
  EXPECT_EQ(c->backend.device, "gpu");
  EXPECT_EQ(c->backend.openvino_library, library);
  EXPECT_EQ(c->backend.openvino_plugins, plugins);
  EXPECT_EQ(c->backend.library_dirs, std::vector<std::string>{dir});
}

// No configuration file exists here. The device text with spaces and upper case is stored
// verbatim, not trimmed or lowered, and the explicit index 1 is taken.
TEST_F(CandidateTest, TheDeviceIsKeptAsWritten) {
  Result<config::Config> c = candidate(Runtime::Cuda, " GPU ", 1);
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.device, " GPU ");
  EXPECT_EQ(c->backend.device_id, 1u);
}

// Vulkan to Vulkan with no index given carries over the stored device_id 3, even though the device
// text changes from gpu to auto.
TEST_F(CandidateTest, AnUnchangedAcceleratorKeepsItsIndexWhenNoneIsGiven) {
  tree.write_config("[backend]\nruntime = \"vulkan\"\ndevice = \"gpu\"\ndevice_id = 3\n");
  Result<config::Config> c = candidate(Runtime::Vulkan, "auto");
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.device_id, 3u);
}

// One refusal: the arguments passed to candidate and the full rendered error expected. name labels
// the generated test.
struct RefusalCase {
  const char* name;
  Runtime runtime;
  const char* device;
  std::optional<std::uint32_t> index;
  const char* message;
};

class CandidateRefusalTest : public CandidateTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

// Compares the whole message, so a success would read "succeeded" and fail the comparison.
TEST_P(CandidateRefusalTest, Fails) {
  const RefusalCase& c = GetParam();
  EXPECT_EQ(error_of(candidate(c.runtime, c.device, c.index)), c.message);
}

// The first two cases show that an index is refused on runtimes other than cuda, vulkan and hip.
// The last two pass no index and are refused because the runtime/device pair has no default for
// audiocpp. That message names audiocpp although no configuration was written.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateRefusalTest,
    ::testing::Values(RefusalCase{"DefaultWithIndex", Runtime::Default, "cpu", 1,
                                  "--device-id is only valid with cuda, vulkan, or hip"},
                      RefusalCase{"OpenvinoWithIndex", Runtime::Openvino, "cpu", 2,
                                  "--device-id is only valid with cuda, vulkan, or hip"},
                      RefusalCase{"CudaOnNpu", Runtime::Cuda, "npu", 1,
                                  "backend \"audiocpp\" has no compatible default for Cuda / npu"},
                      RefusalCase{
                          "DefaultOnGpu", Runtime::Default, "gpu", std::nullopt,
                          "backend \"audiocpp\" has no compatible default for Default / gpu"}),
    [](const auto& info) { return std::string(info.param.name); });

// Contrast with DefaultWithIndex: index 0 on the default runtime is accepted rather than refused,
// and device_id stays 0.
TEST_F(CandidateTest, IndexZeroIsAcceptedOnTheDefaultRuntime) {
  Result<config::Config> c = candidate(Runtime::Default, "cpu", 0);
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.device_id, 0u);
}

// The relative dir "provider" resolves against the configuration file's directory (tree/config),
// so the versioned libaudiocpp.so.1.2 there is found. The plain file at the same relative path
// below the working directory is not.
TEST_F(CandidateTest, ARelativeDirectoryIsTakenFromTheConfigurationDirectory) {
  const std::string library = tree.touch("config/provider/lib/libaudiocpp.so.1.2");
  // The same layout below the working directory must not be the one found.
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "provider/lib");
  testing::write_file(elsewhere / "provider/lib/libaudiocpp.so", "");
  const fs::path cwd = fs::current_path();
  // Changes the process working directory and restores it before any assertion, so a failing
  // ASSERT cannot leave later tests running inside elsewhere.
  fs::current_path(elsewhere.path());
  Result<config::Config> c = candidate(Runtime::Default, "cpu", std::nullopt, "provider");
  fs::current_path(cwd);
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.library, library);
  EXPECT_EQ(c->backend.library_dirs,
            std::vector<std::string>{fs::path(library).parent_path().string()});
}

// Only directories that hold a shared library are listed. The root is listed for libggml-cpu.so.0,
// and lib64 for libaudiocpp.so. lib is not listed, because it holds only a README. The expected
// order puts the given root before its subdirectory.
TEST_F(CandidateTest, OnlyDirectoriesHoldingSharedLibrariesAreListed) {
  const std::string library = tree.touch("provider/lib64/libaudiocpp.so");
  tree.touch("provider/lib/README");
  tree.touch("provider/libggml-cpu.so.0");
  Result<config::Config> c = candidate(Runtime::Cuda, "gpu", std::nullopt, tree / "provider");
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.library, library);
  EXPECT_EQ(c->backend.library_dirs,
            (std::vector<std::string>{fs::canonical(tree / "provider").string(),
                                      fs::path(library).parent_path().string()}));
}

// The C library and plugins.xml sit in one nested directory below ov. library_dirs still contains
// that directory only once.
TEST_F(CandidateTest, AnOpenvinoDirectoryIsListedOnceThoughFoundThreeWays) {
  const std::string library = tree.touch("ov/runtime/lib/intel64/libopenvino_c.so.2500");
  const std::string plugins = tree.touch("ov/runtime/lib/intel64/plugins.xml");
  Result<config::Config> c = candidate(Runtime::Openvino, "cpu", std::nullopt, tree / "ov");
  ASSERT_TRUE(c) << error_of(c);
  EXPECT_EQ(c->backend.openvino_library, library);
  EXPECT_EQ(c->backend.openvino_plugins, plugins);
  EXPECT_EQ(c->backend.library_dirs,
            std::vector<std::string>{fs::path(library).parent_path().string()});
}

// Each refusal names the canonical path involved. The inputs are: a plain file, a missing path
// (with the OS error text), an empty directory for each runtime, and an OpenVINO tree that has the
// C library but no plugins.xml.
TEST_F(CandidateTest, DirectoryRefusalsNameThePath) {
  const std::string file = tree.touch("file");
  fs::create_directories(tree / "empty");
  const std::string empty = fs::canonical(tree / "empty").string();
  fs::create_directories(tree / "ov-no-plugins/lib");
  tree.touch("ov-no-plugins/lib/libopenvino_c.so");
  const std::string no_plugins = fs::canonical(tree / "ov-no-plugins").string();
  EXPECT_EQ(error_of(candidate(Runtime::Default, "cpu", std::nullopt, file)),
            "native runtime path is not a directory: " + file);
  EXPECT_EQ(error_of(candidate(Runtime::Default, "cpu", std::nullopt, tree / "missing")),
            "resolve native runtime directory " + (tree / "missing") +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of(candidate(Runtime::Default, "cpu", std::nullopt, tree / "empty")),
            "libaudiocpp.so was not found below " + empty);
  EXPECT_EQ(error_of(candidate(Runtime::Openvino, "cpu", std::nullopt, tree / "empty")),
            "libopenvino_c.so was not found below " + empty);
  EXPECT_EQ(error_of(candidate(Runtime::Openvino, "cpu", std::nullopt, tree / "ov-no-plugins")),
            "plugins.xml was not found below " + no_plugins);
}

// Hip with index 4 succeeds, and the file text stays byte-identical, so computing a candidate does
// not save it.
TEST_F(CandidateTest, NothingIsWritten) {
  tree.write_config("[backend]\nruntime = \"default\"\n");
  ASSERT_TRUE(candidate(Runtime::Hip, "gpu", 4));
  EXPECT_EQ(tree.config_text(), "[backend]\nruntime = \"default\"\n");
}

// Each case gets a fresh directory holding one entry, so the scan's answer depends on that entry
// alone. ".so" anywhere in a regular file's name counts (libx.so.3), and a symlink to a regular
// file counts. A directory whose name contains .so does not count, and neither does the name with
// the 0xff byte.
TEST(SharedLibraryScan, CountsRegularFilesWithSoInTheirUtf8Name) {
  testing::TempDir dir;
  struct Case {
    std::string entry;
    bool link_to_file;
    bool directory;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"libx.so", false, false, true},    {"libx.so.3", false, false, true},
      {"notes.txt", false, false, false}, {"lib.so.d", false, true, false},
      {"link.so", true, false, true},     {"bad\xff.so", false, false, false},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    const std::string path = d / c.entry;
    if (c.directory) {
      fs::create_directories(path);
    } else if (c.link_to_file) {
      testing::write_file(d / "target", "");
      fs::create_symlink(d / "target", path);
    } else {
      testing::write_file(path, "");
    }
    EXPECT_EQ(directory_contains_shared_libraries(d.path()), c.expected) << c.entry;
  }
  // A directory that does not exist yields false rather than an error.
  EXPECT_FALSE(directory_contains_shared_libraries(dir / "missing"));
}

// An empty list prints as "none". Otherwise the entries are joined with colons in the given order.
TEST(SetupPathList, NoneOrJoinedByColons) {
  EXPECT_EQ(setup_path_list({}), "none");
  EXPECT_EQ(setup_path_list({"/a/lib", "/b"}), "/a/lib:/b");
}

}  // namespace
}  // namespace kestrune::setup
