/*
 * Tests hardware detection over a PCI device tree that PciTree builds on disk, along with the pure
 * helpers around it. detect_at reads each device's vendor, class and driver. It records a device
 * only when it earns a capability tag, sets the report flags from those tags, and collects
 * per-device read errors without stopping. provider_availability decides which providers count as
 * present from the configured runtime and from where the audio.cpp library was found. recommend
 * combines that with the hardware flags into a runtime, a device and an explanation. The JSON
 * tests pin the layout of both reports.
 */
#include "hardware/hardware.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "support/harness.hpp"
#include "support/pci_tree.hpp"

namespace kestrune::hardware {
namespace {

namespace fs = std::filesystem;

using testing::PciTree;

// Builds an expected device in field order: address, vendor, class, driver, capabilities.
HardwareDevice dev(std::string address, std::string vendor, std::string klass,
                   std::optional<std::string> driver, std::vector<std::string> caps) {
  return HardwareDevice{std::move(address), std::move(vendor), std::move(klass), std::move(driver),
                        std::move(caps)};
}

// One device's attribute contents and the capabilities detection should give it.
struct ScanCase {
  const char* name;
  const char* vendor;
  const char* klass;
  std::optional<std::string> driver;
  std::vector<std::string> capabilities;  // empty: not recorded
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

// A device that earns no capability is left out of the report entirely and sets no flag. Otherwise
// each report flag mirrors exactly one capability tag.
TEST_P(ScanTest, ClassifiesOneDevice) {
  const ScanCase& c = GetParam();
  PciTree tree;
  tree.device("0000:01:00.0", c.vendor, std::string(c.klass), c.driver);
  HardwareReport report = detect_at(tree.root());
  EXPECT_TRUE(report.errors.empty());
  if (c.capabilities.empty()) {
    EXPECT_TRUE(report.devices.empty());
    EXPECT_FALSE(report.cuda_gpu || report.intel_npu || report.intel_gpu ||
                 report.vulkan_candidate);
    return;
  }
  ASSERT_EQ(report.devices.size(), 1u);
  EXPECT_EQ(report.devices[0].capabilities, c.capabilities);
  EXPECT_EQ(report.devices[0].driver, c.driver);
  auto has = [&](const char* cap) {
    return std::ranges::find(c.capabilities, cap) != c.capabilities.end();
  };
  EXPECT_EQ(report.cuda_gpu, has("cuda"));
  EXPECT_EQ(report.intel_npu, has("intel-npu"));
  EXPECT_EQ(report.intel_gpu, has("intel-gpu"));
  EXPECT_EQ(report.vulkan_candidate, has("vulkan-candidate"));
}

// The vendor in the Nvidia cases with a display class gets cuda, plus vulkan-candidate only when a
// driver is bound; its audio function gets nothing. The Intel accelerator class counts as an NPU
// only with the intel_vpu driver. An Intel display class gets intel-gpu with i915 or xe, only
// vulkan-candidate with another driver, and nothing without one. Any other vendor's bound display
// counts for Vulkan. The vendor is trimmed and case-folded and the class is trimmed, but a sign, a
// word or an inner blank makes the device unrecognised.
INSTANTIATE_TEST_SUITE_P(
    Devices, ScanTest,
    ::testing::Values(
        ScanCase{"NvidiaDisplayWithDriver",
                 "0x10de",
                 "0x030000",
                 "nvidia",
                 {"cuda", "vulkan-candidate"}},
        ScanCase{"NvidiaDisplayWithoutDriver", "0x10de", "0x030000", std::nullopt, {"cuda"}},
        ScanCase{"NvidiaAudioFunction", "0x10de", "0x040300", "snd_hda_intel", {}},
        ScanCase{"IntelNpu", "0x8086", "0x120000", "intel_vpu", {"intel-npu"}},
        ScanCase{"IntelAcceleratorOtherDriver", "0x8086", "0x120000", "other", {}},
        ScanCase{"IntelAcceleratorNoDriver", "0x8086", "0x120000", std::nullopt, {}},
        ScanCase{"IntelGpuI915", "0x8086", "0x030000", "i915", {"intel-gpu", "vulkan-candidate"}},
        ScanCase{"IntelGpuXe", "0x8086", "0x038000", "xe", {"intel-gpu", "vulkan-candidate"}},
        ScanCase{"IntelDisplayOtherDriver", "0x8086", "0x030000", "vfio-pci", {"vulkan-candidate"}},
        ScanCase{"IntelDisplayNoDriver", "0x8086", "0x030000", std::nullopt, {}},
        ScanCase{"OtherVendorDisplay", "0x1002", "0x030000", "amdgpu", {"vulkan-candidate"}},
        ScanCase{"UpperCaseVendorWithBlanks", " 0X10DE \n", "0x030000\n", std::nullopt, {"cuda"}},
        ScanCase{"NegativeVendorLeftOut", "0x-10de", "0x030000", "nvidia", {}},
        ScanCase{"TextVendorLeftOut", "nvidia", "0x030000", "nvidia", {}},
        ScanCase{"ClassWithInnerBlankLeftOut", "0x10de", "0x03 0000", "nvidia", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing root gives a single error naming the root with the OS message and errno, and every
// flag stays false.
TEST(Detect, MissingRootGivesOneErrorAndNothingElse) {
  testing::TempDir dir;
  HardwareReport report = detect_at(dir / "absent");
  EXPECT_TRUE(report.devices.empty());
  EXPECT_FALSE(report.cuda_gpu || report.intel_npu || report.intel_gpu || report.vulkan_candidate);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "inspect PCI devices at " + (dir / "absent") +
                                  ": No such file or directory (os error 2)");
}

// A device whose class cannot be read is reported by its directory path and skipped, and the next
// device is still scanned.
TEST(Detect, DeviceWithoutClassFileIsReportedAndTheScanGoesOn) {
  PciTree tree;
  tree.device("0000:00:02.0", "0x8086", std::nullopt);
  tree.device("0000:01:00.0", "0x10de", "0x030000");
  HardwareReport report = detect_at(tree.root());
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "inspect PCI device " + tree.root() +
                                  "/0000:00:02.0: No such file or directory (os error 2)");
  ASSERT_EQ(report.devices.size(), 1u);
  EXPECT_EQ(report.devices[0].address, "0000:01:00.0");
}

// Each entry in the root is treated as a device directory, so a plain file there produces a device
// error instead of being skipped.
TEST(Detect, StrayFileInTheRootIsReportedAsADevice) {
  PciTree tree;
  PciTree::write(fs::path(tree.root()) / "stray", "");
  HardwareReport report = detect_at(tree.root());
  EXPECT_EQ(report.errors, std::vector<std::string>{"inspect PCI device " + tree.root() +
                                                    "/stray: Not a directory (os error 20)"});
}

// Attributes come whole from one read; a file larger than any attribute is still read to its
// end, whatever the size of that first read.
TEST(ReadTrimmed, ReadsTheWholeFileAtEverySize) {
  testing::TempDir dir;
  // The sizes straddle 4096, so content past a first read of that size must still arrive. The
  // trailing newline makes a 4097-character text a 4098-byte file.
  for (std::size_t size : {0u, 1u, 4096u, 4097u, 4098u, 20000u}) {
    SCOPED_TRACE(size);
    std::string text(size, 'A');
    if (size > 2) text[size / 2] = ' ';
    const std::string path = dir / "attribute";
    testing::write_file(path, text + "\n");
    auto read = read_trimmed(path);
    ASSERT_TRUE(read) << read.error().render();
    // Upper-case A comes back lower-case and the inner blank stays, so read_trimmed folds case and
    // trims only the ends.
    std::string expected(size, 'a');
    if (size > 2) expected[size / 2] = ' ';
    EXPECT_EQ(*read, expected);
  }
}

// Writes `first` into the FIFO at `path`, waits until its reader has taken it, then writes
// `second` and closes. Every wait is bounded, so a reader that never comes cannot hang the test.
void write_in_two_pieces(const std::string& path, const std::string& first,
                         const std::string& second) {
  // A reader that stops after the first piece turns the second write into EPIPE, not a signal.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // pthread_sigmask affects only this writer thread, leaving the test thread's signal handling as
  // it was.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int fd = -1;
  // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO until a reader has it open, so
  // this retries every millisecond until the deadline.
  while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No reader arrived in time, so the writer gives up without writing.
  if (fd < 0) return;
  EXPECT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // FIONREAD gives the bytes still in the pipe. Waiting for zero makes the reader take the first
  // piece on its own, before the second piece exists.
  int unread = 1;
  while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The result is ignored because a reader that stopped after the first piece makes this write
  // fail with EPIPE; the test judges the outcome through the report instead.
  const ssize_t written = ::write(fd, second.data(), second.size());
  (void)written;
  ::close(fd);
}

struct PiecesCase {
  const char* name;
  const char* attribute;
  const char* first;
  const char* second;
};

class AttributeInPieces : public ::testing::TestWithParam<PiecesCase> {};

// sysfs hands an attribute over whole, but other trees (FUSE, a FIFO) may do it in pieces: the
// rest of the file counts as much as its first read.
TEST_P(AttributeInPieces, IsReadToTheEnd) {
  const PiecesCase& c = GetParam();
  PciTree tree;
  tree.device("0000:01:00.0", "0x10de\n", "0x030000\n", "nvidia");
  const std::string fifo = tree.root() + "/0000:01:00.0/" + c.attribute;
  // PciTree wrote the attribute as a regular file, and it must be removed before mkfifo can create
  // the FIFO at the same path.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer runs alongside detect_at, and is joined only after the scan returns.
  std::thread writer(write_in_two_pieces, fifo, c.first, c.second);
  const HardwareReport report = detect_at(tree.root());
  writer.join();
  EXPECT_TRUE(report.errors.empty());
  ASSERT_EQ(report.devices.size(), 1u);
  EXPECT_EQ(report.devices[0],
            dev("0000:01:00.0", "0x10de", "0x030000", "nvidia", {"cuda", "vulkan-candidate"}));
  EXPECT_TRUE(report.cuda_gpu);
}

// Each split leaves a first piece that would read as a different vendor or class, so stopping
// after the first read fails the expected device.
INSTANTIATE_TEST_SUITE_P(Files, AttributeInPieces,
                         ::testing::Values(PiecesCase{"Vendor", "vendor", "0x10", "de\n"},
                                           PiecesCase{"Class", "class", "0x03", "0000\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver file ending in a newline names the driver without the newline.
TEST(Detect, DriverFileWithNewlineNamesTheDriver) {
  PciTree tree;
  tree.device("0000:00:02.0", "0x8086", "0x030000");
  tree.driver_file("0000:00:02.0", "i915\n");
  HardwareReport report = detect_at(tree.root());
  ASSERT_EQ(report.devices.size(), 1u);
  EXPECT_EQ(report.devices[0],
            dev("0000:00:02.0", "0x8086", "0x030000", "i915", {"intel-gpu", "vulkan-candidate"}));
}

// Driver content that trims to nothing counts as no driver, so the device gets cuda without
// vulkan-candidate.
TEST(Detect, BlankDriverFileMeansNoDriver) {
  PciTree tree;
  tree.device("0000:00:02.0", "0x10de", "0x030000");
  tree.driver_file("0000:00:02.0", " \n");
  HardwareReport report = detect_at(tree.root());
  ASSERT_EQ(report.devices.size(), 1u);
  EXPECT_EQ(report.devices[0].driver, std::nullopt);
  EXPECT_EQ(report.devices[0].capabilities, std::vector<std::string>{"cuda"});
}

// Devices are sorted by address string, not left in directory order.
TEST(Detect, DevicesComeOutInAddressOrderWhateverTheDirectoryOrder) {
  PciTree tree;
  for (const char* a : {"0000:c1:00.0", "0000:01:00.0", "0000:00:02.0", "0000:3b:00.0"})
    tree.device(a, "0x1002", "0x030000", "amdgpu");
  HardwareReport report = detect_at(tree.root());
  std::vector<std::string> addresses;
  for (const auto& d : report.devices) addresses.push_back(d.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"0000:00:02.0", "0000:01:00.0", "0000:3b:00.0",
                                                 "0000:c1:00.0"}));
}

// Keys come out sorted, and the upper-case vendor attribute is reported lower-cased.
TEST(Detect, ReportJsonListsMembersInKeyOrder) {
  PciTree tree;
  tree.device("0000:01:00.0", "0x10DE", "0x030000", "nvidia");
  auto text = json::write_compact(to_value(detect_at(tree.root())));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"cuda_gpu":true,"devices":[{"address":"0000:01:00.0","capabilities":["cuda",)"
            R"("vulkan-candidate"],"class":"0x030000","driver":"nvidia","vendor":"0x10de"}],)"
            R"("errors":[],"intel_gpu":false,"intel_npu":false,"vulkan_candidate":true})");
}

struct HexCase {
  const char* text;
  std::optional<std::uint32_t> value;
};

class ParseHexTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHexTest, ReadsOnlyPlainHexadecimal) {
  EXPECT_EQ(parse_hex(GetParam().text), GetParam().value) << GetParam().text;
}

// Outer whitespace is trimmed, then an optional lower-case 0x prefix, at most one plus sign and
// any number of leading zeros are accepted, up to 0xffffffff. Upper-case 0X, a minus sign, inner
// blanks, trailing non-hex characters, a bare prefix or sign, and values of 2^32 or more give
// nullopt.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseHexTest,
    ::testing::Values(HexCase{"0x10de", 0x10de}, HexCase{"  0x8086\n", 0x8086},
                      HexCase{"10DE", 0x10de}, HexCase{"0x0x12", 0x12}, HexCase{"+ff", 0xff},
                      HexCase{"0x+ff", 0xff}, HexCase{"0xffffffff", 0xffffffffu},
                      HexCase{"0x100000000", std::nullopt}, HexCase{"0X10de", std::nullopt},
                      HexCase{"0x-10de", std::nullopt}, HexCase{"-1", std::nullopt},
                      HexCase{"0x", std::nullopt}, HexCase{"", std::nullopt},
                      HexCase{"+", std::nullopt}, HexCase{"++1", std::nullopt},
                      HexCase{"10 de", std::nullopt}, HexCase{"0x10deg", std::nullopt},
                      HexCase{"0000000000000000000001", 1}));

// ---- Availability --------------------------------------------------------------------------

class AvailabilityTest : public ::testing::Test {
 protected:
  // package is given to the report as the package library directory; external lies outside it.
  // Both exist before each test.
  AvailabilityTest() {
    package = fs::path(dir.path()) / "package";
    external = fs::path(dir.path()) / "external";
    fs::create_directories(package);
    fs::create_directories(external);
  }
  // located is where the report found the library, and configured_library also names it in the
  // config. packaged writes a libaudiocpp.so into the package directory. openvino, when given,
  // records whether the OpenVINO runtime loads.
  ProviderAvailability availability(backend::Runtime runtime, std::optional<fs::path> located,
                                    bool configured_library = false, bool packaged = false,
                                    std::optional<bool> openvino = std::nullopt) {
    config::Config config;
    config.backend.runtime = runtime;
    if (configured_library && located) config.backend.library = located->string();
    runtime::LibraryPathReport report;
    report.package_library_dirs = {package};
    report.audiocpp_library = located;
    if (packaged) PciTree::write(package / "libaudiocpp.so", "");
    if (openvino) report.runtime_loadable["openvino"] = *openvino;
    return provider_availability(config, report);
  }
  testing::TempDir dir;
  fs::path package, external;
};

// As these cases show, the positions are packaged CPU, CUDA, OpenVINO and Vulkan. On the default
// runtime, a library outside the package directory and not named in the config counts for CUDA and
// Vulkan, and the packaged file adds the CPU position.
TEST_F(AvailabilityTest, ExternalLibraryWithoutSettingCountsForCudaAndVulkan) {
  EXPECT_EQ(availability(backend::Runtime::Default, external / "libaudiocpp.so"),
            (ProviderAvailability{false, true, false, true}));
  EXPECT_EQ(availability(backend::Runtime::Default, external / "libaudiocpp.so", false, true),
            (ProviderAvailability{true, true, false, true}));
}

// A library found in the package directory on the default runtime counts only as the CPU provider.
TEST_F(AvailabilityTest, PackagedLibraryOnTheDefaultRuntimeIsTheCpuProvider) {
  EXPECT_EQ(availability(backend::Runtime::Default, package / "libaudiocpp.so"),
            (ProviderAvailability{true, false, false, false}));
}

// With an accelerated runtime, the same packaged library counts for that runtime alone, and not as
// the CPU provider.
TEST_F(AvailabilityTest, PackagedLibraryCountsForTheConfiguredAcceleratorOnly) {
  EXPECT_EQ(availability(backend::Runtime::Cuda, package / "libaudiocpp.so"),
            (ProviderAvailability{false, true, false, false}));
  EXPECT_EQ(availability(backend::Runtime::Vulkan, package / "libaudiocpp.so"),
            (ProviderAvailability{false, false, false, true}));
}

// Once the library is named in the config, the runtime decides and the location does not. With a
// non-default runtime it counts as external even inside the package directory. With the default
// runtime it is the CPU provider even outside it.
TEST_F(AvailabilityTest, NamedLibraryIsExternalExactlyWithANonDefaultRuntime) {
  EXPECT_EQ(availability(backend::Runtime::Hip, package / "libaudiocpp.so", true),
            (ProviderAvailability{false, true, false, true}));
  EXPECT_EQ(availability(backend::Runtime::Default, external / "libaudiocpp.so", true),
            (ProviderAvailability{true, false, false, false}));
}

// Without a located library, only the packaged file and a loadable OpenVINO runtime set anything.
TEST_F(AvailabilityTest, NothingLocatedLeavesOnlyPackageAndOpenvino) {
  EXPECT_EQ(availability(backend::Runtime::Cuda, std::nullopt),
            (ProviderAvailability{false, false, false, false}));
  EXPECT_EQ(availability(backend::Runtime::Default, std::nullopt, false, false, false),
            (ProviderAvailability{false, false, false, false}));
  EXPECT_EQ(availability(backend::Runtime::Cuda, std::nullopt, false, true, true),
            (ProviderAvailability{true, false, true, false}));
}

// ---- Recommendation ------------------------------------------------------------------------

struct RecommendCase {
  const char* name;
  HardwareReport report;
  ProviderAvailability availability;
  Recommendation expected;
};

// A report with only the four hardware flags set and no devices.
HardwareReport flags(bool cuda, bool npu, bool igpu, bool vulkan) {
  HardwareReport r;
  r.cuda_gpu = cuda;
  r.intel_npu = npu;
  r.intel_gpu = igpu;
  r.vulkan_candidate = vulkan;
  return r;
}

class RecommendTest : public ::testing::TestWithParam<RecommendCase> {};

// Recommendation fields are, in order: runtime, device, label, hardware detected, provider
// detected, ready, and detail, as the JSON test maps them.
TEST_P(RecommendTest, ChoosesTheOutcome) {
  EXPECT_EQ(recommend(GetParam().report, GetParam().availability), GetParam().expected);
}

using R = backend::Runtime;
// CUDA is tried first, and Intel GPU comes before Vulkan. The first detected accelerator that also
// has a provider wins, so a CUDA card without a CUDA provider yields to the NPU through OpenVINO.
// With accelerator hardware but no complete pair, the packaged CPU provider is preferred when
// present; without it, the first detected accelerator is still named as needing a provider. With
// no accelerator, CPU is recommended, and the detail says whether the packaged provider must be
// installed first.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecommendTest,
    ::testing::Values(
        RecommendCase{"FirstCompleteCandidateWins",
                      flags(true, true, false, false),
                      {false, false, true, false},
                      {R::Openvino, "npu", "Intel NPU through OpenVINO", true, true, false,
                       "Recommended for detected hardware: Intel NPU through OpenVINO; provider "
                       "detected, Apply still runs the isolated and model-backed proof"}},
        RecommendCase{"CudaBeforeEverything",
                      flags(true, true, true, true),
                      {true, true, true, true},
                      {R::Cuda, "gpu", "NVIDIA GPU through CUDA", true, true, false,
                       "Recommended for detected hardware: NVIDIA GPU through CUDA; provider "
                       "detected, Apply still runs the isolated and model-backed proof"}},
        RecommendCase{"IncompleteAcceleratorsFallBackToPackagedCpu",
                      flags(true, false, false, true),
                      {true, false, false, false},
                      {R::Default, "cpu", "packaged CPU provider", false, true, false,
                       "Detected accelerator providers are incomplete; recommended available "
                       "fallback: packaged CPU provider. Apply still runs the model-backed "
                       "proof"}},
        RecommendCase{"NoAcceleratorWithPackagedCpu",
                      flags(false, false, false, false),
                      {true, true, true, true},
                      {R::Default, "cpu", "packaged CPU provider", false, true, false,
                       "Recommended portable fallback: packaged CPU provider; Apply still runs "
                       "the model-backed proof"}},
        RecommendCase{"OnlyVulkanHardwareAndNoProvider",
                      flags(false, false, false, true),
                      {false, false, false, false},
                      {R::Vulkan, "gpu", "GPU candidate through Vulkan", true, false, false,
                       "Recommended for detected hardware: GPU candidate through Vulkan; a "
                       "complete external provider is still required"}},
        RecommendCase{"FirstDetectedCandidateWithoutProvider",
                      flags(false, false, true, true),
                      {false, false, false, false},
                      {R::Openvino, "gpu", "Intel GPU through OpenVINO", true, false, false,
                       "Recommended for detected hardware: Intel GPU through OpenVINO; a "
                       "complete external provider is still required"}},
        RecommendCase{"NothingAtAll",
                      flags(false, false, false, false),
                      {false, true, true, true},
                      {R::Default, "cpu", "packaged CPU provider", false, false, false,
                       "Recommended portable fallback: CPU; install the packaged provider "
                       "before Apply"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys are sorted, and the runtime is written by its name.
TEST(RecommendJson, ListsMembersInKeyOrderWithTheRuntimeName) {
  Recommendation r{R::Vulkan, "gpu", "GPU candidate through Vulkan", true, false, false, "d"};
  auto text = json::write_compact(to_value(r));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"detail":"d","device":"gpu","hardware_detected":true,)"
            R"("label":"GPU candidate through Vulkan","provider_detected":false,"ready":false,)"
            R"("runtime":"vulkan"})");
}

}  // namespace
}  // namespace kestrune::hardware
