#pragma once
// The desktop entry that opens the guided setup in a terminal from the application menu.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "config/paths.hpp"

namespace kestrune::setup::menu {

// The largest launcher file read back (for a rollback); ours is a few hundred bytes.
inline constexpr std::uint64_t kLauncherFileLimit = 1024 * 1024;

// <parent of the data directory>/applications/kestrune-settings.desktop.
std::string launcher_path(const paths::AppPaths& paths);

// The entry text for `exe`, or the reason the path cannot be written into `Exec=`.
Result<std::string> entry_text(std::string_view exe);

// Writes the entry for the running executable (links resolved); returns its path.
Result<std::string> install(const paths::AppPaths& paths);
// Prints "installed: <path>", or fails with "Kestrune setup launcher is not installed".
Result<void> status(const paths::AppPaths& paths);
// Removes the entry when there is one.
Result<void> uninstall(const paths::AppPaths& paths);

}  // namespace kestrune::setup::menu
