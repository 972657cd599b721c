#pragma once
// The one function through which every role of the executable runs once the command line has
// been parsed: it routes the typed command to its arm and returns success or the error that the
// entry prints.
#include "base/error.hpp"
#include "cli/command_line.hpp"

namespace kestrune::paths {
struct AppPaths;
}  // namespace kestrune::paths

namespace kestrune::cli {

// Runs the command with `paths`, whose configuration file is first replaced by --config when it
// was given, so that every later step and every child sees the same file. `say` and `benchmark`
// may re-execute the process with a longer loader path before they do their work.
Result<void> run_with_paths_and_prepare(const Cli& cli, paths::AppPaths paths);

Result<void> dispatch(const Cli& cli, const paths::AppPaths& paths);

}  // namespace kestrune::cli
