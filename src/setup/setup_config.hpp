#pragma once
// How the setup reads the user configuration: more forgiving than the client and the daemon. A
// file that no longer parses or fits the schema does not stop the setup; it works from the
// defaults and says why, and the next successful apply writes the file again.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace kestrune::setup {

// The configuration and, when the file exists but is invalid, the note
// "parse config <path>: <error>". A missing file is the defaults without a note; a file that
// cannot be read fails with "read config <path>" over the cause.
Result<std::pair<config::Config, std::optional<std::string>>> setup_config(const std::string& path);
Result<config::Config> load_config(const std::string& path);
Result<std::optional<std::string>> config_recovery(const std::string& path);

// Loads as setup_config does and writes the defaults when the file did not exist (and then sets
// `saved`). An invalid file is left as it is.
Result<config::Config> ensure_config(const std::string& path, bool* saved = nullptr);

// "(none)", or the paths joined with ":".
std::string display_paths(const std::vector<std::string>& paths);

// Whether `name` is a regular file in one of the PATH directories (an empty element is the
// current directory). The execute bit is not looked at.
bool command_exists(const std::string& name);

}  // namespace kestrune::setup
