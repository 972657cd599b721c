/*
 * Builds, installs, reports on and removes a desktop entry that runs this executable with "setup"
 * in a terminal. launcher_path puts the entry in the applications directory next to the data
 * directory. entry_text checks the executable path and escapes it for the Exec line. install
 * resolves the running executable, builds the text and writes it through the systemd module's
 * atomic writer. status and uninstall only look at whether the path exists.
 */
#include "setup/system/launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.hpp"
#include "base/self_exe.hpp"
#include "base/text.hpp"
#include "setup/system/systemd.hpp"

namespace kestrune::setup::menu {

namespace fs = std::filesystem;

std::string launcher_path(const paths::AppPaths& paths) {
  // With data_dir "/home/u/.local/share/kestrune" the result is
  // "/home/u/.local/share/applications/kestrune-settings.desktop"; a bare "data" has no parent and
  // gives "./applications/…".
  const fs::path data(paths.data_dir);
  // "/" is no parent of itself.
  const bool has_parent = data.has_parent_path() && data.parent_path() != data;
  const fs::path base = has_parent ? data.parent_path() : fs::path(".");
  return (base / "applications" / "kestrune-settings.desktop").string();
}

Result<std::string> entry_text(std::string_view exe) {
  // The UTF-8 check comes first because has_control_character expects valid UTF-8.
  if (!text::is_valid_utf8(exe)) return fail("Kestrune executable path is not valid UTF-8");
  if (exe.empty()) return fail("Kestrune executable path is empty");
  if (exe.find('=') != std::string_view::npos)
    return fail("Kestrune executable path contains '=' which desktop Exec entries prohibit");
  if (systemd::has_control_character(exe))
    return fail("Kestrune executable path contains a control character");
  // Quoting of an argument in double quotes, then the escaping of a string value on top, and
  // "%" doubled so that it is no field code.
  std::string escaped;
  for (char c : exe) {
    switch (c) {
      case '"':
      case '$':
      case '`':
        // The two written backslashes collapse to one when the string value is unescaped, leaving
        // `\"` for the Exec quoting; the path `/a"b` is written as `/a\\"b`.
        escaped += "\\\\";
        escaped += c;
        break;
      case '\\':
        // One backslash becomes four, so it survives both rounds of unescaping as a single
        // backslash.
        escaped += "\\\\\\\\";
        break;
      case '%':
        escaped += "%%";
        break;
      default:
        escaped += c;
    }
  }
  // The quoted path is followed by the "setup" argument, and Terminal=true makes the menu open a
  // terminal for it.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrune Setup\n"
         "Comment=Configure Kestrune runtimes, models, and voices\n"
         "Exec=\"" +
         escaped +
         "\" setup\n"
         "Terminal=true\n"
         "Categories=Settings;\n"
         "Keywords=voice;speech;tts;\n";
}

Result<std::string> install(const paths::AppPaths& paths) {
  const std::string exe = TRY(self_exe_path());
  std::error_code ec;
  // The entry names the resolved file, not a symlink through which the program was started.
  const fs::path canonical = fs::canonical(exe, ec);
  if (ec) return fail(Error::os(ec.value()));
  const std::string text = TRY(entry_text(canonical.string()));
  const std::string path = launcher_path(paths);
  // write_atomic also creates the applications directory when it is absent.
  TRY(systemd::write_atomic(path, text));
  return path;
}

Result<void> status(const paths::AppPaths& paths) {
  const std::string path = launcher_path(paths);
  struct stat st;
  // Any stat failure is reported as not installed, whatever the errno.
  if (::stat(path.c_str(), &st) != 0) return fail("Kestrune setup launcher is not installed");
  return write_all(STDOUT_FILENO, "installed: " + path + "\n");
}

Result<void> uninstall(const paths::AppPaths& paths) {
  const std::string path = launcher_path(paths);
  struct stat st;
  // An absent entry counts as success, so uninstalling twice does not fail.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace kestrune::setup::menu
