#pragma once
// `config`: print the schema, read values through the configuration's JSON form, and change one
// key at a time. Every change is parsed and checked before anything is written, so a rejected
// change leaves the file exactly as it was.
#include <concepts>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/command_line.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace kestrune::cli {

Result<void> config_command(const ConfigCommand& command, const std::string& config_path,
                            const paths::AppPaths& paths);

// ASCII case ignored, no trimming. Fails with "backend fallback must be error or cpu".
Result<backend::Fallback> parse_fallback(std::string_view text);

// A decimal integer of the field's width: one optional "+" ("-" too for signed types), digits
// only. Fails with the parser's own four texts.
template <std::integral T>
Result<T> parse_decimal(std::string_view text);

// The value `get` prints for `key` (the whole configuration when none): a string without quotes
// unless `json`, anything else as pretty JSON; with the newline. Fails with "unknown config key".
Result<std::string> config_get(const config::Config& config, const std::optional<std::string>& key,
                               bool json);

// Reads `value` for `key` and stores it; an unknown key, a bad option name or a value that does
// not parse is an error and leaves `config` as it was.
Result<void> config_set(config::Config& config, std::string_view key, std::string_view value);
// Puts the key's default back, or removes the option.
Result<void> config_unset(config::Config& config, std::string_view key);

// The consistency rules of a change (a new runtime forgets the old provider), the backend-table
// check and, for model.voice, the voice check; then the save, which restarts an active service
// that runs with this file. Nothing is written on a rejection.
Result<void> save_config_mutation(const std::string& config_path, config::Config config,
                                  std::string_view key, backend::Runtime previous_runtime);

}  // namespace kestrune::cli
