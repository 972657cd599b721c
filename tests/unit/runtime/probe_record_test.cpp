/*
 * Tests the Probe record that runtime_inventory carries as a single JSON line. to_compact writes
 * the members in declaration order, with null for each unset optional. read_probe parses that line
 * back, checking types, duplicate keys and trailing input strictly. to_value builds a document
 * whose keys come out sorted. A second block checks that a State row places its probe's members
 * beside its own when converted.
 */
#include "runtime/probe_record.hpp"

#include <gtest/gtest.h>

namespace kestrune::runtime_inventory {
namespace {

// A fully populated probe, used both as the writer's input and as the value the reader must
// reproduce from kCudaLine.
Probe cuda_probe() {
  Probe p;
  p.loadable = true;
  p.ready = true;
  p.evidence.versions = {"audio.cpp C ABI 0.1"};
  p.evidence.provider_registration = true;
  p.evidence.available_devices = {"cuda"};
  p.evidence.selected_device = "gpu";
  p.evidence.provider_path = "/opt/ac/libaudiocpp.so";
  return p;
}

// device_accessible is never set on cuda_probe, so it is written as null, while
// model_inference_verified keeps its default false and is still written.
constexpr std::string_view kCudaLine =
    R"({"loadable":true,"device_accessible":null,"ready":true,"evidence":{"versions":["audio.cpp C ABI 0.1"],"provider_registration":true,"available_devices":["cuda"],"selected_device":"gpu","provider_path":"/opt/ac/libaudiocpp.so","model_inference_verified":false},"errors":[]})";

// Probe{} shows the defaults in the same order: false booleans, empty lists, and null for each
// unset optional.
TEST(ProbeRecord, CompactFormInDeclaredOrderWithNulls) {
  EXPECT_EQ(to_compact(cuda_probe()), kCudaLine);
  EXPECT_EQ(
      to_compact(Probe{}),
      R"({"loadable":false,"device_accessible":null,"ready":false,"evidence":{"versions":[],"provider_registration":false,"available_devices":[],"selected_device":null,"provider_path":null,"model_inference_verified":false},"errors":[]})");
}

TEST(ProbeRecord, RoundTripWithTheChildsNewline) {
  // A single trailing newline is accepted, unlike a second value after the line. A null
  // device_accessible reads back as an empty optional.
  Result<Probe> read = read_probe(std::string(kCudaLine) + "\n");
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(*read, cuda_probe());
  EXPECT_FALSE(read->device_accessible);
}

// failure renders the error with its context into one string, outer context first, and leaves
// loadable, ready and provider_registration false.
TEST(ProbeRecord, FailureProbeHoldsOneErrorChain) {
  Error e("dlopen failed");
  e.context("load provider");
  Probe p = Probe::failure(e);
  EXPECT_EQ(p.errors, std::vector<std::string>{"load provider: dlopen failed"});
  EXPECT_FALSE(p.loadable || p.ready || p.evidence.provider_registration);
}

// to_compact fails on a provider path that is not valid UTF-8 instead of writing it.
TEST(ProbeRecord, ProviderPathMustBeUtf8) {
  Probe p;
  p.evidence.provider_path = "/opt/\xff/lib.so";
  Result<std::string> line = to_compact(p);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().render(), "path contains invalid UTF-8 characters");
}

// Members are matched by name in any order. device_accessible, selected_device and provider_path
// may be absent, and they read as unset.
TEST(ProbeRecord, OptionalMembersMayBeMissing) {
  Result<Probe> p = read_probe(
      R"({"ready":false,"loadable":true,"errors":["x"],"evidence":{"versions":[],"provider_registration":false,"available_devices":["CPU","GPU"],"model_inference_verified":true}})");
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_TRUE(p->loadable);
  EXPECT_FALSE(p->device_accessible);
  EXPECT_FALSE(p->evidence.selected_device);
  EXPECT_FALSE(p->evidence.provider_path);
  EXPECT_TRUE(p->evidence.model_inference_verified);
  EXPECT_EQ(p->evidence.available_devices, (std::vector<std::string>{"CPU", "GPU"}));
  EXPECT_EQ(p->errors, std::vector<std::string>{"x"});
}

// Unknown members are skipped whole, nested objects and arrays included, both at the top level and
// inside evidence, without disturbing the known members around them.
TEST(ProbeRecord, UnknownMembersAreSkippedAtBothLevels) {
  Result<Probe> p = read_probe(
      R"({"extra":{"a":[1,{"b":null}]},"loadable":true,"device_accessible":true,"ready":true,"errors":[],"evidence":{"more":[{"x":1}],"versions":["v"],"provider_registration":true,"available_devices":[],"selected_device":"NPU","provider_path":"/p","model_inference_verified":false}})");
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_EQ(p->device_accessible, true);
  EXPECT_EQ(p->evidence.selected_device, "NPU");
  EXPECT_EQ(p->evidence.provider_path, std::filesystem::path("/p"));
}

// The error message is compared as a prefix of the rendered error.
struct ReaderCase {
  std::string name;
  std::string input;
  std::string message;  // the innermost message starts with this
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ProbeReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ProbeReader, Rejects) {
  const ReaderCase& c = GetParam();
  Result<Probe> p = read_probe(c.input);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().render().substr(0, c.message.size()), c.message) << p.error().render();
}

// A minimal valid evidence object, so each row below breaks only the one thing it names.
const std::string kEvidence =
    R"({"versions":[],"provider_registration":false,"available_devices":[],"model_inference_verified":false})";

// Each row breaks one rule: a missing required member, a key repeated at either level, a second
// value after the line, empty input, or a wrong JSON type. A null for a required boolean counts as
// a type error, not as absence.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReader,
    ::testing::Values(
        ReaderCase{"missing_errors",
                   R"({"loadable":false,"ready":false,"evidence":)" + kEvidence + "}",
                   "missing field `errors`"},
        ReaderCase{
            "missing_nested_available_devices",
            R"({"loadable":false,"ready":false,"errors":[],"evidence":{"versions":[],"provider_registration":false,"model_inference_verified":false}})",
            "missing field `available_devices`"},
        ReaderCase{"duplicate",
                   R"({"loadable":false,"ready":false,"ready":true,"errors":[],"evidence":)" +
                       kEvidence + "}",
                   "duplicate field `ready`"},
        ReaderCase{
            "duplicate_nested",
            R"({"loadable":false,"ready":false,"errors":[],"evidence":{"versions":[],"versions":[],"provider_registration":false,"available_devices":[],"model_inference_verified":false}})",
            "duplicate field `versions`"},
        ReaderCase{
            "second_value_after_the_line",
            R"({"loadable":false,"ready":false,"errors":[],"evidence":)" + kEvidence + "}\n{}",
            "trailing characters"},
        ReaderCase{"empty_input", "", "EOF while parsing a value"},
        ReaderCase{"not_an_object", "[]", "invalid type: sequence, expected struct Probe"},
        ReaderCase{"evidence_not_an_object",
                   R"({"loadable":false,"ready":false,"errors":[],"evidence":"none"})",
                   "invalid type: string \"none\", expected struct Evidence"},
        ReaderCase{"boolean_as_number",
                   R"({"loadable":1,"ready":false,"errors":[],"evidence":)" + kEvidence + "}",
                   "invalid type: integer `1`, expected a boolean"},
        ReaderCase{"required_boolean_null",
                   R"({"loadable":null,"ready":false,"errors":[],"evidence":)" + kEvidence + "}",
                   "invalid type: unit value, expected a boolean"},
        ReaderCase{"list_of_numbers",
                   R"({"loadable":false,"ready":false,"errors":[1],"evidence":)" + kEvidence + "}",
                   "invalid type: integer `1`, expected a string"}),
    [](const auto& info) { return info.param.name; });

// to_value sorts keys at every level, evidence included, so the same probe comes out in a
// different member order than with to_compact.
TEST(ProbeRecord, DocumentFormSortsKeys) {
  Result<json::Value> v = to_value(cuda_probe());
  ASSERT_TRUE(v);
  EXPECT_EQ(
      json::write_compact(*v),
      R"({"device_accessible":null,"errors":[],"evidence":{"available_devices":["cuda"],"model_inference_verified":false,"provider_path":"/opt/ac/libaudiocpp.so","provider_registration":true,"selected_device":"gpu","versions":["audio.cpp C ABI 0.1"]},"loadable":true,"ready":true})");
}

}  // namespace
}  // namespace kestrune::runtime_inventory

namespace kestrune::runtime_inventory {
namespace {

// The probe's members sit directly in the row rather than under a probe key. Fields left unset
// show their defaults, such as configured false, device_id 0, threads 2 and fallback "error".
TEST(StateRow, FlattenedProbeAndSortedKeys) {
  State row;
  row.runtime = backend::Runtime::Cuda;
  row.device = "gpu";
  row.discovered = true;
  row.source = "environment";
  row.probe.loadable = true;
  row.paths.runtime = backend::Runtime::Cuda;
  row.paths.device = "gpu";
  row.remediation = {"install it"};
  Result<json::Value> v = to_value(std::vector<State>{row});
  ASSERT_TRUE(v) << v.error().render();
  EXPECT_EQ(
      json::write_compact(*v),
      R"([{"configured":false,"device":"gpu","device_accessible":null,"discovered":true,"errors":[],)"
      R"("evidence":{"available_devices":[],"model_inference_verified":false,"provider_path":null,)"
      R"("provider_registration":false,"selected_device":null,"versions":[]},"loadable":true,)"
      R"("paths":{"device":"gpu","device_id":0,"fallback":"error","kind":"audiocpp","library":null,)"
      R"("library_dirs":[],"openvino_library":null,"openvino_plugins":null,"options":{},)"
      R"("runtime":"cuda","threads":2},"ready":false,"remediation":["install it"],"runtime":"cuda",)"
      R"("source":"environment","supported":true}])");
}

}  // namespace
}  // namespace kestrune::runtime_inventory
