// `config schema` through the binary: the published document, its text form, runtime availability
// from the libraries present, and failures that print nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/config/config_fixture.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs `config schema --json` in the home, records success and an empty stderr as non-fatal
// expectations, then parses stdout; a failed run still reaches json::parse, which throws on empty
// or non-JSON output, so the test stops instead of going on with a bogus document.
json schema_of(const ConfigHome& home) {
  RunResult r = home.config({"schema", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return json::parse(r.out);
}

// Linear search of the document's "keys" array by its "key" member; it returns a reference into
// `doc`, so the document must outlive the result, and an unknown key throws so the test fails
// instead of going on with a null value.
const json& key_entry(const json& doc, const std::string& key) {
  for (const json& k : doc["keys"])
    if (k["key"] == key) return k;
  throw std::runtime_error("no key " + key);
}

// Finds the backend.runtime choice whose "value" is `runtime` and returns its "available" flag;
// get<bool> throws if the flag is missing or not boolean, and a runtime not among the choices
// throws.
bool available(const json& doc, const std::string& runtime) {
  for (const json& c : key_entry(doc, "backend.runtime")["choices"])
    if (c["value"] == runtime) return c["available"].get<bool>();
  throw std::runtime_error("no runtime " + runtime);
}

// The published description of each key: key, type, section, label.
const std::vector<std::array<std::string, 4>> kKeys = {
    {"backend.kind", "enum", "Backend", "Backend"},
    {"backend.runtime", "enum", "Backend", "Runtime"},
    {"backend.device", "string", "Backend", "Device"},
    {"backend.device_id", "integer", "Backend", "Device index"},
    {"backend.fallback", "enum", "Backend", "Fallback"},
    {"backend.library_dirs", "path-list", "Backend", "Native library directories"},
    {"backend.library", "path", "Backend", "Provider library"},
    {"backend.openvino_library", "path", "Backend", "OpenVINO library"},
    {"backend.openvino_plugins", "path", "Backend", "OpenVINO plugins"},
    {"backend.threads", "integer", "Backend", "Threads"},
    {"model.family", "enum", "Model", "Family"},
    {"model.name", "string", "Model", "Model"},
    {"model.directory", "path", "Model", "Directory"},
    {"model.file", "string", "Model", "Model file"},
    {"model.duration_predictor", "string", "Model", "Duration predictor"},
    {"model.text_encoder", "string", "Model", "Text encoder"},
    {"model.vector_estimator", "string", "Model", "Vector estimator"},
    {"model.vocoder", "string", "Model", "Vocoder"},
    {"model.tts_json", "string", "Model", "TTS metadata"},
    {"model.unicode_indexer", "string", "Model", "Unicode indexer"},
    {"model.voice_style", "string", "Model", "Voice styles"},
    {"model.language", "enum", "Model", "Language"},
    {"model.steps", "integer", "Model", "Generation steps"},
    {"model.voice", "enum", "Model", "Voice"},
    {"audio.device", "enum", "Audio", "Output device"},
    {"daemon.max_text_bytes", "integer", "Daemon", "Maximum text bytes"},
};

// No file is written, so every value here is the built-in default, and the whole published
// document is checked: header, every key in order, fixed members, collections and constraints.
TEST(ConfigSchema, FreshAccountDocument) {
  ConfigHome home;
  // Runs the command directly instead of through schema_of, because the raw text is needed to
  // check the formatting and member order before parsing.
  RunResult raw = home.config({"schema", "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The first 22 bytes fix the pretty-printing: an opening brace, a newline, a two-space indent
  // and "app" as the first member, so `{`, newline, two spaces, `"app": "kestrune",` add up to
  // 1+1+2+18 bytes.
  EXPECT_EQ(raw.out.substr(0, 22), "{\n  \"app\": \"kestrune\",");
  // ordered_json keeps the members in the printed order for the sortedness check; plain json keeps
  // objects in a std::map and would sort them on parse, hiding a misordering.
  expect_sorted_everywhere(nlohmann::ordered_json::parse(raw.out), "schema");
  const json doc = json::parse(raw.out);
  // Printing the schema must not create the configuration file, yet config_path below still names
  // it.
  EXPECT_FALSE(exists(home.path()));
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["app_version"], "0.1.0");
  EXPECT_EQ(doc["daemon_version"], "0.1.0");
  EXPECT_EQ(doc["config_path"], home.path());

  // ASSERT on the count keeps the indexed loop from reading past the end of doc["keys"]; the keys
  // must also come in exactly the kKeys order.
  ASSERT_EQ(doc["keys"].size(), kKeys.size());
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const json& k = doc["keys"][i];
    SCOPED_TRACE(kKeys[i][0]);
    EXPECT_EQ(k["key"], kKeys[i][0]);
    EXPECT_EQ(k["type"], kKeys[i][1]);
    EXPECT_EQ(k["section"], kKeys[i][2]);
    EXPECT_EQ(k["label"], kKeys[i][3]);
    EXPECT_EQ(k["compiled"], true);
    EXPECT_EQ(k["restart_required"], true);
    // Each optional member is tied to one rule: "choices" exactly for enums, "min" exactly for
    // integers, "max" only on backend.threads, "discovery_error" only on audio.device; the
    // two-sided equality catches a missing member as well as an extra one.
    EXPECT_EQ(k.contains("choices"), k["type"] == "enum");
    EXPECT_EQ(k.contains("min"), k["type"] == "integer");
    EXPECT_EQ(k.contains("max"), k["key"] == "backend.threads");
    EXPECT_EQ(k.contains("discovery_error"), k["key"] == "audio.device");
    // Without a file every file_value is null except model.directory's, which is checked below to
    // be an empty string.
    if (k["key"] != "model.directory") {
      EXPECT_TRUE(k["file_value"].is_null());
    }
  }
  // json array equality is ordered, so the backend kinds must come in this order.
  EXPECT_EQ(key_entry(doc, "backend.kind")["choices"],
            json::parse(R"(["audiocpp","supertonic","kokoro-genai"])"));
  EXPECT_EQ(key_entry(doc, "backend.runtime")["description"],
            "Inference runtime; availability means a matching provider was detected");
  EXPECT_EQ(key_entry(doc, "backend.threads")["min"], 1);
  EXPECT_EQ(key_entry(doc, "backend.threads")["max"], 64);
  EXPECT_EQ(key_entry(doc, "backend.device_id")["min"], 0);
  // Defaults with no file: 65536 text bytes, a null provider library and an empty list of library
  // directories.
  EXPECT_EQ(key_entry(doc, "daemon.max_text_bytes")["value"], 65536);
  EXPECT_EQ(key_entry(doc, "backend.library")["value"], nullptr);
  EXPECT_EQ(key_entry(doc, "backend.library_dirs")["value"], json::array());
  EXPECT_EQ(key_entry(doc, "model.language")["choices"].size(), 31u);
  EXPECT_EQ(key_entry(doc, "model.language")["choices"][30], "vi");
  EXPECT_EQ(key_entry(doc, "model.steps")["min"], 1);
  EXPECT_EQ(key_entry(doc, "model.steps")["description"], "Supertonic denoising steps");

  // The file value is "" while the effective value is built from the home's data directory and
  // models/supertonic-3-gguf.
  const json& dir = key_entry(doc, "model.directory");
  EXPECT_EQ(dir["file_value"], "");
  EXPECT_EQ(dir["value"], home.data_dir() + "/models/supertonic-3-gguf");

  const json& voice = key_entry(doc, "model.voice");
  // In the default document the voice value is the integer index, and each of the ten choices
  // pairs a name with its index, from M1 as 0 to F5 as 9.
  EXPECT_EQ(voice["value"], 0);
  ASSERT_EQ(voice["choices"].size(), 10u);
  const char* names[] = {"M1", "M2", "M3", "M4", "M5", "F1", "F2", "F3", "F4", "F5"};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(voice["choices"][i], json({{"label", names[i]}, {"value", i}}));

  // The stand-in pw-dump fails: the default entry still stands and the failure is reported.
  const json& device = key_entry(doc, "audio.device");
  EXPECT_TRUE(device["discovery_error"].is_string());
  ASSERT_EQ(device["choices"].size(), 1u);
  EXPECT_EQ(device["choices"][0]["value"], "default");
  // The device entry also names the arguments of the command that lists audio devices, compared as
  // an exact ordered array.
  EXPECT_EQ(device["choices_command"], json::parse(R"(["audio-devices","--detailed","--json"])"));

  // json object equality ignores member order but array order counts: the backend.options.
  // collection must come before model.options.
  EXPECT_EQ(doc["collections"], json::parse(R"([
  {"description": "audio.cpp load/session/request options or direct OpenVINO device properties",
   "label": "Provider options", "prefix": "backend.options.", "restart_required": true,
   "section": "Backend", "type": "string-map"},
  {"description": "Model-specific string options", "label": "Model options",
   "prefix": "model.options.", "restart_required": true, "section": "Model",
   "type": "string-map"}])"));
  // The matrix lists which backend.device values each backend.runtime allows, and device_id
  // applies only to cuda, vulkan and hip.
  EXPECT_EQ(doc["constraints"], json::parse(R"([
  {"keys": ["backend.runtime", "backend.device"], "kind": "matrix", "rows": [
    {"backend.device": ["auto", "cpu"], "backend.runtime": "default"},
    {"backend.device": ["auto", "gpu"], "backend.runtime": "cuda"},
    {"backend.device": ["auto", "gpu"], "backend.runtime": "vulkan"},
    {"backend.device": ["auto", "gpu"], "backend.runtime": "hip"},
    {"backend.device": ["auto", "npu", "gpu", "cpu"], "backend.runtime": "openvino"}]},
  {"key": "backend.device_id", "kind": "runtime-only", "runtimes": ["cuda", "vulkan", "hip"]}])"));
}

TEST(ConfigSchema, ValuesFollowTheFile) {
  ConfigHome home;
  // The directory value " /m " has surrounding spaces; the checks below show they are kept as
  // written in both value and file_value.
  home.write(
      "[backend]\nlibrary_dirs = [\"/a\", \"/b\"]\nlibrary = \"lib/x.so\"\n[model]\n"
      "voice = \"f3\"\nfamily = \"kokoro\"\nname = \"custom\"\ndirectory = \" /m \"\n"
      "[audio]\ndevice = \"pipewire:gone\"\n");
  const json doc = schema_of(home);
  EXPECT_EQ(key_entry(doc, "backend.library_dirs")["value"], json::parse(R"(["/a","/b"])"));
  EXPECT_EQ(key_entry(doc, "backend.library")["value"], "lib/x.so");
  EXPECT_EQ(key_entry(doc, "model.family")["value"], "kokoro");
  // With family kokoro, the minimum steps drops from 1 to 0 and the description gains the Kokoro
  // note.
  EXPECT_EQ(key_entry(doc, "model.steps")["min"], 0);
  EXPECT_EQ(key_entry(doc, "model.steps")["description"],
            "Supertonic denoising steps; unused by Kokoro (0)");
  EXPECT_EQ(key_entry(doc, "model.directory")["value"], " /m ");
  EXPECT_EQ(key_entry(doc, "model.directory")["file_value"], " /m ");
  // A custom kokoro model has no voice list: the name stays, the choices are empty.
  EXPECT_EQ(key_entry(doc, "model.voice")["value"], "f3");
  EXPECT_EQ(key_entry(doc, "model.voice")["choices"], json::array());
  const json& device = key_entry(doc, "audio.device");
  EXPECT_EQ(device["value"], "pipewire:gone");
  // The configured device is not among the discovered ones, so it is added as a second choice
  // after "default" and marked unavailable.
  ASSERT_EQ(device["choices"].size(), 2u);
  EXPECT_EQ(device["choices"][1]["value"], "pipewire:gone");
  EXPECT_EQ(device["choices"][1]["available"], false);
}

// Voice names given in another case are reported in the form the choice list uses, and an unknown
// name is kept as written.
TEST(ConfigSchema, VoiceNamesFollowTheConfiguredForm) {
  ConfigHome home;
  home.write("[model]\nvoice = \"f3\"\nfamily = \"Kokoro\"\n");
  json doc = schema_of(home);
  // The lowercase "f3" comes back as "F3", and the choices carry names as values instead of
  // integer indices.
  EXPECT_EQ(key_entry(doc, "model.voice")["value"], "F3");
  EXPECT_EQ(key_entry(doc, "model.voice")["choices"][0], json({{"label", "M1"}, {"value", "M1"}}));
  // With "Kokoro" capitalised and no model name, the minimum steps stays 1, unlike the lowercase
  // kokoro file with a custom name in the previous test.
  EXPECT_EQ(key_entry(doc, "model.steps")["min"], 1);

  home.write("[model]\nvoice = \"nobody\"\n");
  doc = schema_of(home);
  // An unknown voice keeps its name as the value while the full list of ten choices stays.
  EXPECT_EQ(key_entry(doc, "model.voice")["value"], "nobody");
  EXPECT_EQ(key_entry(doc, "model.voice")["choices"].size(), 10u);
}

// The plain form prints one line per key and then one per collection prefix, each a name and a
// description joined by a single tab.
TEST(ConfigSchema, TextFormIsOneTabbedLinePerEntry) {
  ConfigHome home;
  RunResult r = home.config({"schema"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // ASSERT_NE requires every line, the last one included, to end with a newline.
  while (start < r.out.size()) {
    const std::size_t nl = r.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  // 28 lines are the 26 entries of kKeys followed by the two collection prefixes.
  ASSERT_EQ(lines.size(), 28u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Exactly one tab per line, so no name or description may contain a tab.
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 1) << lines[i];
    if (i < kKeys.size()) {
      EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), kKeys[i][0]);
    }
  }
  // The text form shows the description, not the label: "Inference engine" for backend.kind, whose
  // label is "Backend".
  EXPECT_EQ(lines[0], "backend.kind\tInference engine");
  EXPECT_EQ(lines[26],
            "backend.options.\taudio.cpp load/session/request options or direct OpenVINO device "
            "properties");
  EXPECT_EQ(lines[27], "model.options.\tModel-specific string options");
}

TEST(ConfigSchema, RelativeConfigPathShownAsWritten) {
  ConfigHome home;
  fs::create_directories(home.root() + "/work");
  RunOptions opts;
  // The working directory differs from the home, so a path resolved or normalised against it would
  // not match the text passed to --config.
  opts.cwd = home.root() + "/work";
  RunResult r =
      run_kestrune(home, {"--config", "sub/../my.toml", "config", "schema", "--json"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["config_path"], "sub/../my.toml");
}

TEST(ConfigSchema, UnparsableFileFailsWithTheLoadersErrorAndPrintsNothing) {
  ConfigHome home;
  // threads must be an integer; a string makes the file fail to load for every config subcommand
  // below.
  home.write("[backend]\nthreads = \"many\"\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"schema"},
                                        {"schema", "--json"},
                                        {"get"},
                                        {"set", "model.name", "x"}}) {
    RunResult r = home.config(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 is a starts-with check: the message must name the file and the second
    // line, where threads is.
    EXPECT_EQ(
        r.err.rfind("kestrune: parse config " + home.path() + ": TOML parse error at line 2", 0),
        0u)
        << r.err;
    // Not even `set` may rewrite the file that failed to load.
    EXPECT_EQ(read_file(home.path()), "[backend]\nthreads = \"many\"\n");
  }
}

TEST(ConfigSchema, PathThatIsNotUtf8FailsAndPrintsNothing) {
  ConfigHome home;
  // The byte 0xff can never occur in UTF-8, so the path cannot be converted.
  const std::string odd = home.root() + "/conf\xff.toml";
  RunResult r = run_kestrune(home, {"--config", odd, "config", "schema", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: path contains invalid UTF-8 characters\n");
}

TEST(ConfigSchema, ProviderOnTheLoaderPathMakesTheConfiguredGpuRuntimeAvailable) {
  ConfigHome home;
  // The loader path points at the directory holding the test's libaudiocpp, and cuda is the
  // configured runtime.
  home.env["LD_LIBRARY_PATH"] = fakes_build_dir() + "/audiocpp";
  home.write("[backend]\nruntime = \"cuda\"\n");
  json doc = schema_of(home);
  EXPECT_TRUE(available(doc, "cuda"));
  EXPECT_FALSE(available(doc, "vulkan"));
  EXPECT_FALSE(available(doc, "hip"));
  EXPECT_FALSE(available(doc, "default"));
  EXPECT_FALSE(available(doc, "openvino"));
  // Each runtime choice carries available, capability and value; "default" comes first with
  // capability "cpu" and is unavailable while cuda is configured.
  EXPECT_EQ(key_entry(doc, "backend.runtime")["choices"][0],
            json({{"available", false}, {"capability", "cpu"}, {"value", "default"}}));

  // An empty file configures no runtime, and now "default" becomes available while cuda does not:
  // availability follows the configured runtime.
  home.write("");
  doc = schema_of(home);
  EXPECT_TRUE(available(doc, "default"));
  EXPECT_FALSE(available(doc, "cuda"));

  // Without the loader path no provider is found, so even "default" is unavailable.
  home.env.erase("LD_LIBRARY_PATH");
  doc = schema_of(home);
  EXPECT_FALSE(available(doc, "default"));
}

TEST(ConfigSchema, PackagedProviderMakesDefaultAvailable) {
  ConfigHome home;
  const std::string bin = home.root() + "/pkg/bin";
  fs::create_directories(bin + "/lib");
  // The binary and the library are copied into pkg/bin and pkg/bin/lib so the library sits in lib
  // beside the binary that runs.
  fs::copy_file(kestrune_binary(), bin + "/kestrune");
  fs::copy_file(fakes_build_dir() + "/audiocpp/libaudiocpp.so", bin + "/lib/libaudiocpp.so");
  home.write("[backend]\nruntime = \"vulkan\"\n");
  // The copied binary runs with the home's environment and the explicit config path; no
  // LD_LIBRARY_PATH is set here.
  RunResult r = run_program(
      {bin + "/kestrune", "--config", home.path(), "config", "schema", "--json"}, home.envp());
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_TRUE(available(doc, "default"));
  // The packaged library is not an outside provider, so the configured GPU runtime is not.
  EXPECT_FALSE(available(doc, "vulkan"));
}

}  // namespace
}  // namespace kestrune::testing
