/*
 * Checks two schema functions: human_schema_lines, which turns a schema document's "keys" and
 * "collections" arrays into one name-tab-description line per entry and refuses documents of the
 * wrong shape with a fixed message, and schema, which builds that document from a configuration
 * path, application paths and a SchemaSources record. The schema tests pass sources made by
 * quiet_sources, so the audio inventory is fixed and the host's environment, executable and
 * library directories play no part. key_entry then picks one key's entry out of the result.
 */
#include "cli/commands/config_schema.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace kestrune::cli {
namespace {

using testing::TempDir;

// One table row: name becomes the test name and is all PrintTo shows, document is JSON text, and
// message is the exact rendered error expected.
struct Malformed {
  std::string name;
  std::string document;
  std::string message;
};

void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class HumanSchemaLines : public ::testing::TestWithParam<Malformed> {};

TEST_P(HumanSchemaLines, RejectsADocumentOfTheWrongShape) {
  // Every row's document is valid JSON, so value() succeeds; what fails is the shape check inside
  // human_schema_lines.
  const json::Value doc = json::parse(GetParam().document).value();
  auto lines = human_schema_lines(doc);
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().render(), GetParam().message);
}

// Each instance is named after its row, so row names must stay unique and usable as test names.
// The rows show that a missing or non-array "keys" is reported before "collections", that a
// non-string key counts as no key, and that a top-level array fails on keys.
INSTANTIATE_TEST_SUITE_P(
    Table, HumanSchemaLines,
    ::testing::Values(
        Malformed{"NoKeys", R"({"collections": []})", "configuration schema keys are not an array"},
        Malformed{"KeysObject", R"({"keys": {}, "collections": []})",
                  "configuration schema keys are not an array"},
        Malformed{"NotAnObject", R"([])", "configuration schema keys are not an array"},
        Malformed{"NoCollections", R"({"keys": []})",
                  "configuration schema collections are not an array"},
        Malformed{"KeyNotString",
                  R"({"keys": [{"key": 1, "description": "d"}], "collections": []})",
                  "configuration schema entry has no key or prefix"},
        Malformed{"NeitherKeyNorPrefix", R"({"keys": [], "collections": [{"description": "d"}]})",
                  "configuration schema entry has no key or prefix"},
        Malformed{"NoDescription", R"({"keys": [{"key": "a"}], "collections": []})",
                  "configuration schema entry has no description"},
        // The first bad entry decides, even after good ones.
        Malformed{"LaterEntry",
                  R"({"keys": [{"key": "a", "description": "d"}, {"key": "b", "description": 2}],
                      "collections": []})",
                  "configuration schema entry has no description"}),
    [](const auto& info) { return info.param.name; });

// Key entries come before collection entries, and an entry with both "key" and "prefix" is listed
// under its key, so "ignored" never appears.
TEST(HumanSchemaLinesShape, KeysThenCollectionsOneTabEach) {
  const json::Value doc =
      json::parse(R"({"keys": [{"key": "a.b", "description": "first", "prefix": "ignored"}],
                      "collections": [{"prefix": "c.", "description": "second"}]})")
          .value();
  EXPECT_EQ(human_schema_lines(doc).value(),
            (std::vector<std::string>{"a.b\tfirst", "c.\tsecond"}));
}

// The inventory is captured by value and returned whatever device argument is passed; clearing
// environment, executable and library directories keeps the host's setup out of runtime discovery.
SchemaSources quiet_sources(json::Value inventory) {
  SchemaSources s;
  s.output_inventory = [inventory](std::string_view) { return inventory; };
  s.inputs.environment.clear();
  s.inputs.executable.reset();
  s.inputs.system_library_dirs.clear();
  return s;
}

// Scans "keys" in order and returns the first entry whose "key" matches, or nullptr; it
// dereferences find() unchecked, so the document must have "keys" and each entry a string "key".
const json::Value* key_entry(const json::Value& doc, std::string_view key) {
  for (const json::Value& k : doc.find("keys")->items())
    if (k.find("key")->as_string() == key) return &k;
  return nullptr;
}

// Devices become audio.device choices in inventory order, with selector as "value"; fields an
// inventory device lacks, such as available and backend, come out null rather than defaulted.
TEST(Schema, CopiesTheInventorysDevicesAndError) {
  TempDir dir;
  paths::AppPaths p;
  p.data_dir = dir / "data";
  const json::Value inventory = json::parse(R"({"devices": [
      {"selector": "default", "label": "System default", "available": true, "backend": "pipewire"},
      {"selector": "pipewire:x", "label": "X"}], "error": "no PipeWire"})")
                                    .value();
  const json::Value doc = schema(dir / "config.toml", p, quiet_sources(inventory)).value();
  const json::Value& device = *key_entry(doc, "audio.device");
  EXPECT_EQ(*device.find("discovery_error"), json::Value("no PipeWire"));
  const auto& choices = device.find("choices")->items();
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(*choices[1].find("value"), json::Value("pipewire:x"));
  EXPECT_TRUE(choices[1].find("available")->is_null());
  EXPECT_TRUE(choices[1].find("backend")->is_null());
}

TEST(Schema, DataDirectoryThatIsNotUtf8Fails) {
  TempDir dir;
  paths::AppPaths p;
  p.data_dir = dir / "data\xff";
  auto doc = schema(dir / "config.toml", p, quiet_sources(json::Value::object()));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().render(), "path contains invalid UTF-8 characters");
}

// Even with openvino chosen in the file, each backend.runtime choice is unavailable under
// quiet_sources, while "value" still echoes the configured runtime.
TEST(Schema, OpenvinoUnavailableWithoutARuntimeEvenWhenConfigured) {
  TempDir dir;
  testing::write_file(dir / "config.toml",
                      "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\n");
  paths::AppPaths p;
  p.data_dir = dir / "data";
  const json::Value doc =
      schema(dir / "config.toml", p, quiet_sources(json::Value::object())).value();
  for (const json::Value& c : key_entry(doc, "backend.runtime")->find("choices")->items())
    EXPECT_EQ(*c.find("available"), json::Value(false)) << c.find("value")->as_string();
  EXPECT_EQ(*key_entry(doc, "backend.runtime")->find("value"), json::Value("openvino"));
}

}  // namespace
}  // namespace kestrune::cli
