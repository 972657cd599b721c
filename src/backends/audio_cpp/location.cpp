/*
 * Turns configured provider settings into canonical filesystem paths for the audio.cpp provider
 * and the directories its dependencies are searched in. Relative settings are joined to the
 * configuration file's directory, canonicalized so links are resolved, and then compared component
 * by component against the canonical base so none lands outside it. discover_provider_library
 * returns the configured backend.library when set and otherwise searches the discovery report's
 * directories, and resolve_provider_library turns an empty result into an error.
 * resolve_library_dirs builds the deduplicated list handed to the child, ending with the
 * provider's own directory.
 */
#include "backends/audio_cpp/location.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/text.hpp"

namespace kestrune::audio_cpp {

namespace {

namespace fs = std::filesystem;

// Used only to build message text; its result is never compared or returned as a path.
std::string shown(const fs::path& p) { return text::lossy_utf8(p.string()); }

// fs::canonical requires the path to exist and resolves every symbolic link and `.`/`..`
// component; its error code becomes an OS error so callers can add their own context through TRY.
Result<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(Error::os(ec.value()));
  return c;
}

// Whether `path` begins with `base`, component by component.
bool beneath(const fs::path& path, const fs::path& base) {
  // `p` advances in step with `b`, so each base component is compared with the path component at
  // the same depth. Example: /opt/k/lib beneath /opt/k is true, /opt/kx beneath /opt/k is false
  // because `kx` differs from `k`, and /opt beneath /opt/k is false because the path runs out.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  // Every base component matched, so a path equal to its base also counts as beneath it.
  return true;
}

bool contains_path(const std::vector<std::string>& list, const std::string& p) {
  for (const auto& entry : list)
    if (text::same_path(entry, p)) return true;
  return false;
}

}  // namespace

// Examples: "conf/app.toml" gives "conf", "/etc/app.toml" gives "/etc", and "app.toml" has an
// empty parent and gives ".".
std::string config_directory(const std::string& config_file) {
  fs::path file(config_file);
  // An empty name or a bare root such as "/" names no file, so "." is returned rather than any
  // parent.
  if (file.empty() || file == file.root_path()) return ".";
  fs::path parent = file.parent_path();
  return parent.empty() ? "." : parent.string();
}

Result<std::string> resolve_file_beneath(const std::string& value, const std::string& base,
                                         std::string_view label) {
  const fs::path v(value);
  const bool relative = !v.is_absolute();
  // Absolute values are used as given and, unlike relative ones, are not held beneath `base`.
  const fs::path candidate = relative ? fs::path(base) / v : v;
  // Canonicalization comes first, so a missing file fails here and links are followed before the
  // type and containment checks.
  fs::path resolved =
      TRY(canonical_path(candidate), fmt::format("resolve {} {}", label, shown(candidate)));
  std::error_code ec;
  // With an error code, is_regular_file reports false instead of throwing, so a target whose
  // status cannot be read is refused as not a regular file.
  if (!fs::is_regular_file(resolved, ec))
    return fail(fmt::format("{} is not a regular file: {}", label, shown(resolved)));
  // The base is canonicalized only for relative values, after the file itself resolved. Example:
  // "../x.so" with base /etc/k resolves to /etc/x.so, which is not beneath /etc/k and is refused;
  // a link under /etc/k pointing elsewhere is refused the same way.
  if (relative) {
    fs::path canonical_base =
        TRY(canonical_path(base), fmt::format("resolve {} base directory {}", label, shown(base)));
    if (!beneath(resolved, canonical_base))
      return fail(fmt::format("{} escapes its base directory {}", label, shown(canonical_base)));
  }
  return resolved.string();
}

Result<std::optional<std::string>> discover_provider_library(const config::Config& config,
                                                             const std::string& config_file,
                                                             const runtime::ProcessInputs& inputs) {
  const auto& b = config.backend;
  // An explicit backend.library wins outright: it is resolved against the configuration file's
  // directory and the search below never runs.
  if (b.library)
    return std::optional<std::string>(
        TRY(resolve_file_beneath(*b.library, config_directory(config_file), "backend.library")));
  const auto report = runtime::discover(runtime::LibrarySettings::from(b), config_file, inputs);
  std::vector<fs::path> dirs;
  // Configured, environment and package directories are merged in that order, keeping the first
  // occurrence of each, so earlier groups come first in the list handed to the search.
  for (const auto* list : {&report.configured_library_dirs, &report.environment_library_dirs,
                           &report.package_library_dirs}) {
    for (const auto& d : *list) {
      bool seen = false;
      for (const auto& e : dirs) seen = seen || text::same_path(e.string(), d.string());
      if (!seen) dirs.push_back(d);
    }
  }
  auto found = runtime::find_versioned_library(dirs, provider_library_name);
  // Not finding the library is not an error here; the empty optional leaves that decision to the
  // caller.
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(found->string());
}

Result<std::string> resolve_provider_library(const config::Config& config,
                                             const std::string& config_file,
                                             const runtime::ProcessInputs& inputs) {
  auto found = TRY(discover_provider_library(config, config_file, inputs));
  if (!found)
    return fail(
        "audio.cpp provider was not found; install the packaged default or set backend.library");
  return *found;
}

Result<std::vector<std::string>> resolve_library_dirs(const config::Config& config,
                                                      const std::string& config_file,
                                                      const std::string& library,
                                                      const runtime::ProcessInputs& inputs) {
  // Only the report's environment directories are used; configured directories come from
  // config.backend directly and package directories are not added.
  const auto report =
      runtime::discover(runtime::LibrarySettings::from(config.backend), config_file, inputs);
  std::vector<fs::path> entries;
  for (const auto& d : config.backend.library_dirs) entries.emplace_back(d);
  for (const auto& d : report.environment_library_dirs) entries.push_back(d);

  const std::string config_dir = config_directory(config_file);
  std::optional<fs::path> canonical_config_dir;
  std::vector<std::string> out;
  for (const fs::path& entry : entries) {
    const bool relative = !entry.is_absolute();
    // Relative entries, environment ones included, are taken against the configuration file's
    // directory.
    const fs::path candidate = relative ? fs::path(config_dir) / entry : entry;
    fs::path resolved = TRY(canonical_path(candidate),
                            fmt::format("resolve backend.library_dirs entry {}", shown(candidate)));
    std::error_code ec;
    if (!fs::is_directory(resolved, ec))
      return fail(
          fmt::format("backend.library_dirs entry is not a directory: {}", shown(resolved)));
    if (relative) {
      // The canonical configuration directory is computed once, on the first relative entry, and
      // reused for later ones.
      if (!canonical_config_dir)
        canonical_config_dir = TRY(canonical_path(config_dir),
                                   fmt::format("resolve backend.library_dirs base {}", config_dir));
      if (!beneath(resolved, *canonical_config_dir))
        return fail(fmt::format("backend.library_dirs entry escapes the config directory {}",
                                shown(*canonical_config_dir)));
    }
    // Duplicates after canonicalization are dropped, so two spellings of one directory appear
    // once, at the earlier position.
    if (!contains_path(out, resolved.string())) out.push_back(resolved.string());
  }
  // The provider's own directory goes last and is not canonicalized here; a bare file name such as
  // "libaudiocpp.so" has an empty parent and fails.
  const fs::path parent = fs::path(library).parent_path();
  if (parent.empty()) return fail("backend.library has no parent directory");
  if (!contains_path(out, parent.string())) out.push_back(parent.string());
  return out;
}

}  // namespace kestrune::audio_cpp
