#pragma once
// The configuration schema: every settable key with its value in force, its choices and bounds,
// built afresh from the configuration file, the native libraries found, the model's voices and
// the audio outputs present; and its plain-text form, one "key<TAB>description" line per entry.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/paths.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::cli {

// The live sources besides the configuration file; tests replace them.
struct SchemaSources {
  // The output inventory for the configured device (empty: audio_devices::inventory).
  std::function<json::Value(std::string_view selected)> output_inventory;
  runtime::ProcessInputs inputs = runtime::ProcessInputs::from_process();
};

// The document for the configuration at `config_path` (shown as given). Fails with the loader's
// error, or with "path contains invalid UTF-8 characters" for a path JSON cannot carry.
Result<json::Value> schema(const std::string& config_path, const paths::AppPaths& paths,
                           const SchemaSources& sources = {});

// One line per key, then one per collection; the first malformed entry fails the whole call.
Result<std::vector<std::string>> human_schema_lines(const json::Value& document);

}  // namespace kestrune::cli
