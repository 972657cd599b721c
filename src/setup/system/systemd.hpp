#pragma once
// The per-user systemd service that runs the daemon: its unit file, written for this executable
// and one configuration file, and the few `systemctl --user` calls that install, restart, inspect
// and remove it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/paths.hpp"

namespace kestrune::setup::systemd {

inline constexpr std::string_view unit_name = "kestrune.service";
inline constexpr std::string_view not_active_after_restart =
    "kestrune.service did not remain active after restart";
// The largest unit file read; ours is a few hundred bytes, and the user may have linked one in.
inline constexpr std::uint64_t kUnitFileLimit = 1024 * 1024;

// <config dir>/../../systemd/user/kestrune.service ("." stands in for missing parents).
std::string service_path(const paths::AppPaths& paths);

// Whether valid UTF-8 text holds a C0 or C1 control character or DEL, which neither a unit file
// nor a desktop entry can carry.
bool has_control_character(std::string_view valid_utf8);

// How a path is used on the `ExecStart=` line: systemd expands "$" in an argument but not in the
// executable, so only arguments get it doubled.
enum class Word { Executable, Argument };

// The path in double quotes with `"`, `\` and `%` escaped (and `$` doubled for an argument).
// Fails with "<label> is not valid UTF-8", "<label> contains a control character unsupported by
// systemd units" or "<label> path is empty".
Result<std::string> quote_systemd_path(std::string_view path, std::string_view label,
                                       Word word = Word::Argument);

// The unit text for `exe` running the daemon on `config`.
Result<std::string> generate(std::string_view exe, std::string_view config);

// Creates the parent directories, writes <target with extension "tmp"> and renames it over
// `target`. Failures name their file ("create directory <dir>", "write <temporary file>",
// "rename <temporary file> to <target>").
Result<void> write_atomic(const std::string& target, std::string_view text);

// Whose process group a systemctl child runs in. A rollback's children get one of their own, so
// that a second Ctrl-C at the terminal (sent to the foreground group) cannot cut them short; they
// read their standard input from /dev/null, as a background job must not read the terminal.
enum class Group { Caller, Own };

// Runs `systemctl --user <args...>` with inherited streams (standard input aside, see Group):
// "run systemctl --user" over a start failure, "systemctl --user command failed" for any
// unsuccessful end.
Result<void> systemctl(const std::vector<std::string>& args, Group group = Group::Caller);

// What `install` found and how far it got, for a rollback. A systemctl step counts from the
// moment it was started: a signal or a failure in its middle may come after systemd did what it
// was asked.
struct InstallSteps {
  // Whether the service was active before the first step. Asked only where a rollback needs it:
  // when the service is to be started and a unit file already exists.
  bool active_before = false;
  bool unit_written = false;  // the new unit was renamed over the unit path
  bool enabled = false;
  bool started = false;  // `restart` ran: a stopped service started, a running one restarted
};

// Writes, reloads and enables the unit; with `start`, restarts it and requires it to stay active.
// The configuration path is made absolute against the current directory (links kept). Before
// every systemctl step it looks for an interruption of the setup (SIGINT, SIGTERM) and stops
// with it, so no step starts after one. `steps`, when given, records how far it got.
Result<std::string> install(const paths::AppPaths& paths, const std::string& config_path,
                            bool start, InstallSteps* steps = nullptr);
// The systemctl children of these three run in `group`.
Result<bool> restart(Group group = Group::Caller);
// Nothing when the service was not active; otherwise a try-restart that must leave it active
// ("kestrune.service stopped while applying setup changes").
Result<bool> reload_if_was_active(bool was_active, Group group = Group::Caller);
bool is_active(Group group = Group::Caller);
// Prints "unit: <path>", then fails when the unit is missing or not running.
Result<void> status(const paths::AppPaths& paths);
Result<void> uninstall(const paths::AppPaths& paths);

// Whether an `ExecStart=` line of the unit passes `config_path` (made absolute) as --config.
bool unit_uses_config(const std::string& unit_path, const std::string& config_path);
// The same over the unit's text.
bool unit_text_uses_config(std::string_view unit, const std::string& config_path);

// `path` made absolute against the current directory, without resolving links.
std::string absolute_config_path(const std::string& path);

}  // namespace kestrune::setup::systemd
