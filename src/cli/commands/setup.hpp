#pragma once
// The `setup` command's arm of the dispatcher.
#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "config/paths.hpp"

namespace kestrune::cli {

Result<void> run_setup(const TopCommand::Setup& args, const paths::AppPaths& paths);

}  // namespace kestrune::cli
