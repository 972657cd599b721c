/*
 * Describes and checks the [backend] table. Name tables map the Runtime and Fallback enumerators
 * to their file words by index. validate_shape checks ranges, option syntax and the device, and
 * paired readers and writers move a BackendConfig to and from TOML and JSON. The TOML reader walks
 * the table's members and rejects any key outside kFields, while the JSON reader registers each
 * member with an ObjectReader and takes its outcome from finish(). Both writers first refuse paths
 * that are not UTF-8, and absent keys keep the values of a default-constructed BackendConfig.
 */
#include "config/backend.hpp"

#include <fmt/format.h>

#include <array>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "config/model_config.hpp"

namespace kestrune::backend {

// Linear search over kKindWords whose index is cast to Kind, so the words must stay in the
// enumerators' order: "supertonic" is at index 1 and gives Kind::Supertonic, while "Supertonic"
// matches nothing.
std::optional<Kind> parse_kind(std::string_view word) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i)
    if (kKindWords[i] == word) return static_cast<Kind>(i);
  return std::nullopt;
}

namespace {

// The accepted keys, handed to unknown_field for the error of any other key.
constexpr std::array<std::string_view, 11> kFields = {
    "kind",         "runtime", "device",           "threads",          "fallback", "device_id",
    "library_dirs", "library", "openvino_library", "openvino_plugins", "options"};

// Indexed by the Runtime enumerator and also handed to read_variant, whose index from_toml casts
// back to Runtime, so the order must match the enum.
constexpr std::array<std::string_view, 5> kRuntimeNames = {"default", "openvino", "cuda", "vulkan",
                                                           "hip"};
constexpr std::array<std::string_view, 5> kRuntimeMessageNames = {"Default", "Openvino", "Cuda",
                                                                  "Vulkan", "Hip"};
// Indexed by Fallback like kRuntimeNames, and read back by index in from_toml.
constexpr std::array<std::string_view, 2> kFallbackNames = {"error", "cpu"};

// Name pairs for the JSON readers, which look values up by name rather than by position.
constexpr std::array<json::EnumName<Runtime>, 5> kRuntimeTable = {{
    {Runtime::Default, "default"},
    {Runtime::Openvino, "openvino"},
    {Runtime::Cuda, "cuda"},
    {Runtime::Vulkan, "vulkan"},
    {Runtime::Hip, "hip"},
}};
constexpr std::array<json::EnumName<Fallback>, 2> kFallbackTable = {{
    {Fallback::Error, "error"},
    {Fallback::Cpu, "cpu"},
}};

constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first byte must be an ASCII letter or digit; later bytes may also be '-', '.' or '_'. So
// "num-threads" and "a.b_c" pass, while "", "-x" and "a b" fail.
bool valid_option_key(std::string_view key) {
  if (key.empty() || !ascii_alnum(key.front())) return false;
  for (char c : key.substr(1))
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool valid_option_value(std::string_view value) {
  // The explicit length 3 keeps the NUL byte in the set; a view built from the literal alone would
  // stop at it and search only for the line breaks.
  return value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// Paths go into text forms only as UTF-8.
bool paths_are_utf8(const BackendConfig& c) {
  // Covers every path-valued field: each library directory and each optional path that is present.
  for (const auto& dir : c.library_dirs)
    if (!text::is_valid_utf8(dir)) return false;
  for (const auto* path : {&c.library, &c.openvino_library, &c.openvino_plugins})
    if (*path && !text::is_valid_utf8(**path)) return false;
  return true;
}

// Only a TOML string is accepted as a path; its text is taken as it is, with no UTF-8 check here.
toml::Mapped<std::string> read_path(const toml::Value& value) {
  if (value.kind != toml::Kind::String)
    return std::unexpected(toml::invalid_type(value, "path string"));
  return value.text;
}

Result<std::optional<std::string>> read_json_path(const json::Value& value) {
  // JSON null means the path is unset and gives an empty optional rather than an error.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(json::invalid_type(value, "path string"));
  return std::optional<std::string>(value.as_string());
}

Result<std::vector<std::string>> read_json_paths(const json::Value& value) {
  // The first element that is not a string fails the whole list; no partial list is returned.
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const json::Value& item : value.items()) {
    if (!item.is_string()) return fail(json::invalid_type(item, "path string"));
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

// These index the arrays by the enumerator value, so they hold only for the declared enumerators.
std::string_view name(Runtime runtime) { return kRuntimeNames[static_cast<std::size_t>(runtime)]; }
std::string_view message_name(Runtime runtime) {
  return kRuntimeMessageNames[static_cast<std::size_t>(runtime)];
}
std::string_view name(Fallback fallback) {
  return kFallbackNames[static_cast<std::size_t>(fallback)];
}

// Case-sensitive: "CUDA" gives none.
std::optional<Runtime> runtime_from_name(std::string_view n) {
  for (const auto& row : kRuntimeTable)
    if (row.name == n) return row.value;
  return std::nullopt;
}

std::optional<Fallback> fallback_from_name(std::string_view n) {
  for (const auto& row : kFallbackTable)
    if (row.name == n) return row.value;
  return std::nullopt;
}

std::string BackendError::message() const {
  switch (kind) {
    case Kind::InvalidThreads:
      return "backend threads must be between 1 and 64";
    case Kind::InvalidDevice:
      return fmt::format("backend device {} is invalid for runtime {}", device,
                         message_name(runtime));
    case Kind::InvalidDeviceId:
      return "backend device_id is only valid with runtime cuda, vulkan, or hip";
    case Kind::InvalidOptionKey:
      return fmt::format("backend option key {} is invalid", text::quoted(key));
    case Kind::InvalidOptionValue:
      return fmt::format("backend option {} contains a newline or NUL byte", text::quoted(key));
  }
  // Reached only for a value outside the enumerators, which gives an empty message.
  return {};
}

std::expected<std::string, BackendError> canonical_device(Runtime runtime,
                                                          std::string_view device) {
  static constexpr std::string_view kCpuAuto[] = {"cpu", "auto"};
  static constexpr std::string_view kOpenvino[] = {"npu", "gpu", "cpu", "auto"};
  static constexpr std::string_view kGpu[] = {"gpu", "auto"};
  // The GPU list is the starting choice, so Cuda, Vulkan and Hip accept only "gpu" and "auto".
  std::span<const std::string_view> accepted = kGpu;
  if (runtime == Runtime::Default) accepted = kCpuAuto;
  if (runtime == Runtime::Openvino) accepted = kOpenvino;
  // The comparison uses the trimmed text without ASCII case, but the error keeps the untrimmed
  // text. With Openvino, " NPU " gives "npu", while " tpu " fails with " tpu " in the message.
  std::string_view trimmed = text::trim(device);
  for (std::string_view candidate : accepted)
    if (text::equals_ignore_ascii_case(trimmed, candidate)) return std::string(candidate);
  return std::unexpected(BackendError::invalid_device(runtime, device));
}

bool device_satisfies(std::string_view listed, std::string_view wanted) {
  // The byte after the prefix must be '.', so that a longer name of another kind does not match:
  // "GPU.1" satisfies "GPU", but "GPUX" does not.
  return listed.starts_with(wanted) &&
         (listed.size() == wanted.size() || listed[wanted.size()] == '.');
}

std::expected<std::string, BackendError> BackendConfig::canonical_device() const {
  return backend::canonical_device(runtime, device);
}

std::expected<void, BackendError> BackendConfig::validate_shape() const {
  // threads is read as a u16, so values 65 to 65535 load fine and are rejected only here.
  if (threads < 1 || threads > 64) return std::unexpected(BackendError::invalid_threads());
  // Zero is the only device_id that Default and Openvino allow.
  if ((runtime == Runtime::Default || runtime == Runtime::Openvino) && device_id != 0)
    return std::unexpected(BackendError::invalid_device_id());
  // options is a std::map, so keys are checked in sorted order and the first bad key in that order
  // is the one reported.
  for (const auto& [key, value] : options) {
    if (!valid_option_key(key)) return std::unexpected(BackendError::invalid_option_key(key));
    if (!valid_option_value(value)) return std::unexpected(BackendError::invalid_option_value(key));
  }
  // Checked last, so a bad device is reported only when everything else passes.
  auto device_ok = canonical_device();
  if (!device_ok) return std::unexpected(device_ok.error());
  return {};
}

Result<std::string> BackendConfig::toml_keys() const {
  // Checked before any text is built, so a path that is not UTF-8 yields only the error.
  if (!paths_are_utf8(*this)) return fail(std::string(kInvalidUtf8Path));
  std::string out;
  out += fmt::format("kind = {}\n", toml::string_literal(kind));
  out += fmt::format("runtime = \"{}\"\n", name(runtime));
  out += fmt::format("device = {}\n", toml::string_literal(device));
  out += fmt::format("threads = {}\n", threads);
  out += fmt::format("fallback = \"{}\"\n", name(fallback));
  out += fmt::format("device_id = {}\n", device_id);
  // Three layouts: "[]" when empty, one inline element, or one indented element per line with a
  // trailing comma between "library_dirs = [" and "]".
  if (library_dirs.empty()) {
    out += "library_dirs = []\n";
  } else if (library_dirs.size() == 1) {
    out += fmt::format("library_dirs = [{}]\n", toml::string_literal(library_dirs[0]));
  } else {
    out += "library_dirs = [\n";
    for (const auto& dir : library_dirs) out += fmt::format("    {},\n", toml::string_literal(dir));
    out += "]\n";
  }
  // Absent optional paths are left out rather than written empty, so reading the text back leaves
  // them unset.
  if (library) out += fmt::format("library = {}\n", toml::string_literal(*library));
  if (openvino_library)
    out += fmt::format("openvino_library = {}\n", toml::string_literal(*openvino_library));
  if (openvino_plugins)
    out += fmt::format("openvino_plugins = {}\n", toml::string_literal(*openvino_plugins));
  return out;
}

std::string BackendConfig::toml_options() const { return config::toml_option_lines(options); }

toml::Mapped<BackendConfig> BackendConfig::from_toml(const toml::Value& value) {
  if (value.kind != toml::Kind::Table)
    return std::unexpected(toml::invalid_type(value, "struct BackendConfig"));
  BackendConfig out;
  // Each member overwrites its field, and the first unreadable value or unknown key ends the read
  // with that error.
  for (const toml::Member& m : value.members) {
    const toml::Value& v = m.value;
    if (m.key == "kind") {
      out.kind = TOML_TRY(toml::read_string(v));
    } else if (m.key == "runtime") {
      // read_variant returns an index into kRuntimeNames, which follows the enum's order.
      out.runtime = static_cast<Runtime>(TOML_TRY(toml::read_variant(v, kRuntimeNames, "Runtime")));
    } else if (m.key == "device") {
      out.device = TOML_TRY(toml::read_string(v));
    } else if (m.key == "threads") {
      // The cap is the u16 maximum, not 64; the range 1 to 64 belongs to validate_shape.
      out.threads = static_cast<std::uint16_t>(TOML_TRY(toml::read_unsigned(v, UINT16_MAX, "u16")));
    } else if (m.key == "fallback") {
      out.fallback =
          static_cast<Fallback>(TOML_TRY(toml::read_variant(v, kFallbackNames, "Fallback")));
    } else if (m.key == "device_id") {
      out.device_id =
          static_cast<std::uint32_t>(TOML_TRY(toml::read_unsigned(v, UINT32_MAX, "u32")));
    } else if (m.key == "library_dirs") {
      out.library_dirs = TOML_TRY(toml::read_string_array(v, "path string"));
    } else if (m.key == "library") {
      out.library = TOML_TRY(read_path(v));
    } else if (m.key == "openvino_library") {
      out.openvino_library = TOML_TRY(read_path(v));
    } else if (m.key == "openvino_plugins") {
      out.openvino_plugins = TOML_TRY(read_path(v));
    } else if (m.key == "options") {
      out.options = TOML_TRY(config::options_from_toml(v));
    } else {
      return std::unexpected(toml::unknown_field(m, kFields));
    }
  }
  return out;
}

Result<json::Value> BackendConfig::to_json_value() const {
  // The same UTF-8 gate as toml_keys, so both forms fail alike on a path that is not UTF-8.
  if (!paths_are_utf8(*this)) return fail(std::string(kInvalidUtf8Path));
  json::Value out = json::Value::object();
  out.add("kind", kind);
  out.add("runtime", name(runtime));
  out.add("device", device);
  out.add("threads", threads);
  out.add("fallback", name(fallback));
  out.add("device_id", device_id);
  out.add("library_dirs", json::Value::array_of(library_dirs));
  out.add("library", library);
  out.add("openvino_library", openvino_library);
  out.add("openvino_plugins", openvino_plugins);
  out.add("options", json::Value::object_of(options));
  return out;
}

Result<std::string> BackendConfig::to_json() const {
  json::Value v = TRY(to_json_value());
  return json::write_compact(v);
}

Result<BackendConfig> BackendConfig::from_json(const json::Value& value) {
  BackendConfig out;
  json::ObjectReader in(value, "struct BackendConfig");
  // Every member is optional and unknown members are refused; the outcome for the whole object
  // comes from finish below, not from this chain.
  in.optional("kind", out.kind)
      .optional(
          "runtime", out.runtime,
          [](const json::Value& v) { return json::read_enum(v, kRuntimeTable, "enum Runtime"); })
      .optional("device", out.device)
      .optional("threads", out.threads)
      .optional(
          "fallback", out.fallback,
          [](const json::Value& v) { return json::read_enum(v, kFallbackTable, "enum Fallback"); })
      .optional("device_id", out.device_id)
      .optional("library_dirs", out.library_dirs, read_json_paths)
      .optional("library", out.library, read_json_path)
      .optional("openvino_library", out.openvino_library, read_json_path)
      .optional("openvino_plugins", out.openvino_plugins, read_json_path)
      .optional("options", out.options)
      .reject_unknown();
  TRY(in.finish());
  return out;
}

Result<BackendConfig> BackendConfig::from_json_text(std::string_view text) {
  // A syntax error stops before any field is read.
  json::Value v = TRY(json::parse(text));
  return from_json(v);
}

}  // namespace kestrune::backend
