#pragma once
// How the configuration file itself is read and replaced, for the places that touch it besides
// Config::load and Config::save (the setup's tolerant reading and its snapshots), and for tests
// that need a short wait on another save.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/regular_file.hpp"
#include "config/config.hpp"

namespace kestrune::config {

// The largest configuration file read. A real one holds a few hundred bytes; a path that points
// at something endless (/dev/zero) must not take the program's memory.
inline constexpr std::uint64_t kConfigFileLimit = 4 * 1024 * 1024;

// How the configuration file is read wherever it is read: a dotfile manager's link, or a FIFO
// given with --config (a shell's process substitution), is what the user asked for. A device, a
// socket or a directory is refused.
inline constexpr FileRules kConfigFileRules{true, true, kConfigFileLimit};

// Config::save, waiting at most `lock_wait` for another save into the same directory to finish.
// Saves are serialised so that two never interleave their bytes in the one temporary file.
Result<void> save_config(const Config& config, const std::string& path,
                         std::chrono::milliseconds lock_wait);

}  // namespace kestrune::config
