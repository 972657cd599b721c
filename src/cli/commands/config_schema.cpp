/*
 * Builds the configuration schema as a JSON document and reads such a document back as text lines.
 * schema loads the configuration, then gathers the other live inputs once: an audio output
 * inventory, runtime discovery reduced to RuntimeFacts, and the model's voice list. Each key from
 * keys::all() becomes an entry whose Fill kind decides how its value, choices and bounds come from
 * those inputs; collections, the fixed constraints and version fields follow. A path string that
 * is not UTF-8 aborts the whole document, not just one entry.
 */
#include "cli/commands/config_schema.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "audio_devices/audio_devices.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "catalog/voices.hpp"
#include "config/config.hpp"
#include "config/keys.hpp"

namespace kestrune::cli {

namespace {

namespace fs = std::filesystem;
namespace keys = config::keys;

// The single message for a path JSON cannot carry; the header promises this exact text to callers.
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// A path as a JSON string; JSON cannot carry bytes that are not UTF-8, and a lossy copy would
// name a different file, so such a path fails the document.
Result<json::Value> path_value(std::string_view path) {
  if (!text::is_valid_utf8(path)) return fail(std::string(kInvalidPath));
  return json::Value(path);
}

// Every string a key holds is treated as a possible path: a plain string goes through path_value,
// and an array fails on its first string item that is not UTF-8. Non-string items and values of
// other types pass unchanged.
Result<json::Value> checked(json::Value value) {
  if (value.is_string()) return path_value(value.as_string());
  if (value.is_array())
    for (const json::Value& item : value.items())
      if (item.is_string() && !text::is_valid_utf8(item.as_string()))
        return fail(std::string(kInvalidPath));
  return value;
}

// Whether `path` lies in `dir`, component by component (/opt/lib2 is not in /opt/lib).
bool path_under(const fs::path& path, const fs::path& dir) {
  // Compares whole components, so for dir /opt/lib the components /, opt and lib must lead path,
  // and /opt/lib2/x fails at lib2 against lib. An empty dir has no components and holds every
  // path.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
    ++p;
  }
  return true;
}

// Discovery reduced to three answers: whether a versioned libaudiocpp.so sits in a package library
// directory, whether the library actually resolved lies outside all of them, and whether openvino
// was reported loadable.
struct RuntimeFacts {
  bool packaged = false;
  bool outside = false;
  bool openvino = false;
};

RuntimeFacts runtime_facts(const runtime::LibraryPathReport& report) {
  RuntimeFacts facts;
  facts.packaged =
      runtime::find_versioned_library(report.package_library_dirs, "libaudiocpp.so").has_value();
  // With no resolved library, outside stays false; with one, it starts true and any package
  // directory containing it clears it.
  if (report.audiocpp_library) {
    facts.outside = true;
    for (const fs::path& dir : report.package_library_dirs)
      if (path_under(*report.audiocpp_library, dir)) facts.outside = false;
  }
  if (auto it = report.runtime_loadable.find("openvino"); it != report.runtime_loadable.end())
    facts.openvino = it->second;
  return facts;
}

json::Value runtime_choices(backend::Runtime configured, const RuntimeFacts& facts) {
  using backend::Runtime;
  json::Value out = json::Value::array();
  // Default counts when the packaged library exists, or when Default is configured and a library
  // was found elsewhere; OpenVINO depends only on loadability; CUDA, Vulkan and HIP count only
  // when configured with an outside library. Configured CUDA, an outside library and no packaged
  // copy give only cuda available.
  for (Runtime r :
       {Runtime::Default, Runtime::Cuda, Runtime::Vulkan, Runtime::Hip, Runtime::Openvino}) {
    bool available = false;
    switch (r) {
      case Runtime::Default:
        available = facts.packaged || (configured == Runtime::Default && facts.outside);
        break;
      case Runtime::Openvino:
        available = facts.openvino;
        break;
      default:
        available = configured == r && facts.outside;
    }
    const std::string_view name = backend::name(r);
    // The capability is the runtime's own name except for Default, which reports cpu.
    out.push_back(json::Value::object({{"value", name},
                                       {"capability", r == Runtime::Default ? "cpu" : name},
                                       {"available", available}}));
  }
  return out;
}

// The model's voices; when they cannot be determined, those of the catalog row named by
// model.name, else none.
std::vector<voices::Voice> voice_list(const config::Config& config, const paths::AppPaths& paths) {
  // Any error from voices::available is dropped so the schema still builds; the voices command
  // fails on the same error instead.
  if (Result<std::vector<voices::Voice>> listed = voices::available(config, paths)) return *listed;
  if (const catalog::ModelSpec* row = catalog::model(config.model.name))
    return voices::from_catalog(*row);
  return {};
}

json::Value voice_value(const voices::VoiceSelection& selection,
                        const std::vector<voices::Voice>& list) {
  // An id selection is reported as stored, even if no listed voice has that id; a name selection
  // takes the first matching voice's listed name, else its own.
  if (selection.is_id()) return selection.id_value();
  for (const voices::Voice& v : list)
    if (selection.matches(v)) return v.name;
  return selection.name_value();
}

json::Value voice_choices(const voices::VoiceSelection& selection,
                          const std::vector<voices::Voice>& list) {
  json::Value out = json::Value::array();
  for (const voices::Voice& v : list) {
    // Choice values take the selection's form, ids or names, so the current value can match one;
    // the label is always the name.
    json::Value value = selection.is_id() ? json::Value(v.id) : json::Value(v.name);
    out.push_back(json::Value::object({{"label", v.name}, {"value", std::move(value)}}));
  }
  return out;
}

json::Value fixed_choices(const keys::Key& key) {
  json::Value out = json::Value::array();
  for (std::string_view c : key.choices) out.push_back(c);
  return out;
}

json::Value constraints() {
  json::Value rows = json::Value::array();
  // Fixed rules independent of the configuration: the devices backend.device may take under each
  // runtime, and that backend.device_id applies only under cuda, vulkan and hip.
  const std::pair<std::string_view, json::Value> matrix[] = {
      {"default", json::Value::array({"auto", "cpu"})},
      {"cuda", json::Value::array({"auto", "gpu"})},
      {"vulkan", json::Value::array({"auto", "gpu"})},
      {"hip", json::Value::array({"auto", "gpu"})},
      {"openvino", json::Value::array({"auto", "npu", "gpu", "cpu"})},
  };
  for (const auto& [runtime, devices] : matrix)
    rows.push_back(
        json::Value::object({{"backend.runtime", runtime}, {"backend.device", devices}}));
  return json::Value::array(
      {json::Value::object({{"kind", "matrix"},
                            {"keys", json::Value::array({"backend.runtime", "backend.device"})},
                            {"rows", std::move(rows)}}),
       json::Value::object({{"kind", "runtime-only"},
                            {"key", "backend.device_id"},
                            {"runtimes", json::Value::array({"cuda", "vulkan", "hip"})}})});
}

}  // namespace

Result<json::Value> schema(const std::string& config_path, const paths::AppPaths& paths,
                           const SchemaSources& sources) {
  const config::Config config = TRY(config::Config::load(config_path));
  const json::Value inventory = sources.output_inventory
                                    ? sources.output_inventory(config.audio.device)
                                    : audio_devices::inventory("output", config.audio.device);
  const std::vector<json::Value> device_choices = audio_devices::schema_choices(inventory);
  const runtime::LibraryPathReport report =
      runtime::discover(config.backend, config_path, sources.inputs);
  const RuntimeFacts facts = runtime_facts(report);
  const std::vector<voices::Voice> voice_names = voice_list(config, paths);
  // Only the FamilySteps fill depends on this.
  const bool kokoro = config.model.family == "kokoro";

  json::Value key_entries = json::Value::array();
  for (const keys::Key& key : keys::all()) {
    json::Value entry = json::Value::object();
    entry.add("key", key.key);
    entry.add("type", keys::name(key.type));
    entry.add("section", key.section);
    entry.add("label", key.label);
    entry.add("description", key.description);
    entry.add("compiled", true);
    entry.add("restart_required", true);
    // The key's value as the configuration holds it, after the UTF-8 check; a bad path in any key
    // fails the whole schema.
    json::Value value = TRY(checked(keys::value_of(config, key)));
    json::Value file_value;
    json::Value choices;
    // Copied so the kokoro case can lower it for this entry without touching the key table.
    std::optional<std::int64_t> min = key.min;
    switch (key.fill) {
      case keys::Fill::AsLoaded:
        if (!key.choices.empty()) choices = fixed_choices(key);
        break;
      case keys::Fill::RuntimeChoices:
        choices = runtime_choices(config.backend.runtime, facts);
        break;
      case keys::Fill::ModelDirectory:
        // The file's own setting moves to file_value while value becomes the directory the
        // configuration resolves to, which must also be UTF-8.
        file_value = value;
        value = TRY(path_value(config.model_directory(paths)));
        break;
      case keys::Fill::FamilySteps:
        // For the kokoro family the steps key gets its own description and a minimum of 0 in place
        // of the key's.
        if (kokoro) {
          entry.set("description", keys::kKokoroStepsDescription);
          min = 0;
        }
        break;
      case keys::Fill::VoiceChoices:
        value = voice_value(config.model.voice, voice_names);
        choices = voice_choices(config.model.voice, voice_names);
        break;
      case keys::Fill::DeviceChoices:
        choices = json::Value::array(json::Value::Array(device_choices));
        // discovery_error is always present on this entry: the inventory's error when it has one,
        // null otherwise.
        if (const json::Value* error = inventory.find("error"))
          entry.add("discovery_error", *error);
        else
          entry.add("discovery_error", nullptr);
        // The command line a client can run for fresh device choices, matching the audio-devices
        // command with its detailed and json flags.
        entry.add("choices_command", json::Value::array({"audio-devices", "--detailed", "--json"}));
        break;
    }
    entry.add("value", std::move(value));
    entry.add("file_value", std::move(file_value));
    // Choices appear only for Enum keys, so any computed for another type are dropped; value and
    // file_value always appear, min and max only when set.
    if (key.type == keys::Type::Enum) entry.add("choices", std::move(choices));
    if (min) entry.add("min", *min);
    if (key.max) entry.add("max", *key.max);
    key_entries.push_back(std::move(entry));
  }

  json::Value collection_entries = json::Value::array();
  // Each collection is a string-map under its prefix, always restart_required.
  for (const keys::Collection& c : keys::collections())
    collection_entries.push_back(json::Value::object({{"prefix", c.prefix},
                                                      {"type", "string-map"},
                                                      {"section", c.section},
                                                      {"label", c.label},
                                                      {"description", c.description},
                                                      {"restart_required", true}}));

  json::Value document = json::Value::object();
  document.add("schema_version", 1);
  document.add("app", "kestrune");
  document.add("app_version", KESTRUNE_VERSION);
  document.add("daemon_version", KESTRUNE_VERSION);
  // config_path appears as given, not resolved, and is checked only after every key was built.
  document.add("config_path", TRY(path_value(config_path)));
  document.add("keys", std::move(key_entries));
  document.add("collections", std::move(collection_entries));
  document.add("constraints", constraints());
  document.sort_keys();
  return document;
}

Result<std::vector<std::string>> human_schema_lines(const json::Value& document) {
  // Both keys and collections must be arrays, else the call fails before any line is made.
  const json::Value* key_entries = document.is_object() ? document.find("keys") : nullptr;
  if (key_entries == nullptr || !key_entries->is_array())
    return fail("configuration schema keys are not an array");
  const json::Value* collection_entries = document.find("collections");
  if (collection_entries == nullptr || !collection_entries->is_array())
    return fail("configuration schema collections are not an array");
  std::vector<std::string> lines;
  for (const json::Value* list : {key_entries, collection_entries}) {
    for (const json::Value& entry : list->items()) {
      // An entry is named by key, and by prefix only when it has no key; a non-string key fails
      // even beside a prefix. {"key":"x.y","description":"Z"} gives x.y, a tab, then Z.
      const json::Value* name = entry.is_object() ? entry.find("key") : nullptr;
      if (name == nullptr && entry.is_object()) name = entry.find("prefix");
      if (name == nullptr || !name->is_string())
        return fail("configuration schema entry has no key or prefix");
      const json::Value* description = entry.find("description");
      if (description == nullptr || !description->is_string())
        return fail("configuration schema entry has no description");
      lines.push_back(name->as_string() + "\t" + description->as_string());
    }
  }
  return lines;
}

}  // namespace kestrune::cli
