// The runtime report: its text and JSON forms from a report built by hand, and the whole report
// gathered over temporary library trees, a fake PCI tree and a scripted probe child.
#include "setup/flows/runtime_report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/json.hpp"
#include "support/harness.hpp"
#include "support/pci_tree.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using runtime_inventory::State;

// Builds one inventory row whose discovered, configured, loadable and ready flags all equal ready,
// with one remediation line naming the runtime. accessible is set separately, so each of yes, no
// and unverified (nullopt) can be produced.
State state(backend::Runtime runtime, std::string device, bool ready,
            std::optional<bool> accessible, std::vector<std::string> errors, std::string source) {
  State s;
  s.runtime = runtime;
  s.device = std::move(device);
  s.discovered = ready;
  s.configured = ready;
  s.source = std::move(source);
  s.probe.loadable = ready;
  s.probe.device_accessible = accessible;
  s.probe.ready = ready;
  s.probe.errors = std::move(errors);
  s.remediation = {"Supply it for " + std::string(backend::name(runtime))};
  return s;
}

// A hand-built report that reaches each text branch: a device with a driver and one without, a
// hardware note, rows with each device_accessible value, one missing directory, and a partial
// loadable map.
RuntimeReport sample_report() {
  RuntimeReport r;
  r.recommendation.detail = "Recommended portable fallback: CPU; install the packaged provider";
  r.hardware.devices = {
      {"0000:01:00.0", "0x10de", "0x030000", "nvidia", {"cuda", "vulkan-candidate"}},
      {"0000:02:00.0", "0x8086", "0x120000", std::nullopt, {}},
  };
  r.hardware.errors = {"read class of 0000:03:00.0: gone"};
  r.inventory = {
      state(backend::Runtime::Default, "auto", true, true, {"slow start"}, "package"),
      state(backend::Runtime::Openvino, "npu", false, std::nullopt,
            {"missing OpenVINO C library", "second"}, "candidate"),
      state(backend::Runtime::Cuda, "gpu", false, false, {}, "system"),
  };
  runtime::LibraryPathReport& l = r.libraries;
  l.configured_library_dirs = {"/opt/a", "/opt/b"};
  l.package_library_dirs = {"/usr/lib/kestrune"};
  l.effective_library_dirs = {"/opt/a", "/opt/b", "/usr/lib/kestrune"};
  l.missing_library_dirs = {"/opt/b"};
  l.audiocpp_library = "/usr/lib/kestrune/libaudiocpp.so";
  // openvino false is why its choice line reads "runtime not loadable". hip is absent from the map
  // and reads "provider not found".
  l.runtime_loadable = {{"default", true}, {"cuda", false}, {"openvino", false}, {"vulkan", true}};
  l.remediation = {"Install OpenVINO."};
  return r;
}

// Pins the whole text output. Fix lines appear only under rows that are not ready (default has
// errors but no fix). The empty environment directory list prints as (none), and unset OpenVINO
// paths print as "not found". The library-level remediation comes last, after the closing hints.
TEST(RuntimeReportText, EverySectionInOrder) {
  EXPECT_EQ(
      runtime_report_text(sample_report()),
      "Kestrune runtime catalog\n"
      "\n"
      "Recommendation: Recommended portable fallback: CPU; install the packaged provider\n"
      "Detected hardware: 0000:01:00.0 vendor=0x10de class=0x030000 driver=nvidia "
      "capabilities=cuda,vulkan-candidate\n"
      "Detected hardware: 0000:02:00.0 vendor=0x8086 class=0x120000 driver=unbound "
      "capabilities=\n"
      "Hardware discovery note: read class of 0000:03:00.0: gone\n"
      "\n"
      "default / auto: supported=true discovered=true configured=true loadable=true "
      "device_accessible=yes ready=true source=package\n"
      "  error: slow start\n"
      "openvino / npu: supported=true discovered=false configured=false loadable=false "
      "device_accessible=unverified ready=false source=candidate\n"
      "  error: missing OpenVINO C library\n"
      "  error: second\n"
      "  fix: Supply it for openvino\n"
      "cuda / gpu: supported=true discovered=false configured=false loadable=false "
      "device_accessible=no ready=false source=system\n"
      "  fix: Supply it for cuda\n"
      "Backends:\n"
      "  audiocpp\tPortable GGUF synthesis through one complete native audio.cpp provider\n"
      "  supertonic\tDirect execution of official Supertonic ONNX graphs on Intel hardware\n"
      "  kokoro-genai\tKokoro INT8 synthesis through OpenVINO GenAI 2026.4 or newer\n"
      "Supported runtime capabilities: cpu, cuda, vulkan, hip, openvino\n"
      "Configured native library directories: /opt/a:/opt/b\n"
      "KESTRUNE_LIBRARY_PATH native library directories: (none)\n"
      "Package native library directories: /usr/lib/kestrune\n"
      "Effective app-owned native library path: /opt/a:/opt/b:/usr/lib/kestrune\n"
      "Selected audio.cpp provider: /usr/lib/kestrune/libaudiocpp.so\n"
      "Selected OpenVINO C library: not found\n"
      "Selected OpenVINO plugins.xml: not found\n"
      "Missing native library directories: /opt/b\n"
      "\n"
      "Runtime and device choices:\n"
      "  default    auto, cpu                 runtime installed\n"
      "  openvino   auto, cpu, gpu, npu       runtime not loadable\n"
      "  cuda       auto, gpu                 runtime not loadable\n"
      "  vulkan     auto, gpu                 provider found; model-backed setup proves "
      "capability\n"
      "  hip        auto, gpu                 provider not found\n"
      "\n"
      "Catalog models:\n"
      "  supertonic-3-gguf         434 MiB  Supertonic 3 original-precision GGUF for audio.cpp "
      "(31 languages)\n"
      "  supertonic-3-openvino     383 MiB  Official Supertonic 3 ONNX graphs for direct OpenVINO "
      "(31 languages) [Intel NPU setup available]\n"
      "  kokoro-82m-gguf           199 MiB  Kokoro 82M multilingual GGUF (54 preset voices) for "
      "audio.cpp; Apache-2.0, 24 kHz output\n"
      "  kokoro-82m-openvino       127 MiB  Intel Kokoro 82M INT8 IR for OpenVINO GenAI 2026.4+; "
      "two American English voices [Intel NPU setup available]\n"
      "\n"
      "Run `kestrune setup` for guided setup with arrow-key selection.\n"
      "Run `kestrune setup model --list` to see local installation status.\n"
      "  fix: Install OpenVINO.\n");
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits on newlines. A last line without a trailing newline is still checked, and start jumps
  // past each separator, so text ending in a newline adds no empty line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// One parameter set: the runtime_loadable map and the five expected state texts, in the matrix row
// order listed beside states.
struct ChoiceCase {
  const char* name;
  std::map<std::string, bool> loadable;
  std::vector<std::string> states;  // default, openvino, cuda, vulkan, hip
};

// Makes gtest print the case name instead of the struct's raw bytes when a case fails.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChoiceLines : public ::testing::TestWithParam<ChoiceCase> {};

// Isolates the choices block, which begins after its heading and ends at the next blank line. Only
// its two-space-indented lines are compared, so the rest of the report cannot affect this test.
TEST_P(ChoiceLines, FollowOnlyWhetherTheRuntimeIsLoadable) {
  RuntimeReport r;
  r.libraries.runtime_loadable = GetParam().loadable;
  const std::string text = runtime_report_text(r);
  const std::string heading = "\nRuntime and device choices:\n";
  const size_t at = text.find(heading);
  ASSERT_NE(at, std::string::npos);
  const size_t begin = at + heading.size();
  const std::vector<std::string> choices =
      lines_starting(text.substr(begin, text.find("\n\n", begin) - begin), "  ");
  const std::vector<std::string>& s = GetParam().states;
  EXPECT_EQ(choices, (std::vector<std::string>{
                         "  default    auto, cpu                 " + s[0],
                         "  openvino   auto, cpu, gpu, npu       " + s[1],
                         "  cuda       auto, gpu                 " + s[2],
                         "  vulkan     auto, gpu                 " + s[3],
                         "  hip        auto, gpu                 " + s[4],
                     }));
}

// The state texts differ by runtime when loadable. Default says installed, openvino adds a pointer
// to setup check, cuda says just "loadable", and vulkan and hip say the provider was found.
const std::string installed = "runtime installed";
const std::string openvino_installed =
    "runtime installed (device accessibility checked by `kestrune setup check`)";
const std::string provider_found = "provider found; model-backed setup proves capability";

// AbsentEntriesCountAsNotLoadable shows that a runtime missing from the map reads the same as one
// mapped to false.
INSTANTIATE_TEST_SUITE_P(
    Loadable, ChoiceLines,
    ::testing::Values(
        ChoiceCase{"AllLoadable",
                   {{"default", true},
                    {"cuda", true},
                    {"vulkan", true},
                    {"hip", true},
                    {"openvino", true}},
                   {installed, openvino_installed, "loadable", provider_found, provider_found}},
        ChoiceCase{"NoneLoadable",
                   {{"default", false},
                    {"cuda", false},
                    {"vulkan", false},
                    {"hip", false},
                    {"openvino", false}},
                   {"runtime not loadable", "runtime not loadable", "runtime not loadable",
                    "provider not found", "provider not found"}},
        ChoiceCase{"AbsentEntriesCountAsNotLoadable",
                   {{"openvino", true}, {"hip", true}},
                   {"runtime not loadable", openvino_installed, "runtime not loadable",
                    "provider not found", provider_found}}),
    [](const auto& info) { return std::string(info.param.name); });

// Clearing the missing list removes its line entirely, rather than printing it empty or as (none).
TEST(RuntimeReportText, WithoutMissingDirectoriesThereIsNoMissingLine) {
  RuntimeReport r = sample_report();
  r.libraries.missing_library_dirs.clear();
  EXPECT_EQ(runtime_report_text(r).find("Missing native library directories"), std::string::npos);
}

// Whether every object in `v`, at every depth, has its keys in ascending byte order.
bool keys_sorted(const json::Value& v) {
  // Arrays are only walked for nested objects. Since an array is not an object, the check below
  // then returns true.
  if (v.is_array()) {
    for (const json::Value& item : v.items())
      if (!keys_sorted(item)) return false;
  }
  if (!v.is_object()) return true;
  const json::Value::Object& members = v.members();
  for (size_t i = 0; i < members.size(); ++i) {
    // Uses strict less-than, so a repeated key also counts as unsorted.
    if (i != 0 && !(members[i - 1].key < members[i].key)) return false;
    if (!keys_sorted(members[i].value)) return false;
  }
  return true;
}

// Top-level keys in document order, for comparison against an exact expected sequence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Member& m : v.members()) out.push_back(m.key);
  return out;
}

// Probe outputs placed in FAKE_PROBE_OUTPUT. The first is ready with a non-fatal error. The second
// is refused, with device_accessible null and nothing registered.
const std::string ready_with_note =
    R"({"loadable":true,"device_accessible":true,"ready":true,"evidence":{"versions":["v1"],)"
    R"("provider_registration":true,"available_devices":["CPU"],"selected_device":"CPU",)"
    R"("provider_path":null,"model_inference_verified":false},"errors":["warm-up note"]})";
const std::string refused =
    R"({"loadable":false,"device_accessible":null,"ready":false,"evidence":{"versions":[],)"
    R"("provider_registration":false,"available_devices":[],"selected_device":null,)"
    R"("provider_path":null,"model_inference_verified":false},"errors":["refused by stand-in"]})";

// The report gathered for real over a temporary tree: the probe child is the scripted stand-in,
// discovery sees only the environment the test gives it, and the PCI tree is a fake one.
class RuntimeReportTest : public ::testing::Test {
 public:
  // root is canonical, so paths built from it match the resolved paths the report prints.
  RuntimeReportTest() : root(fs::canonical(dir.path())) {
    config_file = (root / "config" / "config.toml").string();
    probe_log = (root / "probe.log").string();
    hooks.pci_root = pci.root();
    // The probe child is a separately built program. The process inputs start empty, so discovery
    // sees only what a test adds.
    hooks.probe.program = testing::fakes_build_dir() + "/probe/kestrune-fake-probe";
    hooks.inputs = runtime::ProcessInputs{};
    ::setenv("FAKE_PROBE_OUTPUT", refused.c_str(), 1);
    ::setenv("FAKE_PROBE_LOG", probe_log.c_str(), 1);
  }
  // Clears the variables, so a test that replaced FAKE_PROBE_OUTPUT cannot affect the next one.
  ~RuntimeReportTest() override {
    ::unsetenv("FAKE_PROBE_OUTPUT");
    ::unsetenv("FAKE_PROBE_LOG");
  }

  // A provider library and an OpenVINO runtime where discovery finds them, so that every row of
  // the inventory gets as far as its probe child.
  void provide_libraries() {
    fs::create_directories(root / "lib");
    fs::create_directories(root / "ov");
    testing::write_file((root / "lib" / "libaudiocpp.so").string(), "");
    testing::write_file((root / "ov" / "libopenvino_c.so").string(), "");
    testing::write_file((root / "ov" / "plugins.xml").string(), "<ie/>");
    // Points discovery at these files through the supplied environment map, not the real process
    // environment.
    auto& env = hooks.inputs->environment;
    env["KESTRUNE_LIBRARY_PATH"] = (root / "lib").string();
    env["KESTRUNE_OPENVINO_LIBRARY"] = (root / "ov" / "libopenvino_c.so").string();
    env["KESTRUNE_OPENVINO_PLUGINS"] = (root / "ov" / "plugins.xml").string();
  }

  // print_runtime's result and what it wrote.
  std::pair<Result<void>, std::string> print(bool json) {
    const std::string out_path = (root / "out").string();
    // Each call truncates the output file, so it reads back only its own output. The descriptor is
    // closed before reading, so everything written is in the file.
    const int fd = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    hooks.out = fd;
    Result<void> result = print_runtime(config_file, json, hooks);
    ::close(fd);
    return {std::move(result), testing::read_file(out_path)};
  }
  std::string text() {
    auto [result, out] = print(false);
    EXPECT_TRUE(result) << result.error().render();
    return out;
  }
  // The JSON form must end with "}\n" and parse. On failure it returns an empty Value after
  // recording the failed expectation.
  json::Value document() {
    auto [result, out] = print(true);
    EXPECT_TRUE(result) << result.error().render();
    EXPECT_TRUE(out.ends_with("}\n"));
    Result<json::Value> parsed = json::parse(out);
    EXPECT_TRUE(parsed) << out;
    return parsed ? *parsed : json::Value();
  }
  // Counts the log lines that begin with the inventory-probe command, one per started probe. No
  // log file means no probe ran.
  size_t probes_started() {
    if (!testing::exists(probe_log)) return 0;
    return lines_starting(testing::read_file(probe_log), "__inventory-probe ").size();
  }

  testing::TempDir dir;
  fs::path root;
  testing::PciTree pci;
  std::string config_file;
  std::string probe_log;
  RuntimeReportHooks hooks;
};

// With libraries present, every one of the twelve runtime/device pairs reaches a probe. The test
// checks the nine top-level keys, the fixed pair order, and the first row carrying the refused
// output's error.
TEST_F(RuntimeReportTest, JsonHasSortedKeysAtEveryDepthAndTheTwelvePairsInOrder) {
  provide_libraries();
  const json::Value doc = document();
  ASSERT_TRUE(doc.is_object());
  EXPECT_TRUE(keys_sorted(doc));
  EXPECT_EQ(keys(doc),
            (std::vector<std::string>{"backends", "hardware", "inventory", "libraries",
                                      "loader_environment", "models", "recommendation",
                                      "runtime_device_matrix", "supported_capabilities"}));
  std::vector<std::string> pairs;
  for (const json::Value& row : doc.find("inventory")->items())
    pairs.push_back(row.find("runtime")->as_string() + "/" + row.find("device")->as_string());
  EXPECT_EQ(pairs, (std::vector<std::string>{"default/auto", "default/cpu", "cuda/auto", "cuda/gpu",
                                             "vulkan/auto", "vulkan/gpu", "hip/auto", "hip/gpu",
                                             "openvino/auto", "openvino/cpu", "openvino/gpu",
                                             "openvino/npu"}));
  EXPECT_EQ(doc.find("inventory")->items()[0].find("errors")->items()[0].as_string(),
            "refused by stand-in");
  EXPECT_EQ(probes_started(), 12u);

  // The matrix is compared against parsed JSON, so the comparison follows the parser's key order.
  Result<json::Value> expected =
      json::parse(R"({"cuda":["auto","gpu"],"default":["auto","cpu"],"hip":["auto","gpu"],)"
                  R"("openvino":["auto","cpu","gpu","npu"],"vulkan":["auto","gpu"]})");
  EXPECT_EQ(*doc.find("runtime_device_matrix"), *expected);
  EXPECT_EQ(*doc.find("supported_capabilities"),
            *json::parse(R"(["cpu","cuda","vulkan","hip","openvino"])"));
  EXPECT_EQ(doc.find("backends")->items().size(), 3u);
  ASSERT_EQ(doc.find("models")->items().size(), 4u);
  EXPECT_EQ(doc.find("models")->items()[3].find("id")->as_string(), "kokoro-82m-openvino");
  EXPECT_EQ(doc.find("libraries")->find("openvino_plugins")->as_string(),
            (root / "ov" / "plugins.xml").string());
  EXPECT_TRUE(doc.find("recommendation")->is_object());
}

// The text form also probes all twelve pairs. Each refused row gets exactly one error line and one
// fix line.
TEST_F(RuntimeReportTest, EveryPairIsProbedInTextFormToo) {
  provide_libraries();
  const std::string out = text();
  EXPECT_TRUE(out.starts_with("Kestrune runtime catalog\n\nRecommendation: "));
  EXPECT_EQ(probes_started(), 12u);
  EXPECT_EQ(lines_starting(out, "  error: refused by stand-in").size(), 12u);
  EXPECT_EQ(lines_starting(out, "  fix: Supply ").size(), 12u);
}

// With the ready output, every row keeps the note as an error line but none gets a fix.
// default/cpu is discovered through the environment but not configured, because the default saved
// pair is default/auto.
TEST_F(RuntimeReportTest, ReadyRowsKeepTheirErrorsButGetNoFixLines) {
  provide_libraries();
  ::setenv("FAKE_PROBE_OUTPUT", ready_with_note.c_str(), 1);
  const std::string out = text();
  EXPECT_EQ(lines_starting(out, "  error: warm-up note").size(), 12u);
  EXPECT_TRUE(lines_starting(out, "  fix: Supply ").empty());
  EXPECT_EQ(lines_starting(out, "default / cpu: ")[0],
            "default / cpu: supported=true discovered=true configured=false loadable=true "
            "device_accessible=yes ready=true source=environment");
}

// One LD_LIBRARY_PATH value (nullopt means unset) and the JSON value expected under
// loader_environment.
struct LoaderCase {
  const char* name;
  std::optional<std::string> value;
  json::Value expected;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderEnvironment : public RuntimeReportTest,
                          public ::testing::WithParamInterface<LoaderCase> {};

// The variable is added only when the case sets it, so Unset shows as JSON null while Empty shows
// as an empty string.
TEST_P(LoaderEnvironment, IsShownAsSetOrNull) {
  if (GetParam().value) hooks.inputs->environment["LD_LIBRARY_PATH"] = *GetParam().value;
  EXPECT_EQ(*document().find("loader_environment"), GetParam().expected);
}

// The last case passes a byte that the JSON output replaces, while the rest of the path is kept.
INSTANTIATE_TEST_SUITE_P(Values, LoaderEnvironment,
                         ::testing::Values(LoaderCase{"Unset", std::nullopt, json::Value()},
                                           LoaderCase{"Empty", "", json::Value("")},
                                           LoaderCase{"TwoDirectories", "/a:/b",
                                                      json::Value("/a:/b")},
                                           LoaderCase{"NotUtf8Replaced", std::string("/a\xff/b"),
                                                      json::Value("/a\xef\xbf\xbd/b")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The only PCI device has a class the report does not count as an accelerator. The text prints the
// none line with no device lines, and the JSON device list is empty.
TEST_F(RuntimeReportTest, MachineWithoutAcceleratorsSaysNone) {
  pci.device("0000:00:1f.3", "0x8086", "0x040300", "snd_hda_intel");
  const std::string out = text();
  EXPECT_EQ(lines_starting(out, "Detected accelerator hardware: none").size(), 1u);
  EXPECT_TRUE(lines_starting(out, "Detected hardware:").empty());
  EXPECT_TRUE(document().find("hardware")->find("devices")->items().empty());
}

// A device registered without a driver shows as unbound in text and null in JSON, and its
// capability is still listed.
TEST_F(RuntimeReportTest, DeviceWithoutDriverIsUnboundInTextAndNullInJson) {
  pci.device("0000:01:00.0", "0x10de", "0x030000");
  EXPECT_EQ(lines_starting(text(), "Detected hardware:"),
            (std::vector<std::string>{"Detected hardware: 0000:01:00.0 vendor=0x10de "
                                      "class=0x030000 driver=unbound capabilities=cuda"}));
  const json::Value device = document().find("hardware")->find("devices")->items().at(0);
  EXPECT_TRUE(device.find("driver")->is_null());
  EXPECT_EQ(device.find("address")->as_string(), "0000:01:00.0");
}

// A missing PCI root becomes a discovery note carrying the OS error, instead of failing the
// report.
TEST_F(RuntimeReportTest, UnreadablePciRootIsANote) {
  hooks.pci_root = root / "absent";
  EXPECT_EQ(lines_starting(text(), "Hardware discovery note: "),
            (std::vector<std::string>{"Hardware discovery note: inspect PCI devices at " +
                                      (root / "absent").string() +
                                      ": No such file or directory (os error 2)"}));
}

// With no configuration file, the report runs on defaults and does not create the config
// directory.
TEST_F(RuntimeReportTest, MissingConfigurationReportsOnDefaultsAndWritesNothing) {
  const std::string out = text();
  EXPECT_TRUE(out.starts_with("Kestrune runtime catalog\n"));
  EXPECT_FALSE(fs::exists(root / "config"));
}

// An unknown key makes the file unusable as configuration, so its cuda runtime is ignored. No
// parse note is printed, and the file keeps its text.
TEST_F(RuntimeReportTest, InvalidConfigurationReportsOnDefaultsWithoutNoteAndStaysAsItWas) {
  fs::create_directories(root / "config");
  const std::string invalid = "[backend]\nruntime = \"cuda\"\nbogus = 1\n";
  testing::write_file(config_file, invalid);
  const std::string out = text();
  EXPECT_EQ(out.find("parse config"), std::string::npos);
  // The defaults: default/auto is the saved pair, not the cuda of the unreadable table.
  EXPECT_NE(lines_starting(out, "default / auto: ")[0].find("configured=true"), std::string::npos);
  EXPECT_EQ(lines_starting(out, "cuda / auto: ")[0].find("configured=true"), std::string::npos);
  EXPECT_EQ(testing::read_file(config_file), invalid);
  // The directory holds exactly the config file, so no backup or rewritten copy was created beside
  // it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root / "config"), {}),
            std::vector<fs::path>{fs::path(config_file)});
}

// config_file is made a directory, so reading it fails. Both output forms then return a read error
// before writing anything or starting a probe, even though libraries are provided.
TEST_F(RuntimeReportTest, UnreadableConfigurationFailsBeforeAnyOutputOrProbe) {
  fs::create_directories(config_file);
  provide_libraries();
  for (bool json : {false, true}) {
    auto [result, out] = print(json);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().render().starts_with("read config " + config_file + ": "))
        << result.error().render();
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(probes_started(), 0u);
}

}  // namespace
}  // namespace kestrune::setup
