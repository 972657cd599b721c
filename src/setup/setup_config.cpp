/*
 * Loads the user configuration for the setup and falls back to the defaults instead of failing
 * when the file is missing or does not parse. It also has two small helpers: one shows a list of
 * paths and one looks a command up on PATH. read_setup_config does the one read and sorts the
 * outcome into four cases: missing, unreadable, not UTF-8, or unparsable. setup_config,
 * load_config and config_recovery each return part of that result. ensure_config also saves the
 * defaults when the file was missing.
 */
#include "setup/setup_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "config/config_file.hpp"

namespace kestrune::setup {

namespace {

// The configuration as the setup reads it, and whether the file was missing.
struct SetupRead {
  config::Config config;
  // Set only when the file was read but did not parse; the text names the path and the parse
  // error.
  std::optional<std::string> note;
  // True only when the read failed with ENOENT; ensure_config writes the defaults on this flag
  // alone.
  bool missing = false;
};

Result<SetupRead> read_setup_config(const std::string& path) {
  const std::string shown = text::lossy_utf8(path);
  const std::string context = "read config " + shown;
  Result<std::string> read = config::read_config_file(path);
  if (!read) {
    // Only a missing file counts as missing; any other read error (permissions, a directory) fails
    // with the "read config" context.
    if (read.error().os_error() == ENOENT) return SetupRead{config::Config::defaults(), {}, true};
    return fail(std::move(read).error().context(context));
  }
  std::string contents = std::move(*read);
  // Bytes that are not UTF-8 fail outright rather than falling back to the defaults with a note.
  if (!text::is_valid_utf8(contents))
    return fail(Error("stream did not contain valid UTF-8").context(context));
  auto parsed = config::Config::from_toml(contents);
  if (!parsed) {
    // A parse failure keeps `missing` false, so ensure_config leaves the broken file as it is and
    // the caller gets the note.
    return SetupRead{config::Config::defaults(),
                     "parse config " + shown + ": " + parsed.error().render(), false};
  }
  return SetupRead{std::move(*parsed), std::nullopt, false};
}

}  // namespace

Result<std::pair<config::Config, std::optional<std::string>>> setup_config(
    const std::string& path) {
  SetupRead read = TRY(read_setup_config(path));
  return std::pair{std::move(read.config), std::move(read.note)};
}

Result<config::Config> load_config(const std::string& path) {
  auto loaded = TRY(setup_config(path));
  return std::move(loaded.first);
}

// Each call reads the file again; a caller using both load_config and config_recovery reads it
// twice.
Result<std::optional<std::string>> config_recovery(const std::string& path) {
  auto loaded = TRY(setup_config(path));
  return std::move(loaded.second);
}

Result<config::Config> ensure_config(const std::string& path, bool* saved) {
  SetupRead read = TRY(read_setup_config(path));
  if (read.missing) {
    TRY(read.config.save(path));
    // `saved` is only ever set to true, never cleared, so the caller must start it at false; a
    // failed save returns before it is touched.
    if (saved != nullptr) *saved = true;
  }
  return std::move(read.config);
}

std::string display_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    // For {"/a", "/b"} this gives "/a:/b".
    if (i != 0) out += ':';
    out += text::lossy_utf8(paths[i]);
  }
  return out;
}

bool command_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string_view list(path);
  size_t start = 0;
  while (true) {
    const size_t end = list.find(':', start);
    const std::string_view dir =
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty element checks `name` relative to the current directory; PATH "/bin::/usr/bin"
    // tries "/bin/x", "x", then "/usr/bin/x".
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st;
    // stat follows links, so a symlink to a regular file counts as found.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    // The last element has been checked, so the search ends here.
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace kestrune::setup
