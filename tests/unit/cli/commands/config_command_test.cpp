/*
 * Tests the config command: get, set and unset over every key in the key table, the schema
 * document, rejected changes that leave the file untouched, runtime changes that reset provider
 * settings, and the decimal and fallback parsers. sample_for gives one accepted input per reader
 * kind and the JSON that get then prints. change builds a set or unset command, and after runs it
 * against a temporary config file and reloads the result. Each key walk starts from a default
 * Config, so the final equality shows that unset removes every trace of set.
 */
#include "cli/commands/config_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/commands/config_schema.hpp"
#include "config/keys.hpp"
#include "support/harness.hpp"

namespace kestrune::cli {
namespace {

namespace keys = config::keys;
using testing::TempDir;

// A value `set` accepts for a key read this way, and what `get --json` then prints.
struct Sample {
  std::string text;
  std::string json;
};

// Each sample shows a normalisation: the path list splits on ':' and keeps the empty entry between
// "::", "ROCm" becomes "hip", "CPU" is lowercased, "+42" prints as 42, and the voice is trimmed.
// Text and device values are kept as given.
Sample sample_for(keys::Reader reader) {
  switch (reader) {
    case keys::Reader::Text:
      return {" Some Text ", "\" Some Text \""};
    case keys::Reader::Path:
      return {"/opt/p.so", "\"/opt/p.so\""};
    case keys::Reader::PathList:
      return {"/a::/b", "[\n  \"/a\",\n  \"\",\n  \"/b\"\n]"};
    case keys::Reader::Runtime:
      return {"ROCm", "\"hip\""};
    case keys::Reader::Fallback:
      return {"CPU", "\"cpu\""};
    case keys::Reader::Decimal:
      return {"+42", "42"};
    case keys::Reader::Voice:
      return {" f3 ", "\"f3\""};
    case keys::Reader::OutputDevice:
      return {"pipewire:alsa_output.usb", "\"pipewire:alsa_output.usb\""};
  }
  // Reached only for a Reader value outside the listed enumerators.
  return {};
}

// Turns a failure into "error: " plus its message, so that success and failure compare as plain
// strings.
std::string get(const config::Config& c, const std::optional<std::string>& key, bool json) {
  auto out = config_get(c, key, json);
  return out ? *out : "error: " + out.error().render();
}

TEST(ConfigKeysWalk, SetGetUnsetEveryKey) {
  const config::Config defaults;
  for (const keys::Key& key : keys::all()) {
    SCOPED_TRACE(std::string(key.key));
    config::Config c;
    const Sample s = sample_for(key.reader);
    ASSERT_TRUE(config_set(c, key.key, s.text));
    // get appends a newline after the JSON value.
    EXPECT_EQ(get(c, std::string(key.key), true), s.json + "\n");
    ASSERT_TRUE(config_unset(c, key.key));
    EXPECT_EQ(get(c, std::string(key.key), true), get(defaults, std::string(key.key), true));
    EXPECT_EQ(c, defaults);
  }
}

TEST(ConfigKeysWalk, SchemaListsTheTableInOrder) {
  TempDir dir;
  paths::AppPaths p;
  p.data_dir = dir / "data";
  SchemaSources sources;
  // Stubbing the output inventory and clearing the environment keeps the schema independent of the
  // host machine.
  sources.output_inventory = [](std::string_view) { return json::Value::object(); };
  sources.inputs.environment.clear();
  const json::Value doc = schema(dir / "config.toml", p, sources).value();
  const auto& entries = doc.find("keys")->items();
  // The schema lists exactly the key table's entries in the same order, followed by two option
  // collections.
  ASSERT_EQ(entries.size(), keys::all().size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].find("key")->as_string(), keys::all()[i].key);
  const auto& collections = doc.find("collections")->items();
  ASSERT_EQ(collections.size(), 2u);
  EXPECT_EQ(collections[0].find("prefix")->as_string(), "backend.options.");
  EXPECT_EQ(collections[1].find("prefix")->as_string(), "model.options.");
}

TEST(ConfigGet, WalksTheJsonForm) {
  config::Config c;
  c.backend.options["a.b"] = "v";
  c.backend.options["x"] = "1";
  // Plain output prints strings bare, while JSON output quotes them. An unset library prints null,
  // and a section name prints its whole object.
  EXPECT_EQ(get(c, "backend.kind", false), "audiocpp\n");
  EXPECT_EQ(get(c, "backend.kind", true), "\"audiocpp\"\n");
  EXPECT_EQ(get(c, "backend.library", false), "null\n");
  EXPECT_EQ(get(c, "model.voice", false), "0\n");
  EXPECT_EQ(get(c, "backend.options.x", false), "1\n");
  EXPECT_EQ(get(c, "daemon", false), "{\n  \"max_text_bytes\": 65536\n}\n");
  // Keys are case-sensitive and must name a full path. An option whose own name contains a dot
  // cannot be addressed, so "backend.options.a.b" is unknown while "backend.options.x" works.
  for (const char* bad : {"backend.nope", "", "backend.kind.x", "backend.", ".backend",
                          "backend.options.a.b", "Backend"})
    EXPECT_EQ(get(c, std::string(bad), false), "error: unknown config key") << bad;
}

// Every object is sorted by key, both top-level sections and nested members.
TEST(ConfigGet, WholeConfigurationIsSortedAtEveryDepth) {
  const std::string out = get(config::Config{}, std::nullopt, false);
  EXPECT_LT(out.find("\"audio\""), out.find("\"backend\""));
  EXPECT_LT(out.find("\"backend\""), out.find("\"daemon\""));
  EXPECT_LT(out.find("\"daemon\""), out.find("\"model\""));
  EXPECT_LT(out.find("\"device\""), out.find("\"device_id\""));
  EXPECT_LT(out.find("\"device_id\""), out.find("\"fallback\""));
  EXPECT_LT(out.find("\"duration_predictor\""), out.find("\"family\""));
}

// `set KEY VALUE`, or `unset KEY` without a value.
ConfigCommand change(const std::string& key, const std::optional<std::string>& value) {
  // A value means set and no value means unset.
  if (value) return ConfigCommand{ConfigCommand::Set{key, *value}};
  return ConfigCommand{ConfigCommand::Unset{key}};
}

struct Rejection {
  std::string key;
  std::optional<std::string> value;  // none: unset
  std::string message;
  // Appended after a fixed comment line. An empty value means the file holds only that comment.
  std::string toml = "";  // the file before
};

void PrintTo(const Rejection& r, std::ostream* os) {
  *os << r.key << "=" << (r.value ? *r.value : "<unset>");
}

class ConfigRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(ConfigRejects, WithItsMessageAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::string before = "# hand-written\n" + GetParam().toml;
  testing::write_file(path, before);
  paths::AppPaths p;
  p.data_dir = dir / "data";
  auto result = config_command(change(GetParam().key, GetParam().value), path, p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), GetParam().message);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));
}

const std::string kOptionName = " must be non-empty and have no surrounding whitespace";

// "65" parses but fails the 1..64 range check, while "65536" already fails parsing. A leading
// space or sign on an unsigned value is an invalid digit. The limits are 2^32 for device_id, 2^31
// and -2^31-1 for steps, and 2^64 for max_text_bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRejects,
    ::testing::Values(
        Rejection{"backend.threads", "65", "backend threads must be between 1 and 64"},
        Rejection{"backend.threads", "-1", "invalid digit found in string"},
        Rejection{"backend.threads", "", "cannot parse integer from empty string"},
        Rejection{"backend.threads", " 4", "invalid digit found in string"},
        Rejection{"backend.threads", "65536", "number too large to fit in target type"},
        Rejection{"backend.threads", "0", "backend threads must be between 1 and 64"},
        Rejection{"backend.device_id", "4294967296", "number too large to fit in target type"},
        Rejection{"model.steps", "2147483648", "number too large to fit in target type"},
        Rejection{"model.steps", "-2147483649", "number too small to fit in target type"},
        Rejection{"model.steps", "+", "invalid digit found in string"},
        Rejection{"daemon.max_text_bytes", "18446744073709551616",
                  "number too large to fit in target type"},
        Rejection{"backend.runtime", " cuda",
                  "backend runtime must be default, cuda, vulkan, hip, or openvino"},
        Rejection{"backend.fallback", "gpu", "backend fallback must be error or cpu"},
        Rejection{"backend.device_id", "1",
                  "backend device_id is only valid with runtime cuda, vulkan, or hip"},
        Rejection{"backend.device", "gpu", "backend device gpu is invalid for runtime Default"},
        Rejection{"model.voice", "", "voice must not be empty"},
        Rejection{"model.voice", "   ", "voice must not be empty"},
        Rejection{"model.voice", "Nobody",
                  "voice Nobody is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 (4), F1 "
                  "(5), F2 (6), F3 (7), F4 (8), F5 (9)"},
        Rejection{"audio.device", "42", "output device must be default or pipewire:<node.name>"},
        Rejection{"audio.device",
                  "pipewire:", "use pipewire:<node.name>, not an empty name or numeric object ID"},
        Rejection{"audio.device", "pipewire:12",
                  "use pipewire:<node.name>, not an empty name or numeric object ID"},
        Rejection{"backend.options.", "x",
                  "config option name after backend.options." + kOptionName},
        Rejection{"backend.options. a", "x",
                  "config option name after backend.options." + kOptionName},
        Rejection{"model.options.", "x", "config option name after model.options." + kOptionName},
        Rejection{"model.options.a ", std::nullopt,
                  "config option name after model.options." + kOptionName},
        Rejection{"model.options", "x", "unknown or unsupported config key model.options"},
        Rejection{"backend.Kind", "x", "unknown or unsupported config key backend.Kind"},
        Rejection{"backend", std::nullopt, "unknown or unsupported config key backend"},
        Rejection{"backend.options.-bad", "x", "backend option key \"-bad\" is invalid"},
        Rejection{"backend.options.ok", "a\nb",
                  "backend option \"ok\" contains a newline or NUL byte"},
        // A table that already breaks a rule refuses every change but the repair.
        Rejection{"model.name", "other", "backend threads must be between 1 and 64",
                  "[backend]\nthreads = 0\n"},
        Rejection{"model.options.a", std::nullopt, "backend threads must be between 1 and 64",
                  "[backend]\nthreads = 0\n"}));

// Writes `toml`, runs set or unset, and returns the file's configuration afterwards.
config::Config after(const std::string& toml, const std::string& key,
                     const std::optional<std::string>& value) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  // An empty toml writes no file, so the command starts without a config file.
  if (!toml.empty()) testing::write_file(path, toml);
  paths::AppPaths p;
  p.data_dir = dir / "data";
  auto result = config_command(change(key, value), path, p);
  EXPECT_TRUE(result) << result.error().render();
  return config::Config::load(path).value();
}

// A CUDA table that sets every provider field: device, device_id, library_dirs, library and an
// option.
const std::string kCudaTable =
    "[backend]\nruntime = \"cuda\"\ndevice = \"gpu\"\ndevice_id = 1\nlibrary_dirs = [\"/x\"]\n"
    "library = \"/x/libaudiocpp.so\"\n[backend.options]\nk = \"v\"\n";

// Changing the runtime resets device to "auto", device_id to 0, and clears the options, library
// dirs and library.
TEST(ConfigSet, NewRuntimeForgetsTheProvider) {
  const config::Config c = after(kCudaTable, "backend.runtime", "vulkan");
  EXPECT_EQ(c.backend.runtime, backend::Runtime::Vulkan);
  EXPECT_EQ(c.backend.device, "auto");
  EXPECT_EQ(c.backend.device_id, 0u);
  EXPECT_TRUE(c.backend.options.empty());
  EXPECT_TRUE(c.backend.library_dirs.empty());
  EXPECT_FALSE(c.backend.library);
}

TEST(ConfigSet, SameRuntimeChangesNothingElse) {
  const config::Config before = config::Config::from_toml(kCudaTable).value();
  // "CUDA" names the current runtime case-insensitively, so nothing is reset.
  EXPECT_EQ(after(kCudaTable, "backend.runtime", "CUDA"), before);
}

TEST(ConfigUnset, RuntimeResetsLikeANewOne) {
  const config::Config c = after(kCudaTable, "backend.runtime", std::nullopt);
  EXPECT_EQ(c.backend.runtime, backend::Runtime::Default);
  EXPECT_EQ(c.backend.device, "auto");
  EXPECT_EQ(c.backend.device_id, 0u);
  EXPECT_TRUE(c.backend.options.empty());
  EXPECT_FALSE(c.backend.library);
  // Unsetting the runtime on an empty file yields exactly the default Config.
  EXPECT_EQ(after("", "backend.runtime", std::nullopt), config::Config{});
}

TEST(ConfigSet, StoresValuesAsWritten) {
  // Set keeps the device's case here, unlike the report, which lowercases the requested device.
  EXPECT_EQ(after(kCudaTable, "backend.device", "GPU").backend.device, "GPU");
  // An empty value gives one empty directory entry, not an empty list.
  EXPECT_EQ(after("", "backend.library_dirs", "").backend.library_dirs,
            std::vector<std::string>{""});
  // A numeric voice becomes an id, and any other voice becomes a trimmed name.
  EXPECT_EQ(after("", "model.voice", "3").model.voice, voices::VoiceSelection::id(3));
  EXPECT_EQ(after("", "model.voice", " f3 ").model.voice, voices::VoiceSelection::name("f3"));
  EXPECT_EQ(after("", "model.steps", "-5").model.steps, -5);
  EXPECT_EQ(after("", "daemon.max_text_bytes", "0").daemon.max_text_bytes, 0u);
  EXPECT_EQ(after("", "daemon.max_text_bytes", "18446744073709551615").daemon.max_text_bytes,
            18446744073709551615ull);
  EXPECT_EQ(after("", "model.language", "xx").model.language, "xx");
  EXPECT_EQ(after("", "model.options.a.b", " v ").model.options.at("a.b"), " v ");
  // Unsetting the invalid threads value is the repair the rejection table allows, and it restores
  // the default of 2.
  EXPECT_EQ(after("[backend]\nthreads = 0\n", "backend.threads", std::nullopt).backend.threads, 2);
}

// Unsetting an option that does not exist still succeeds. It rewrites the file in canonical form,
// which drops the hand-written comment.
TEST(ConfigUnset, MissingOptionResavesTheFile) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  testing::write_file(path, "# comment\n");
  paths::AppPaths p;
  ASSERT_TRUE(config_command(ConfigCommand{ConfigCommand::Unset{"model.options.none"}}, path, p));
  EXPECT_EQ(testing::read_file(path), config::Config{}.to_toml().value());
}

// Only letter case is ignored; surrounding whitespace is an error.
TEST(ParseFallback, IgnoresAsciiCaseOnly) {
  EXPECT_EQ(parse_fallback("ERROR").value(), backend::Fallback::Error);
  EXPECT_EQ(parse_fallback("Cpu").value(), backend::Fallback::Cpu);
  EXPECT_EQ(parse_fallback(" cpu").error().render(), "backend fallback must be error or cpu");
}

// A leading '+' is accepted and INT32_MIN parses exactly. Trailing whitespace is an invalid digit,
// and values out of range report too large or too small by their sign.
TEST(ParseDecimal, ReportsTheFourTexts) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("+64").value(), 64);
  EXPECT_EQ(parse_decimal<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(parse_decimal<std::uint16_t>("").error().render(),
            "cannot parse integer from empty string");
  EXPECT_EQ(parse_decimal<std::uint32_t>("4 ").error().render(), "invalid digit found in string");
  EXPECT_EQ(parse_decimal<std::uint64_t>("99999999999999999999").error().render(),
            "number too large to fit in target type");
  EXPECT_EQ(parse_decimal<std::int32_t>("-2147483649").error().render(),
            "number too small to fit in target type");
}

}  // namespace
}  // namespace kestrune::cli
