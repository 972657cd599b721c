/*
 * Implements config: printing the schema, a dotted-path get through the configuration's JSON form,
 * and set or unset on a freshly loaded copy. A key is matched against the collection prefixes
 * first; a collection holds free-form named options as strings in a map. Otherwise the key is
 * looked up in the keys table, whose rows carry a field accessor and a reader, and store picks a
 * parser from the field's type. Every change goes through save_config_mutation, whose consistency
 * rules and checks all run before the file is saved.
 */
#include "cli/commands/config_command.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

#include "audio_devices/audio_devices.hpp"
#include "cli/commands/common.hpp"
#include "cli/commands/config_schema.hpp"
#include "config/keys.hpp"
#include "request_service/request_handling.hpp"
#include "setup/apply.hpp"
#include "setup/config_ops.hpp"

namespace kestrune::cli {

namespace {

namespace keys = config::keys;

template <typename T>
std::expected<T, text::IntError> parse_width(std::string_view s) {
  // The if constexpr chain picks the text parser for T at compile time.
  if constexpr (std::is_same_v<T, std::uint16_t>) return text::parse_u16(s);
  if constexpr (std::is_same_v<T, std::uint32_t>) return text::parse_u32(s);
  if constexpr (std::is_same_v<T, std::uint64_t>) return text::parse_u64(s);
  if constexpr (std::is_same_v<T, std::int32_t>) return text::parse_i32(s);
  if constexpr (std::is_same_v<T, std::int64_t>) return text::parse_i64(s);
}

Error unknown_key(std::string_view key) {
  return Error("unknown or unsupported config key " + std::string(key));
}

// An option name is what follows the prefix: not empty, not starting or ending with white space.
Result<std::string> option_name(const keys::Collection& collection, std::string_view key) {
  // find_collection has already matched the prefix, so the substr is in range. For a prefix "p.",
  // "p.name" gives "name", while "p." and "p. name" are rejected.
  const std::string_view name = key.substr(collection.prefix.size());
  if (name.empty() || text::trim(name).size() != name.size())
    return fail("config option name after " + std::string(collection.prefix) +
                " must be non-empty and have no surrounding whitespace");
  return std::string(name);
}

// Every colon splits, and empty parts are kept: "a::b" gives ["a", "", "b"], "" gives [""], and a
// trailing colon adds an empty entry.
std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    out.emplace_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// Reads `value` the way the key's row says and stores it in the row's field.
Result<void> store(config::Config& config, const keys::Key& key, std::string_view value) {
  using backend::Fallback;
  using backend::Runtime;
  // key.field holds one accessor. The lambda calls it to get a reference to the configuration
  // field, and the field's type chooses the parser. A failing TRY returns before the assignment,
  // so the field is left as it was.
  return std::visit(
      [&](auto field) -> Result<void> {
        auto& slot = field(config);
        using T = std::remove_cvref_t<decltype(slot)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Only string fields whose reader is OutputDevice are checked against the output
          // devices; other strings are stored as given.
          if (key.reader == keys::Reader::OutputDevice)
            TRY(audio_devices::validate(value, "output"));
          slot = std::string(value);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          slot = std::string(value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          slot = split_path_list(value);
        } else if constexpr (std::is_same_v<T, Runtime>) {
          slot = TRY(setup::parse_runtime(value));
        } else if constexpr (std::is_same_v<T, Fallback>) {
          slot = TRY(parse_fallback(value));
        } else if constexpr (std::is_same_v<T, voices::VoiceSelection>) {
          slot = TRY(voices::VoiceSelection::from_str(value));
        } else {
          // Any other field is read as an integer of its own width, so an out-of-range value fails
          // instead of being truncated.
          slot = TRY(parse_decimal<T>(value));
        }
        return {};
      },
      key.field);
}

Result<void> run_schema(const ConfigCommand::Schema& args, const std::string& config_path,
                        const paths::AppPaths& paths) {
  const json::Value document = TRY(schema(config_path, paths));
  if (args.json) return print_pretty(document);
  const std::vector<std::string> lines = TRY(human_schema_lines(document));
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return print(out);
}

}  // namespace

template <std::integral T>
Result<T> parse_decimal(std::string_view text) {
  auto n = parse_width<T>(text);
  if (!n) return fail(std::string(text::describe(n.error())));
  return *n;
}

// Explicit instantiations let the template's body stay in this file; only these four widths can be
// linked from other files.
template Result<std::uint16_t> parse_decimal<std::uint16_t>(std::string_view);
template Result<std::uint32_t> parse_decimal<std::uint32_t>(std::string_view);
template Result<std::uint64_t> parse_decimal<std::uint64_t>(std::string_view);
template Result<std::int32_t> parse_decimal<std::int32_t>(std::string_view);

Result<backend::Fallback> parse_fallback(std::string_view text) {
  // The text is lowercased before lookup, so "CPU" is accepted, but it is not trimmed, so " cpu"
  // fails.
  if (auto fallback = backend::fallback_from_name(text::to_ascii_lower(text))) return *fallback;
  return fail("backend fallback must be error or cpu");
}

Result<std::string> config_get(const config::Config& config, const std::optional<std::string>& key,
                               bool json) {
  const json::Value whole = TRY(config.to_value());
  const json::Value* selected = &whole;
  if (key) {
    // Walks one dot-separated segment at a time into nested objects: "backend.device" reads
    // whole["backend"]["device"]. A missing member, or a segment applied to a non-object, fails.
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = key->find('.', start);
      const std::string_view segment =
          std::string_view(*key).substr(start, dot == std::string::npos ? dot : dot - start);
      selected = selected->is_object() ? selected->find(segment) : nullptr;
      if (selected == nullptr) return fail("unknown config key");
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // Strings print bare unless json is set, so a device set to auto prints auto rather than "auto".
  if (selected->is_string() && !json) return selected->as_string() + "\n";
  return TRY(json::write_pretty(*selected, json::Order::SortedKeys)) + "\n";
}

Result<void> config_set(config::Config& config, std::string_view key, std::string_view value) {
  // Collection prefixes are tried before the keys table, so a key under a collection prefix never
  // reaches a fixed row.
  if (const keys::Collection* collection = keys::find_collection(key)) {
    std::string name = TRY(option_name(*collection, key));
    // Replaces any option of the same name, storing the value verbatim as a string.
    collection->field(config).insert_or_assign(std::move(name), std::string(value));
    return {};
  }
  const keys::Key* row = keys::find(key);
  if (row == nullptr) return fail(unknown_key(key));
  return store(config, *row, value);
}

Result<void> config_unset(config::Config& config, std::string_view key) {
  if (const keys::Collection* collection = keys::find_collection(key)) {
    const std::string name = TRY(option_name(*collection, key));
    // Erasing an option that is not there is not an error.
    collection->field(config).erase(name);
    return {};
  }
  const keys::Key* row = keys::find(key);
  if (row == nullptr) return fail(unknown_key(key));
  keys::reset(config, *row);
  return {};
}

Result<void> save_config_mutation(const std::string& config_path, config::Config config,
                                  std::string_view key, backend::Runtime previous_runtime) {
  // A real runtime change resets the device to "auto" and clears the provider settings of the old
  // runtime. Setting the same runtime again leaves them untouched.
  if (key == "backend.runtime" && config.backend.runtime != previous_runtime) {
    config.backend.device = "auto";
    setup::clear_runtime_provider_configuration(config.backend);
  }
  // The shape check sees the table after that reset, so the old device cannot make a runtime
  // change fail.
  if (auto shape = config.backend.validate_shape(); !shape) return fail(Error(shape.error()));
  // The voice is checked against the configuration only when model.voice itself changed.
  if (key == "model.voice") TRY(request_service::resolve_selection(config, config.model.voice));
  // The save comes last, so every earlier failure returns with the file unchanged.
  TRY(setup::save_and_reload_active(std::move(config), config_path));
  return {};
}

Result<void> config_command(const ConfigCommand& command, const std::string& config_path,
                            const paths::AppPaths& paths) {
  return std::visit(
      [&](const auto& args) -> Result<void> {
        using T = std::remove_cvref_t<decltype(args)>;
        if constexpr (std::is_same_v<T, ConfigCommand::Schema>) {
          return run_schema(args, config_path, paths);
        } else if constexpr (std::is_same_v<T, ConfigCommand::Get>) {
          const config::Config config = TRY(config::Config::load(config_path));
          return print(TRY(config_get(config, args.key, args.json)));
        } else {
          config::Config config = TRY(config::Config::load(config_path));
          // The runtime is captured before the mutation so save_config_mutation can tell whether
          // backend.runtime really changed.
          const backend::Runtime previous = config.backend.runtime;
          if constexpr (std::is_same_v<T, ConfigCommand::Set>) {
            TRY(config_set(config, args.key, args.value));
          } else {
            TRY(config_unset(config, args.key));
          }
          return save_config_mutation(config_path, std::move(config), args.key, previous);
        }
      },
      command.value);
}

}  // namespace kestrune::cli
