// PipeWire device listing, selector rules, inventory documents, and discovery bounds.
#include "audio_devices/audio_devices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon_support.hpp"

namespace kestrune::audio_devices {
namespace {

using namespace std::chrono_literals;
// pw-dump input is built with an independent JSON library.
using Json = nlohmann::json;
using testing::FakeBin;
using testing::ScopedEnv;
using testing::TempDir;

// The fixture is read both directly by the parse tests and by the fake pw-dump through
// FAKE_PW_DUMP_FILE.
const std::string kFixture = testing::source_dir() + "/tests/fixtures/audio_devices/pw-dump.json";

// Builds one pw-dump Node element with media.class set to `cls`. update lets props_extra add keys
// or overwrite them.
Json node(const std::string& cls, const Json& props_extra) {
  Json props = {{"media.class", cls}};
  props.update(props_extra);
  return {{"type", "PipeWire:Interface:Node"}, {"info", {{"props", props}}}};
}

// Builds a Metadata element holding a single key/value entry. The value may be a JSON object or a
// string holding JSON text, so both forms can be tested.
Json metadata(const std::string& key, const Json& value) {
  return {{"type", "PipeWire:Interface:Metadata"},
          {"metadata", Json::array({{{"key", key}, {"value", value}}})}};
}

// Compact text lets a whole document be compared as one string. Keys appear sorted in the expected
// strings.
std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

std::vector<std::string> selectors(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.selector);
  return out;
}

TEST(ParseInventory, FixtureListsOutputsSortedWithTheDefault) {
  auto devices = parse_inventory(testing::read_file(kFixture), "output");
  ASSERT_TRUE(devices) << devices.error().render();
  // The order is by label, byte-wise, so lowercase "hdmi-out" sorts after "Virtual". The two
  // "Virtual" labels tie and are ordered by selector, a before b.
  std::vector<Device> expected = {
      {"pipewire:alsa_output.pci-analog", "Built-in Audio Analog Stereo", "output", "pipewire",
       true, true},
      {"pipewire:bluez_output.speaker", "Kitchen speaker", "output", "pipewire", false, true},
      {"pipewire:alsa_output.usb-headset", "USB Headset", "output", "pipewire", false, true},
      {"pipewire:virtual-a", "Virtual", "output", "pipewire", false, true},
      {"pipewire:virtual-b", "Virtual", "output", "pipewire", false, true},
      {"pipewire:hdmi-out", "hdmi-out", "output", "pipewire", false, true},
  };
  EXPECT_EQ(*devices, expected);
}

TEST(ParseInventory, FixtureListsInputsOnlyForInput) {
  auto devices = parse_inventory(testing::read_file(kFixture), "input");
  ASSERT_TRUE(devices) << devices.error().render();
  // Only the Audio/Source node from the fixture is listed for input.
  std::vector<Device> expected = {
      {"pipewire:alsa_input.usb-mic", "USB Microphone", "input", "pipewire", true, true}};
  EXPECT_EQ(*devices, expected);
}

struct ParseCase {
  std::string name;
  Json dump;
  std::string direction;
  std::vector<std::string> selectors;  // in order
  std::vector<std::string> labels;
  std::optional<std::string> default_selector;
  // Cases that expect an error check only the rendered message, not the other fields.
  std::string error;  // when not empty: the whole parse fails with it
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Each case is parsed from its own dump, and its selectors are compared in order.
TEST_P(ParseTable, Parses) {
  const ParseCase& c = GetParam();
  auto devices = parse_inventory(c.dump.dump(), c.direction);
  if (!c.error.empty()) {
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().render(), c.error);
    return;
  }
  ASSERT_TRUE(devices) << devices.error().render();
  EXPECT_EQ(selectors(*devices), c.selectors);
  std::vector<std::string> labels;
  std::optional<std::string> default_selector;
  for (const auto& d : *devices) {
    labels.push_back(d.label);
    // If several devices were marked default, the last one would win; every case expects at most
    // one.
    if (d.is_default) default_selector = d.selector;
  }
  // An empty labels list skips the label check, so cases about order or the default need not
  // repeat labels.
  if (!c.labels.empty()) {
    EXPECT_EQ(labels, c.labels);
  }
  EXPECT_EQ(default_selector, c.default_selector);
}

// Names and descriptions are crossed, so sorting by label (A, B) gives pipewire:b before
// pipewire:a, the opposite of sorting by name.
const Json kSinkA = node("Audio/Sink", {{"node.name", "a"}, {"node.description", "B"}});
const Json kSinkB = node("Audio/Sink", {{"node.name", "b"}, {"node.description", "A"}});

// Per these cases, an empty description still counts as a label and beats the nick, so n3 sorts
// first with "". A string metadata value is parsed as JSON, and an unparsable one is skipped in
// favour of a later entry. Metadata works on any element type and in any position. A source
// default marks no output. One numeric or empty node.name fails the whole listing, even with valid
// sinks beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"sorted_by_label",
                  Json::array({kSinkA, kSinkB}),
                  "output",
                  {"pipewire:b", "pipewire:a"},
                  {"A", "B"},
                  std::nullopt,
                  ""},
        ParseCase{
            "ties_by_selector",
            Json::array({node("Audio/Sink", {{"node.name", "z"}, {"node.description", "X"}}),
                         node("Audio/Sink", {{"node.name", "y"}, {"node.description", "X"}})}),
            "output",
            {"pipewire:y", "pipewire:z"},
            {},
            std::nullopt,
            ""},
        ParseCase{"label_falls_back_to_nick_then_name",
                  Json::array({node("Audio/Sink", {{"node.name", "n1"}, {"node.nick", "Nick"}}),
                               node("Audio/Sink", {{"node.name", "n2"}}),
                               node("Audio/Sink", {{"node.name", "n3"},
                                                   {"node.description", ""},
                                                   {"node.nick", "ignored"}})}),
                  "output",
                  {"pipewire:n3", "pipewire:n1", "pipewire:n2"},
                  {"", "Nick", "n2"},
                  std::nullopt,
                  ""},
        ParseCase{"default_from_object_value",
                  Json::array({kSinkA, kSinkB, metadata("default.audio.sink", {{"name", "a"}})}),
                  "output",
                  {"pipewire:b", "pipewire:a"},
                  {},
                  "pipewire:a",
                  ""},
        ParseCase{"default_from_string_value",
                  Json::array({metadata("default.audio.sink", R"({"name":"b"})"), kSinkA, kSinkB}),
                  "output",
                  {"pipewire:b", "pipewire:a"},
                  {},
                  "pipewire:b",
                  ""},
        ParseCase{"unparsable_string_value_is_skipped",
                  Json::array({metadata("default.audio.sink", "{oops"),
                               metadata("default.audio.sink", {{"name", "a"}}), kSinkA}),
                  "output",
                  {"pipewire:a"},
                  {},
                  "pipewire:a",
                  ""},
        ParseCase{"source_default_marks_no_output",
                  Json::array({metadata("default.audio.source", {{"name", "a"}}), kSinkA}),
                  "output",
                  {"pipewire:a"},
                  {},
                  std::nullopt,
                  ""},
        ParseCase{"metadata_on_any_element_type",
                  Json::array({Json{{"type", "Something:Else"},
                                    {"metadata", Json::array({{{"key", "default.audio.sink"},
                                                               {"value", {{"name", "a"}}}}})}},
                               kSinkA}),
                  "output",
                  {"pipewire:a"},
                  {},
                  "pipewire:a",
                  ""},
        ParseCase{"sources_not_listed_as_outputs",
                  Json::array({node("Audio/Source", {{"node.name", "mic"}}), kSinkA}),
                  "output",
                  {"pipewire:a"},
                  {},
                  std::nullopt,
                  ""},
        ParseCase{"sinks_not_listed_as_inputs",
                  Json::array({node("Audio/Source", {{"node.name", "mic"}}), kSinkA}),
                  "input",
                  {"pipewire:mic"},
                  {},
                  std::nullopt,
                  ""},
        ParseCase{"numeric_node_name_spoils_the_listing",
                  Json::array({kSinkA, node("Audio/Sink", {{"node.name", "42"}})}),
                  "output",
                  {},
                  {},
                  std::nullopt,
                  "use pipewire:<node.name>, not an empty name or numeric object ID"},
        ParseCase{"empty_node_name_spoils_the_listing",
                  Json::array({node("Audio/Sink", {{"node.name", ""}})}),
                  "output",
                  {},
                  {},
                  std::nullopt,
                  "use pipewire:<node.name>, not an empty name or numeric object ID"},
        ParseCase{
            "not_an_array",
            Json{{"a", 1}},
            "output",
            {},
            {},
            std::nullopt,
            "parse PipeWire inventory: invalid type: map, expected a sequence at line 1 column 7"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseInventory, SyntaxErrorCarriesTheContext) {
  // "[{" breaks off mid-document, so the error chain holds the context plus the parser's own
  // error: two links.
  auto devices = parse_inventory("[{", "output");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().outermost(), "parse PipeWire inventory");
  EXPECT_EQ(devices.error().chain().size(), 2u);
}

struct ValidateCase {
  std::string selector;
  std::string direction;
  // An empty error means the selector must be accepted.
  std::string error;  // empty: valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << c.direction << " '" << c.selector << "'";
}

class ValidateTable : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTable, Validates) {
  const ValidateCase& c = GetParam();
  auto checked = validate(c.selector, c.direction);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().render();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().render(), c.error);
  }
}

const std::string kPinned = "use pipewire:<node.name>, not an empty name or numeric object ID";
const std::string kOutputRule = "output device must be default or pipewire:<node.name>";
const std::string kControl = "audio device contains control characters";

// Per these cases, "default" matches in any case, but the "pipewire:" prefix must be lowercase.
// Names that parse as a u64 are refused: 18446744073709551615 fails, while one more, or 21 digits,
// passes. "+17" and "0" fail, but "-5" and "+" pass. Blank, spaced or non-breaking-space names
// fail. For input, any non-blank selector such as "hw:0,0" passes, and blank "   " gets the output
// rule's message.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateTable,
    ::testing::Values(
        ValidateCase{"", "output", ""}, ValidateCase{"default", "output", ""},
        ValidateCase{"DeFaUlT", "output", ""},
        ValidateCase{"pipewire:alsa_output.pci-0000_00_1f.3.analog-stereo", "output", ""},
        ValidateCase{"pipewire:-5", "output", ""}, ValidateCase{"pipewire:+", "output", ""},
        ValidateCase{"pipewire:-", "output", ""}, ValidateCase{"pipewire:12a", "output", ""},
        ValidateCase{"pipewire:123456789012345678901", "output", ""},
        ValidateCase{"pipewire:18446744073709551616", "output", ""},
        ValidateCase{"pipewire:18446744073709551615", "output", kPinned},
        ValidateCase{"pipewire:", "output", kPinned},
        ValidateCase{"pipewire: name", "output", kPinned},
        ValidateCase{"pipewire:name\u00a0", "output", kPinned},
        ValidateCase{"pipewire:+17", "output", kPinned},
        ValidateCase{"pipewire:0", "output", kPinned},
        ValidateCase{"hw:0,0", "output", kOutputRule},
        ValidateCase{" default", "output", kOutputRule},
        ValidateCase{"PipeWire:x", "output", kOutputRule},
        ValidateCase{"pipewire:a\tb", "output", kControl},
        ValidateCase{"x\u0085", "output", kControl}, ValidateCase{"hw:0,0", "input", ""},
        ValidateCase{"   ", "input", kOutputRule}, ValidateCase{"pipewire:7", "input", kPinned}));

TEST(Inventory, FromADiscoveryWithTheSavedDeviceGone) {
  // The device is constructed as selector, label, direction, backend, is_default, available.
  std::vector<Device> found = {{"pipewire:a", "A", "output", "pipewire", true, true}};
  json::Value inv = inventory_from("output", "pipewire:gone", found);
  // The document lists a synthetic "default" entry first, then what was found, then the saved
  // selector, marked unavailable when discovery did not find it.
  EXPECT_EQ(
      compact(inv),
      R"({"devices":[)"
      R"({"available":true,"backend":"default","direction":"output","is_default":true,"label":"System default","selector":"default"},)"
      R"({"available":true,"backend":"pipewire","direction":"output","is_default":true,"label":"A","selector":"pipewire:a"},)"
      R"j({"available":false,"backend":"pipewire","direction":"output","is_default":false,"label":"pipewire:gone (unavailable)","selector":"pipewire:gone"}],)j"
      R"("direction":"output","error":null,"schema_version":1,"selected":"pipewire:gone"})");
}

TEST(Inventory, SelectedDefaultOrPresentAddsNothing) {
  std::vector<Device> found = {{"pipewire:a", "A", "output", "pipewire", false, true}};
  // Two entries is default plus pipewire:a, so nothing is added for an empty, default (any case)
  // or discovered selection.
  for (const char* selected : {"", "DEFAULT", "default", "pipewire:a"}) {
    EXPECT_EQ(inventory_from("output", selected, found).find("devices")->items().size(), 2u)
        << selected;
  }
  json::Value plain = inventory_from("output", "hw:1", found);
  // A selection without the pipewire: prefix, such as "hw:1", is added as a third entry with
  // backend "alsa".
  EXPECT_EQ(compact(*plain.find("devices")->items()[2].find("backend")), R"("alsa")");
}

TEST(Inventory, MissingPwDumpIsReportedInsideTheDocument) {
  // FakeBin with no names provides no pw-dump. The failure then shows up as the document's error
  // field rather than as a failed call, and the saved device is still listed.
  FakeBin bin({});
  json::Value inv = inventory("output", "pipewire:saved");
  EXPECT_EQ(compact(inv),
            R"j({"devices":[{"available":true,"backend":"default","direction":"output",)j"
            R"j("is_default":true,"label":"System default","selector":"default"},)j"
            R"j({"available":false,"backend":"pipewire","direction":"output","is_default":false,)j"
            R"j("label":"pipewire:saved (unavailable)","selector":"pipewire:saved"}],)j"
            R"j("direction":"output","error":"start pw-dump; install PipeWire tools for device )j"
            R"j(discovery: No such file or directory (os error 2)","schema_version":1,)j"
            R"j("selected":"pipewire:saved"})j");
}

TEST(Inventory, StatusAndSchemaChoices) {
  EXPECT_EQ(compact(status("pipewire:x", std::nullopt, std::nullopt)),
            R"({"effective":null,"error":null,"requested":"pipewire:x"})");
  EXPECT_EQ(compact(status("", "default", "boom")),
            R"({"effective":"default","error":"boom","requested":""})");
  std::vector<Device> found = {{"pipewire:a", "A", "output", "pipewire", false, true}};
  auto choices = schema_choices(inventory_from("output", "", found));
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(compact(choices[1]),
            R"({"available":true,"backend":"pipewire","label":"A","value":"pipewire:a"})");
  json::Value odd = json::Value::object(
      {{"devices", json::Value::array({json::Value::object({{"label", "x"}})})}});
  // Fields a device lacks come out as null instead of being dropped.
  EXPECT_EQ(compact(schema_choices(odd)[0]),
            R"({"available":null,"backend":null,"label":"x","value":null})");
  EXPECT_TRUE(schema_choices(json::Value::object()).empty());
  // A missing or non-array "devices" gives no choices.
  EXPECT_TRUE(schema_choices(json::Value::object({{"devices", 3}})).empty());
}

class Discovery : public ::testing::Test {
 protected:
  // Each test gets the fake pw-dump, a scratch directory and environment changes that ScopedEnv
  // holds for the test.
  FakeBin bin{{"pw-dump"}};
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(Discovery, ReadsTheFakeDump) {
  env.set("FAKE_PW_DUMP_FILE", kFixture);
  auto devices = discover("output");
  ASSERT_TRUE(devices) << devices.error().render();
  EXPECT_EQ(devices->size(), 6u);
  // resolve looks up a selector among the discovered devices. Since "default" is never a
  // discovered node, it resolves to the same unavailable error as an unknown name.
  auto resolved = resolve("pipewire:hdmi-out", "output");
  ASSERT_TRUE(resolved) << resolved.error().render();
  EXPECT_EQ(resolved->label, "hdmi-out");
  auto absent = resolve("pipewire:nope", "output");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().render(),
            "audio device unavailable: pipewire:nope; refresh audio-devices or select default");
  EXPECT_EQ(resolve("default", "output").error().render(),
            "audio device unavailable: default; refresh audio-devices or select default");
}

TEST_F(Discovery, TwoNodesWithOneNameAreAmbiguous) {
  // Two nodes with the same node.name make the selector match twice.
  Json dump = Json::array({kSinkA, kSinkA});
  testing::write_file(tmp / "dump.json", dump.dump());
  env.set("FAKE_PW_DUMP_FILE", tmp / "dump.json");
  auto resolved = resolve("pipewire:a", "output");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().render(), "ambiguous audio device: pipewire:a");
}

TEST_F(Discovery, FailingDumpMeansNoAudioService) {
  env.set("FAKE_PW_DUMP_FILE", kFixture);
  // A non-zero exit from pw-dump is reported as the audio service being unreachable, whatever the
  // dump holds.
  env.set("FAKE_PW_DUMP_EXIT", "1");
  auto devices = discover("output");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().render(), "cannot connect to PipeWire; check the user audio service");
}

TEST_F(Discovery, OutputBeyondTheByteLimitIsCut) {
  env.set("FAKE_PW_DUMP_FILE", kFixture);
  DiscoveryOptions options;
  // 100 bytes cuts the fixture's output well short of a whole document.
  options.max_bytes = 100;
  auto devices = discover("output", options);
  ASSERT_FALSE(devices);
  // Either the cut document fails to parse, or the fake fails on the closed pipe.
  const std::string outer = devices.error().outermost();
  EXPECT_TRUE(outer == "parse PipeWire inventory" ||
              outer == "cannot connect to PipeWire; check the user audio service")
      << devices.error().render();
}

TEST_F(Discovery, HangingDumpTimesOutAfterTwoSecondsLeavingNoChild) {
  env.set("FAKE_PW_DUMP_SLEEP", "60");
  env.set("FAKE_PW_DUMP_PIDS", tmp / "pids");
  const auto start = std::chrono::steady_clock::now();
  auto devices = discover("output");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().render(), "PipeWire discovery timed out");
  // The lower bound shows that discovery waited its two seconds; the upper bound leaves room for
  // slow machines.
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 10s);
  ::testing::Test::RecordProperty(
      "elapsed_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  auto lines = testing::read_lines(tmp / "pids");
  ASSERT_EQ(lines.size(), 1u);
  // The pids file holds one line, whose text after the first space is taken as the fake's pid. It
  // must already be gone, and no child may be left unreaped.
  EXPECT_TRUE(testing::wait_gone(std::stoi(lines[0].substr(lines[0].find(' ') + 1)), 0ms));
  EXPECT_TRUE(testing::child_pids().empty());
}

}  // namespace
}  // namespace kestrune::audio_devices
