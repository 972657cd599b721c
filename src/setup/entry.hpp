#pragma once
// `setup`: the one router behind which the whole setup lives. It tells the user about an invalid
// configuration file, then opens the main menu, prints the checks, or hands each subcommand to the
// flow that owns it.
#include <optional>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "setup/command.hpp"

namespace kestrune::setup {

// `command` is absent for `setup` alone; the configuration file is `paths.config_file`.
Result<void> run_setup(const std::optional<SetupCommand>& command, const paths::AppPaths& paths);

}  // namespace kestrune::setup
