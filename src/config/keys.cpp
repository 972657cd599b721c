/*
 * Holds the settable configuration keys and the two string-map collections as constant tables, and
 * answers lookups on them: keys by exact name, collections by prefix. Each key's field is a plain
 * function pointer that returns a reference into a Config. Reading a value (value_of) and
 * restoring a default (reset) both go through that one accessor, by visiting the Field variant.
 * value_of turns the field's type into a JSON value, naming runtimes and fallbacks and turning
 * path lists into arrays. Nothing is shared beyond the constant tables.
 */
#include "config/keys.hpp"

#include <array>
#include <type_traits>

namespace kestrune::config::keys {
namespace {

using backend::Fallback;
using backend::Runtime;

// Fixed choices listed for backend.fallback. The key table holds only a span over this array,
// which is fine because the array has static storage.
constexpr std::array<std::string_view, 2> kFallbacks = {"error", "cpu"};
// Fixed choices for model.family, held by span in the same way.
constexpr std::array<std::string_view, 2> kFamilies = {"supertonic", "kokoro"};
// The declared size must equal the count of initializers: a larger size would pad the array with
// empty string_views, and those would show up as choices. The list below has 16 + 15 = 31 entries.
constexpr std::array<std::string_view, 31> kLanguages = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};

// clang-format off
const std::array<Key, 26> kKeys = {{
    {"backend.kind", Type::Enum, "Backend", "Backend", "Inference engine", Reader::Text,
     +[](Config& c) -> std::string& { return c.backend.kind; }, Fill::AsLoaded, backend::kKindWords},
    {"backend.runtime", Type::Enum, "Backend", "Runtime",
     "Inference runtime; availability means a matching provider was detected", Reader::Runtime,
     +[](Config& c) -> Runtime& { return c.backend.runtime; }, Fill::RuntimeChoices},
    {"backend.device", Type::String, "Backend", "Device", "Runtime-specific device", Reader::Text,
     +[](Config& c) -> std::string& { return c.backend.device; }},
    {"backend.device_id", Type::Integer, "Backend", "Device index",
     "Zero-based GPU index for CUDA, Vulkan, or HIP", Reader::Decimal,
     +[](Config& c) -> std::uint32_t& { return c.backend.device_id; }, Fill::AsLoaded, {}, 0},
    {"backend.fallback", Type::Enum, "Backend", "Fallback",
     "Fallback policy within the selected provider and model", Reader::Fallback,
     +[](Config& c) -> Fallback& { return c.backend.fallback; }, Fill::AsLoaded, kFallbacks},
    {"backend.library_dirs", Type::PathList, "Backend", "Native library directories",
     "Application-owned provider/vendor runtime search path", Reader::PathList,
     +[](Config& c) -> std::vector<std::string>& { return c.backend.library_dirs; }},
    {"backend.library", Type::Path, "Backend", "Provider library",
     "Exact complete native provider library", Reader::Path,
     +[](Config& c) -> std::optional<std::string>& { return c.backend.library; }},
    {"backend.openvino_library", Type::Path, "Backend", "OpenVINO library",
     "Exact OpenVINO C API library", Reader::Path,
     +[](Config& c) -> std::optional<std::string>& { return c.backend.openvino_library; }},
    {"backend.openvino_plugins", Type::Path, "Backend", "OpenVINO plugins",
     "Exact OpenVINO plugins.xml", Reader::Path,
     +[](Config& c) -> std::optional<std::string>& { return c.backend.openvino_plugins; }},
    {"backend.threads", Type::Integer, "Backend", "Threads", "Inference threads", Reader::Decimal,
     +[](Config& c) -> std::uint16_t& { return c.backend.threads; }, Fill::AsLoaded, {}, 1, 64},
    {"model.family", Type::Enum, "Model", "Family", "TTS model family", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.family; }, Fill::AsLoaded, kFamilies},
    {"model.name", Type::String, "Model", "Model", "Active catalog or custom model name",
     Reader::Text, +[](Config& c) -> std::string& { return c.model.name; }},
    {"model.directory", Type::Path, "Model", "Directory", "Model asset directory", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.directory; }, Fill::ModelDirectory},
    {"model.file", Type::String, "Model", "Model file",
     "Single-file native model inside the model directory", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.file; }},
    {"model.duration_predictor", Type::String, "Model", "Duration predictor",
     "Supertonic duration predictor filename", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.supertonic.duration_predictor; }},
    {"model.text_encoder", Type::String, "Model", "Text encoder",
     "Supertonic text encoder filename", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.supertonic.text_encoder; }},
    {"model.vector_estimator", Type::String, "Model", "Vector estimator",
     "Supertonic vector estimator filename", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.supertonic.vector_estimator; }},
    {"model.vocoder", Type::String, "Model", "Vocoder", "Supertonic vocoder filename",
     Reader::Text, +[](Config& c) -> std::string& { return c.model.supertonic.vocoder; }},
    {"model.tts_json", Type::String, "Model", "TTS metadata", "Supertonic tts.json filename",
     Reader::Text, +[](Config& c) -> std::string& { return c.model.supertonic.tts_json; }},
    {"model.unicode_indexer", Type::String, "Model", "Unicode indexer",
     "Supertonic unicode indexer filename", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.supertonic.unicode_indexer; }},
    {"model.voice_style", Type::String, "Model", "Voice styles",
     "Supertonic voice style filename", Reader::Text,
     +[](Config& c) -> std::string& { return c.model.supertonic.voice_style; }},
    {"model.language", Type::Enum, "Model", "Language", "Supertonic generation language",
     Reader::Text, +[](Config& c) -> std::string& { return c.model.language; }, Fill::AsLoaded,
     kLanguages},
    {"model.steps", Type::Integer, "Model", "Generation steps", "Supertonic denoising steps",
     Reader::Decimal, +[](Config& c) -> std::int32_t& { return c.model.steps; },
     Fill::FamilySteps, {}, 1},
    {"model.voice", Type::Enum, "Model", "Voice",
     "Default TTS speaker; preset name or legacy numeric ID", Reader::Voice,
     +[](Config& c) -> voices::VoiceSelection& { return c.model.voice; }, Fill::VoiceChoices},
    {"audio.device", Type::Enum, "Audio", "Output device", "System default or pipewire:<node.name>",
     Reader::OutputDevice, +[](Config& c) -> std::string& { return c.audio.device; },
     Fill::DeviceChoices},
    {"daemon.max_text_bytes", Type::Integer, "Daemon", "Maximum text bytes",
     "Largest accepted UTF-8 request payload", Reader::Decimal,
     +[](Config& c) -> std::uint64_t& { return c.daemon.max_text_bytes; }, Fill::AsLoaded, {}, 1},
}};

// Every prefix ends in "." so that the entry name is whatever follows it, e.g.
// "model.options.speed" gives "speed". find_collection returns the first match, so prefixes must
// not overlap. The unary + turns each capture-less lambda into the plain function pointer the
// field member holds.
const std::array<Collection, 2> kCollections = {{
    {"backend.options.", "Backend", "Provider options",
     "audio.cpp load/session/request options or direct OpenVINO device properties",
     +[](Config& c) -> std::map<std::string, std::string>& { return c.backend.options; }},
    {"model.options.", "Model", "Model options", "Model-specific string options",
     +[](Config& c) -> std::map<std::string, std::string>& { return c.model.options; }},
}};
// clang-format on

}  // namespace

// The switch names every enumerator, so the final return is reached only for a value outside them
// (one cast from an integer), which falls back to "string".
std::string_view name(Type type) {
  switch (type) {
    case Type::Enum:
      return "enum";
    case Type::String:
      return "string";
    case Type::Integer:
      return "integer";
    case Type::Path:
      return "path";
    case Type::PathList:
      return "path-list";
  }
  return "string";
}

// Both return spans over the static arrays, valid for the whole program and never copied.
std::span<const Key> all() { return kKeys; }
std::span<const Collection> collections() { return kCollections; }

// Linear search over the 26 keys with an exact comparison. "backend" or "backend.options.x" finds
// nothing here; the second is left for find_collection.
const Key* find(std::string_view name) {
  for (const Key& k : kKeys)
    if (k.key == name) return &k;
  return nullptr;
}

// The bare prefix itself, such as "model.options.", also matches and leaves an empty entry name
// for the caller to deal with.
const Collection* find_collection(std::string_view name) {
  for (const Collection& c : kCollections)
    if (name.starts_with(c.prefix)) return &c;
  return nullptr;
}

// The accessors take a non-const Config&, so they are applied to a copy. Every call therefore
// copies a whole Config.
json::Value value_of(const Config& config, const Key& key) {
  // The accessors hand out references into a changeable record; reading goes through them too
  // (on a copy) so that there is one description of where each field lives.
  Config record = config;
  // The generic lambda is instantiated once for each Field alternative, so every alternative must
  // fall into one of the branches below, or the code does not compile.
  return std::visit(
      [&](auto field) -> json::Value {
        const auto& v = field(record);
        using T = std::remove_cvref_t<decltype(v)>;
        // These two enums are written by their names rather than as numbers.
        if constexpr (std::is_same_v<T, Runtime> || std::is_same_v<T, Fallback>) {
          return backend::name(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // A path list becomes a JSON array of its strings, empty pieces included.
          return json::Value::array_of(v);
        } else if constexpr (std::is_same_v<T, voices::VoiceSelection>) {
          // The voice selection supplies its own JSON form.
          return v.to_json();
        } else {
          // Strings, optional paths and the integer widths end here, each needing a json::Value
          // constructor for its type.
          return json::Value(v);
        }
      },
      key.field);
}

// A fresh default configuration is built on each call, and only this key's field is copied from it
// through the same accessor. For backend.threads, the default thread count is written back and
// every other field of `config` is left as it was.
void reset(Config& config, const Key& key) {
  Config defaults = Config::defaults();
  std::visit([&](auto field) { field(config) = field(defaults); }, key.field);
}

}  // namespace kestrune::config::keys
