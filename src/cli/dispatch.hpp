#pragma once
// The one function through which every role of the executable runs once the command line has
// been parsed: it routes the typed command to its arm and returns success or the error that the
// entry prints.
#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "config/paths.hpp"

namespace kestrune::cli {

Result<void> dispatch(const Cli& cli, const paths::AppPaths& paths);

}  // namespace kestrune::cli
