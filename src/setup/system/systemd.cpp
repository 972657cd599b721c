/*
 * Writes and manages the per-user systemd unit that runs the daemon. run is the only function here
 * that spawns `systemctl --user`, and systemctl, is_active, status and uninstall build on it.
 * generate quotes the executable and the configuration into ExecStart through quote_systemd_path.
 * install chains canonical_self, generate, write_atomic, daemon-reload, enable and an optional
 * restart; it checks for an interruption before each systemctl step and records its progress in
 * InstallSteps. unit_text_uses_config searches for the same quoted text generate writes, so the
 * two must quote alike.
 */
#include "setup/system/systemd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/atomic_file.hpp"
#include "base/child.hpp"
#include "base/regular_file.hpp"
#include "base/self_exe.hpp"
#include "base/text.hpp"
#include "setup/install/install_guard.hpp"

namespace kestrune::setup::systemd {

namespace {

namespace fs = std::filesystem;

// Only a failure to start or wait for systemctl is an error here; a non-zero exit comes back as a
// successful status for the caller to judge, and `quiet` discards its output.
Result<process::ExitStatus> run(const std::vector<std::string>& args, bool quiet,
                                Group group = Group::Caller) {
  process::Command cmd("systemctl");
  cmd.args.push_back("--user");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (quiet) cmd.out = cmd.err = process::Stdio::Null;
  cmd.own_process_group = group == Group::Own;
  // A child of its own group is a background job of the terminal: reading it would fail.
  if (cmd.own_process_group) cmd.in = process::Stdio::Null;
  process::Child child = TRY(process::Child::start(cmd));
  return child.wait();
}

Result<std::string> canonical_self() {
  const std::string exe = TRY(self_exe_path());
  std::error_code ec;
  fs::path canonical = fs::canonical(exe, ec);
  if (ec) return fail_os("resolve " + text::lossy_utf8(exe), ec.value());
  return canonical.string();
}

// Turns a string_view constant such as unit_name into an argument string.
std::string unit(std::string_view s) { return std::string(s); }

// The directory two levels up, or nothing when there are not two ("/" has no parent).
std::optional<fs::path> grandparent(const fs::path& file) {
  // "/home/u/.config/kestrune/config.toml" gives "/home/u/.config"; "config.toml" or
  // "kestrune/config.toml" give nothing, and service_path then uses ".".
  if (!file.has_parent_path() || file.parent_path() == file) return std::nullopt;
  const fs::path parent = file.parent_path();
  if (!parent.has_parent_path() || parent.parent_path() == parent) return std::nullopt;
  return parent.parent_path();
}

}  // namespace

bool has_control_character(std::string_view valid_utf8) {
  size_t pos = 0;
  while (pos < valid_utf8.size()) {
    // C0 is 0x00–0x1F, DEL is 0x7F and C1 is 0x80–0x9F; callers check UTF-8 first, as entry_text
    // and quote_systemd_path do.
    const char32_t c = text::next_code_point(valid_utf8, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string service_path(const paths::AppPaths& paths) {
  const fs::path base = grandparent(paths.config_file).value_or(".");
  return (base / "systemd" / "user" / "kestrune.service").string();
}

Result<std::string> quote_systemd_path(std::string_view path, std::string_view label, Word word) {
  const std::string name(label);
  if (!text::is_valid_utf8(path)) return fail(name + " is not valid UTF-8");
  if (has_control_character(path))
    return fail(name + " contains a control character unsupported by systemd units");
  if (path.empty()) return fail(name + " path is empty");
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        // For an argument, "/tmp/$x/c" becomes "\"/tmp/$$x/c\"", so systemd does not expand $x.
        out += word == Word::Argument ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> generate(std::string_view exe, std::string_view config) {
  const std::string quoted_exe =
      TRY(quote_systemd_path(exe, "Kestrune executable", Word::Executable));
  // systemd refuses these in an executable path however they are quoted.
  if (exe.find_first_of("\"\\'") != std::string_view::npos)
    return fail("Kestrune executable contains a character unsupported by systemd units");
  const std::string quoted_config = TRY(quote_systemd_path(config, "Kestrune configuration"));
  // %t in Environment= is the systemd specifier for the user's runtime directory.
  return "[Unit]\n"
         "Description=Kestrune local text-to-speech daemon\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target pipewire.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         quoted_exe + " --config " + quoted_config +
         " daemon\n"
         "Restart=on-failure\n"
         "RestartSec=1\n"
         "Environment=XDG_RUNTIME_DIR=%t\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

Result<void> write_atomic(const std::string& target, std::string_view text) {
  TRY(create_parent_directories(target));
  fs::path temp(target);
  // For "/x/kestrune.service" the temporary file is "/x/kestrune.tmp", in the same directory as
  // the target it is renamed over.
  temp.replace_extension("tmp");
  Result<void> written = replace_file_via(target, temp.string(), text);
  if (!written) return fail(name_replacement_failure(std::move(written).error(), target, temp));
  return {};
}

Result<void> systemctl(const std::vector<std::string>& args, Group group) {
  const process::ExitStatus status = TRY(run(args, false, group), "run systemctl --user");
  if (!status.success()) return fail("systemctl --user command failed");
  return {};
}

std::string absolute_config_path(const std::string& path) {
  // Empty and absolute paths are returned unchanged; if fs::absolute fails, the input is returned
  // too.
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

Result<std::string> install(const paths::AppPaths& paths, const std::string& config_path,
                            bool start, InstallSteps* steps) {
  using install_guard::check_interrupted;
  InstallSteps ignored;
  InstallSteps& done = steps != nullptr ? *steps : ignored;
  const std::string unit_path = service_path(paths);
  const std::string exe = TRY(canonical_self());
  const std::string text = TRY(generate(exe, absolute_config_path(config_path)));
  struct stat st;
  // lstat counts a symlinked unit, even a dangling one, as existing; otherwise active_before stays
  // false.
  if (start && ::lstat(unit_path.c_str(), &st) == 0) {
    TRY(check_interrupted());
    done.active_before = is_active();
  }
  TRY(check_interrupted());
  TRY(write_atomic(unit_path, text));
  // Set only after the rename succeeded, since the write itself is not a systemctl step.
  done.unit_written = true;
  TRY(check_interrupted());
  TRY(systemctl({"daemon-reload"}));
  TRY(check_interrupted());
  // Set before enable runs, so that a rollback also undoes an enable that was cut off midway.
  done.enabled = true;
  TRY(systemctl({"enable", unit(unit_name)}));
  if (!start) return unit_path;
  TRY(check_interrupted());
  done.started = true;
  TRY(systemctl({"restart", unit(unit_name)}));
  TRY(check_interrupted());
  // The restart can report success and the service still exit at once, so activity is checked
  // afterwards.
  if (!is_active()) return fail(std::string(not_active_after_restart));
  return unit_path;
}

Result<bool> restart(Group group) {
  TRY(systemctl({"restart", unit(unit_name)}, group));
  if (!is_active(group)) return fail(std::string(not_active_after_restart));
  return true;
}

Result<bool> reload_if_was_active(bool was_active, Group group) {
  if (!was_active) return false;
  // try-restart acts only on a running unit, and the check below then requires that it is still
  // running.
  TRY(systemctl({"try-restart", unit(unit_name)}, group));
  if (!is_active(group)) return fail("kestrune.service stopped while applying setup changes");
  return true;
}

bool is_active(Group group) {
  // A failure to spawn counts as inactive; `quiet` keeps is-active silent.
  auto status = run({"is-active", "--quiet", unit(unit_name)}, true, group);
  return status && status->success();
}

Result<void> status(const paths::AppPaths& paths) {
  const std::string unit_path = service_path(paths);
  // The unit path is printed even when the unit is missing.
  TRY(write_all(STDOUT_FILENO, "unit: " + unit_path + "\n"));
  struct stat st;
  if (::stat(unit_path.c_str(), &st) != 0)
    return fail("kestrune systemd user service is not installed");
  const process::ExitStatus exit =
      TRY(run({"status", unit(unit_name), "--no-pager"}, false), "run systemctl --user status");
  if (!exit.success()) return fail("kestrune.service is not running");
  return {};
}

Result<void> uninstall(const paths::AppPaths& paths) {
  (void)run({"disable", "--now", unit(unit_name)}, false);
  const std::string unit_path = service_path(paths);
  struct stat st;
  // lstat and unlink remove a symlink itself, not its target; an absent file is skipped, and
  // daemon-reload runs in every case.
  if (::lstat(unit_path.c_str(), &st) == 0 && ::unlink(unit_path.c_str()) != 0)
    return fail_os("remove " + text::lossy_utf8(unit_path));
  return systemctl({"daemon-reload"});
}

bool unit_uses_config(const std::string& unit_path, const std::string& config_path) {
  // The user may have linked it from elsewhere; whatever else stands there simply is not our
  // unit.
  const Result<std::string> contents = read_regular(unit_path, FileRules::user(kUnitFileLimit));
  // Any read failure, such as a missing, oversized or non-regular file, gives false.
  return contents && unit_text_uses_config(*contents, config_path);
}

bool unit_text_uses_config(std::string_view unit, const std::string& config_path) {
  // For config "/c/k.toml" the text sought is ` --config "/c/k.toml" daemon`, as generate writes
  // it.
  auto quoted = quote_systemd_path(absolute_config_path(config_path), "Kestrune configuration");
  if (!quoted) return false;
  const std::string sought = " --config " + *quoted + " daemon";
  size_t start = 0;
  // Using `<=` checks a last line without a newline; after the last line, start becomes size + 1
  // and the loop ends. A trailing CR is stripped, so CRLF files match too.
  while (start <= unit.size()) {
    size_t end = unit.find('\n', start);
    if (end == std::string_view::npos) end = unit.size();
    std::string_view line = unit.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("ExecStart=") && line.find(sought) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kestrune::setup::systemd
