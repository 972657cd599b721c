/*
 * Locates the native audio.cpp provider, the OpenVINO C library and its plugins.xml, and builds a
 * LibraryPathReport from them. discover gathers the configured, environment and package
 * directories and derives the effective list. It extends that list with LD_LIBRARY_PATH and the
 * system directories into a search list, then makes one search pass for the libraries that were
 * not given explicitly. search_dirs and search_dir do the lookup, preferring exact names over
 * versioned ones and skipping a directory already met by device and inode.
 * resolve_openvino_runtime and augmented_loader_path_with take a finished report, and both fail
 * while it lists missing directories.
 */
#include "runtime/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>

#include "base/self_exe.hpp"
#include "base/text.hpp"

// Declared here so that from_process can walk every environment entry, not just known names.
extern char** environ;

namespace kestrune::runtime {
namespace {

#if defined(__x86_64__)
// Picks the multiarch subdirectories appended to the default system library directories; a
// processor not listed stops the build.
constexpr std::string_view kMultiarchTriple = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr std::string_view kMultiarchTriple = "aarch64-linux-gnu";
#elif defined(__i386__)
constexpr std::string_view kMultiarchTriple = "i386-linux-gnu";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kMultiarchTriple = "riscv64-linux-gnu";
#else
#error "unknown multiarch triple for this processor"
#endif

// Searched both under the exact name and as versioned names such as libaudiocpp.so.1.2.
constexpr std::string_view kAudiocppLibrary = "libaudiocpp.so";
constexpr std::string_view kOpenvinoLibrary = "libopenvino_c.so";

// stat follows symbolic links, so a link to a regular file counts as a file and a dangling link
// does not; the empty path is rejected before any system call.
bool is_file(const fs::path& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every duplicate check in this file goes through this comparison of the native strings.
bool same(const fs::path& a, const fs::path& b) { return text::same_path(a.native(), b.native()); }

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return same(p, q); });
}

// Keeps first-seen order: a later duplicate is dropped, so earlier sources keep their priority.
void add_unique(std::vector<fs::path>& list, const fs::path& p) {
  if (!contains(list, p)) list.push_back(p);
}

// The path without its last component; nothing for the empty path and the root. A bare file
// name has the empty path as its parent.
std::optional<fs::path> parent_of(const fs::path& p) {
  // Trailing slashes are stripped first so that "/opt/k/bin/" yields "/opt/k" rather than
  // "/opt/k/bin"; "///" shrinks to "/" and gives nothing.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path();
}

// Empty pieces are kept: "a::b" gives "a", "", "b", an empty value gives one empty piece, and a
// trailing separator gives a trailing empty piece.
std::vector<std::string> split(std::string_view value, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = value.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, at - start));
    start = at + 1;
  }
}

// A configured path: relative ones count from the configuration file's directory.
fs::path resolve_configured(const fs::path& configured, const fs::path& config_file) {
  // An empty configured path stays empty without canonicalisation, so discover later counts it as
  // a missing directory.
  if (configured.empty()) return {};
  if (configured.is_absolute()) return canonical_or(configured);
  std::optional<fs::path> parent = parent_of(config_file);
  // The "." base applies only when the configuration path is empty or the root; a bare file name
  // yields an empty parent, so the configured path stays relative and canonical_or resolves it
  // against the working directory.
  fs::path base = parent ? *parent : fs::path(".");
  return canonical_or(base / configured);
}

std::optional<fs::path> resolve_optional(const std::optional<fs::path>& configured,
                                         const fs::path& config_file) {
  if (!configured) return std::nullopt;
  return resolve_configured(*configured, config_file);
}

// The version of "<name>.<n>[.<n>...]" when every piece is an unsigned 64-bit number.
std::optional<std::vector<std::uint64_t>> version_of(std::string_view file_name,
                                                     std::string_view name) {
  // Example: "libaudiocpp.so.1.10.2" gives {1, 10, 2}, and vectors compare piece by piece, so {1,
  // 10} ranks above {1, 9}, which ranks above {1}. A piece that text::parse_u64 rejects drops the
  // whole name.
  if (!text::is_valid_utf8(file_name)) return std::nullopt;
  // The dot must follow the name directly, so neither "libaudiocpp.so1" nor the bare name itself
  // counts as a versioned file.
  if (file_name.size() <= name.size() || file_name.substr(0, name.size()) != name ||
      file_name[name.size()] != '.') {
    return std::nullopt;
  }
  std::vector<std::uint64_t> version;
  for (const std::string& piece : split(file_name.substr(name.size() + 1), '.')) {
    auto n = text::parse_u64(piece);
    if (!n) return std::nullopt;
    version.push_back(*n);
  }
  return version;
}

// The libraries one search looks for, each with what it found so far.
struct Wanted {
  // A view: the text it points at must outlive the search, which holds for the file's constants
  // and for the name passed to find_versioned_library.
  std::string_view name;
  std::optional<fs::path> found = {};
};

// Looks for every library of `wanted` not found yet in `dir`: the exact name wins, else the
// highest version among name.<n>[.<n>...]. The directory is listed at most once, for all of them.
void search_dir(const fs::path& dir, std::span<Wanted> wanted) {
  struct Candidate {
    std::vector<std::uint64_t> version;
    fs::path path;
  };
  // One candidate list per wanted entry, matched by index.
  std::vector<std::vector<Candidate>> candidates(wanted.size());
  // Set only when some library still unfound lacks an exact file here; when every one is found by
  // exact name, the directory is never listed.
  bool list = false;
  for (Wanted& w : wanted) {
    if (w.found) continue;
    fs::path exact = dir / w.name;
    // An exact name that is a link to a versioned file is stored as the link's canonical target.
    if (is_file(exact))
      w.found = canonical_or(exact);
    else
      list = true;
  }
  if (!list) return;
  // Plain readdir: a system library directory holds thousands of entries, and only the few whose
  // names start with a wanted library's name are worth a path of their own.
  DIR* listing = ::opendir(dir.c_str());
  // An unreadable directory is skipped silently, leaving the libraries for later directories.
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view file_name(entry->d_name);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // The prefix test is a cheap filter so that version_of runs only on likely names.
      if (wanted[i].found || !file_name.starts_with(wanted[i].name)) continue;
      std::optional<std::vector<std::uint64_t>> version = version_of(file_name, wanted[i].name);
      if (!version) continue;
      fs::path path = dir / file_name;
      // Directories and dangling links that happen to carry a versioned name are left out.
      if (is_file(path)) candidates[i].push_back({std::move(*version), std::move(path)});
    }
  }
  ::closedir(listing);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Entries found here were exact hits earlier in this same call and keep that result.
    if (wanted[i].found || candidates[i].empty()) continue;
    // Stable, so that among equal versions the one listed last wins.
    std::stable_sort(candidates[i].begin(), candidates[i].end(),
                     [](const Candidate& a, const Candidate& b) { return a.version < b.version; });
    // After the ascending sort, the last candidate has the highest version.
    wanted[i].found = canonical_or(candidates[i].back().path);
  }
}

// Searches `dirs` in order until every library of `wanted` is found. A directory met again
// (the same device and inode, as through a link such as /lib -> usr/lib) is not searched again:
// it cannot hold what it did not hold the first time.
void search_dirs(const std::vector<fs::path>& dirs, std::span<Wanted> wanted) {
  // Identities of directories already searched in this call.
  std::vector<std::pair<dev_t, ino_t>> searched;
  for (const fs::path& dir : dirs) {
    // Also returns at once for an empty wanted list, since all_of holds on nothing.
    if (std::all_of(wanted.begin(), wanted.end(), [](const Wanted& w) { return w.found; })) return;
    struct stat st;
    // A directory that fails stat is not recorded but still goes to search_dir, where its file
    // checks and listing fail and nothing is found.
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0) {
      const std::pair id{st.st_dev, st.st_ino};
      if (std::find(searched.begin(), searched.end(), id) != searched.end()) continue;
      searched.push_back(id);
    }
    // search_dir leaves found entries alone, so the first directory holding a library wins and
    // later directories cannot override it.
    search_dir(dir, wanted);
  }
}

// The OpenVINO library or plugins file: an explicit candidate decides alone (and must be an
// absolute file); without one the search list is searched.
template <typename Search>
std::optional<fs::path> locate(const std::optional<fs::path>& candidate, Search search) {
  // A candidate that is relative or not an existing file gives nothing, with no fallback to the
  // search. For example, KESTRUNE_OPENVINO_LIBRARY=libopenvino_c.so leaves the library absent even
  // when a system directory holds it.
  if (!candidate) return search();
  if (candidate->is_absolute() && is_file(*candidate)) return canonical_or(*candidate);
  return std::nullopt;
}

// Every runtime named here gets an entry in runtime_loadable; only Openvino depends on the
// OpenVINO files, and the rest depend on the audio.cpp provider.
constexpr backend::Runtime kRuntimes[] = {backend::Runtime::Default, backend::Runtime::Openvino,
                                          backend::Runtime::Cuda, backend::Runtime::Vulkan,
                                          backend::Runtime::Hip};

// Whether a directory may go into a loader path: relative and empty ones would make the loader
// search whatever the working directory happens to be.
bool loader_safe(const fs::path& dir) { return !dir.empty() && dir.is_absolute(); }

}  // namespace

// A variable set to an empty value comes back as an empty string, not as nothing.
std::optional<std::string> ProcessInputs::var(std::string_view name) const {
  auto it = environment.find(std::string(name));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

// Searched in this order after every other directory, each only when it exists.
std::vector<fs::path> ProcessInputs::default_system_library_dirs() {
  return {"/lib",
          "/usr/lib",
          "/lib64",
          "/usr/lib64",
          "/usr/local/lib",
          fs::path("/lib") / kMultiarchTriple,
          fs::path("/usr/lib") / kMultiarchTriple};
}

// Reads the real environment, the executable path and the default system directories in one place.
ProcessInputs ProcessInputs::from_process() {
  ProcessInputs in;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    // Entries without '=' are ignored, and emplace keeps the first of two entries with the same
    // name.
    if (eq == std::string_view::npos) continue;
    in.environment.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // When the path is unknown or empty, executable stays absent, and discover then finds no package
  // directories.
  if (Result<std::string> exe = self_exe_path(); exe && !exe->empty()) {
    in.executable = std::move(*exe);
  }
  in.system_library_dirs = default_system_library_dirs();
  return in;
}

LibrarySettings LibrarySettings::from(const backend::BackendConfig& backend) {
  LibrarySettings s;
  // The strings are taken as written; resolution against the configuration file happens in
  // discover.
  for (const std::string& dir : backend.library_dirs) s.library_dirs.emplace_back(dir);
  if (backend.library) s.library = fs::path(*backend.library);
  if (backend.openvino_library) s.openvino_library = fs::path(*backend.openvino_library);
  if (backend.openvino_plugins) s.openvino_plugins = fs::path(*backend.openvino_plugins);
  return s;
}

// fs::canonical needs the path to exist, so a nonexistent path comes back as given, and a relative
// one stays relative.
fs::path canonical_or(fs::path path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return path;
  return resolved;
}

std::optional<fs::path> find_versioned_library(const std::vector<fs::path>& dirs,
                                               std::string_view name) {
  // A one-entry search over the same directory walk that discover uses.
  Wanted wanted[] = {{name}};
  search_dirs(dirs, wanted);
  return std::move(wanted[0].found);
}

// Within each directory, plugins.xml directly inside is tried before openvino/plugins.xml;
// directory order decides between directories.
std::optional<fs::path> find_openvino_plugins(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    for (const fs::path& candidate : {dir / "plugins.xml", dir / "openvino" / "plugins.xml"}) {
      if (is_file(candidate)) return canonical_or(candidate);
    }
  }
  return std::nullopt;
}

std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

std::string display_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // By position, not by what was written so far: an empty path still gets its separator.
    if (i != 0) out += ", ";
    out += display_path(paths[i]);
  }
  return out;
}

LibraryPathReport discover(const LibrarySettings& settings, const fs::path& config_file,
                           const ProcessInputs& inputs, LibraryNeeds needs) {
  LibraryPathReport r;
  // The four variables are read once, so every step below sees the same values.
  const std::optional<std::string> library_path = inputs.var(kLibraryPathVar);
  const std::optional<std::string> loader_path = inputs.var(kLoaderPathVar);
  const std::optional<std::string> env_openvino_library = inputs.var(kOpenvinoLibraryVar);
  const std::optional<std::string> env_openvino_plugins = inputs.var(kOpenvinoPluginsVar);

  for (const fs::path& dir : settings.library_dirs) {
    // Order is kept, and empty or nonexistent entries are kept too, so they can be reported as
    // missing.
    r.configured_library_dirs.push_back(resolve_configured(dir, config_file));
  }
  // An empty variable adds nothing, but "a::b" adds an empty piece, which stays empty and is
  // reported missing.
  if (library_path && !library_path->empty()) {
    for (const std::string& piece : split(*library_path, ':')) {
      // An existing relative piece becomes absolute; a nonexistent one stays relative and lands in
      // missing_library_dirs.
      r.environment_library_dirs.push_back(canonical_or(piece));
    }
  }

  // Package candidates are <exe dir>/lib and <prefix>/lib/kestrune. For /opt/k/bin/kestrune these
  // are /opt/k/bin/lib and /opt/k/lib/kestrune.
  if (inputs.executable) {
    if (std::optional<fs::path> exe_dir = parent_of(*inputs.executable)) {
      std::vector<fs::path> candidates{*exe_dir / "lib"};
      if (std::optional<fs::path> prefix = parent_of(*exe_dir)) {
        candidates.push_back(*prefix / "lib" / "kestrune");
      }
      for (const fs::path& candidate : candidates) {
        if (!is_dir(candidate)) continue;
        // A fresh pair for each candidate, so a find in the first directory does not stop the
        // check of the second.
        Wanted either[] = {{kAudiocppLibrary}, {kOpenvinoLibrary}};
        search_dir(candidate, either);
        // A candidate counts as a package directory only when it holds at least one of the two
        // libraries, by exact or versioned name.
        if (either[0].found || either[1].found) {
          add_unique(r.package_library_dirs, canonical_or(candidate));
        }
      }
    }
  }

  // Configured files are resolved against the configuration file, while the environment file paths
  // below are used exactly as given.
  const std::optional<fs::path> library = resolve_optional(settings.library, config_file);
  const std::optional<fs::path> openvino_library =
      resolve_optional(settings.openvino_library, config_file);
  const std::optional<fs::path> openvino_plugins =
      resolve_optional(settings.openvino_plugins, config_file);
  std::optional<fs::path> env_library_file;
  if (env_openvino_library) env_library_file = fs::path(*env_openvino_library);
  std::optional<fs::path> env_plugins_file;
  if (env_openvino_plugins) env_plugins_file = fs::path(*env_openvino_plugins);
  // The parents of all five given files join the effective directories whether or not the files
  // exist; a relative environment path adds a relative parent, which loader_safe later keeps out
  // of the loader path.
  const std::optional<fs::path> given_files[] = {library, openvino_library, openvino_plugins,
                                                 env_library_file, env_plugins_file};

  // Configured directories come before environment ones, both in the missing list and in the
  // effective list.
  std::vector<fs::path> listed_dirs = r.configured_library_dirs;
  listed_dirs.insert(listed_dirs.end(), r.environment_library_dirs.begin(),
                     r.environment_library_dirs.end());
  for (const fs::path& dir : listed_dirs) {
    // A relative or nonexistent directory is missing; the next loop keeps exactly the others.
    if (!dir.is_absolute() || !is_dir(dir)) add_unique(r.missing_library_dirs, dir);
  }

  for (const fs::path& dir : listed_dirs) {
    if (dir.is_absolute() && is_dir(dir)) add_unique(r.effective_library_dirs, dir);
  }
  for (const std::optional<fs::path>& file : given_files) {
    if (!file) continue;
    if (std::optional<fs::path> parent = parent_of(*file)) {
      add_unique(r.effective_library_dirs, *parent);
    }
  }
  // Package directories come last in the effective list, after the parents of given files.
  for (const fs::path& dir : r.package_library_dirs) add_unique(r.effective_library_dirs, dir);

  // LD_LIBRARY_PATH entries and system directories widen only the search, never the effective
  // list, so they are never put back into a loader path.
  std::vector<fs::path> search = r.effective_library_dirs;
  if (loader_path) {
    for (const std::string& piece : split(*loader_path, ':')) {
      // An empty piece fails is_dir and is skipped.
      if (is_dir(piece)) add_unique(search, canonical_or(piece));
    }
  }
  for (const fs::path& dir : inputs.system_library_dirs) {
    if (is_dir(dir)) add_unique(search, dir);
  }

  // One pass over the search directories for the libraries that are needed and not given.
  const bool audiocpp_given = library && is_file(*library);
  // The configured OpenVINO library overrides the environment variable.
  const std::optional<fs::path>& openvino_candidate =
      openvino_library ? openvino_library : env_library_file;
  std::vector<Wanted> wanted;
  if (needs.audiocpp && !audiocpp_given) wanted.push_back({kAudiocppLibrary});
  // Any candidate, even a bad one, skips the search; locate then accepts or rejects it alone.
  if (needs.openvino && !openvino_candidate) wanted.push_back({kOpenvinoLibrary});
  // One pass, so each directory is listed at most once for both libraries.
  search_dirs(search, wanted);
  // Moves the found path out, so each name is read at most once.
  auto searched = [&](std::string_view name) -> std::optional<fs::path> {
    for (Wanted& w : wanted)
      if (w.name == name) return std::move(w.found);
    return std::nullopt;
  };

  if (needs.audiocpp) {
    r.audiocpp_library = audiocpp_given ? canonical_or(*library) : searched(kAudiocppLibrary);
  }
  if (needs.openvino) {
    r.openvino_library = locate(openvino_candidate, [&] { return searched(kOpenvinoLibrary); });
    // The configured plugins file overrides the environment variable; without either, the whole
    // search list is scanned for plugins.xml.
    r.openvino_plugins = locate(openvino_plugins ? openvino_plugins : env_plugins_file,
                                [&] { return find_openvino_plugins(search); });
  }

  // Any missing directory makes every runtime read as not loadable, even when the libraries were
  // found.
  const bool complete = r.missing_library_dirs.empty();
  const bool audiocpp = complete && r.audiocpp_library.has_value();
  const bool openvino = complete && r.openvino_library && r.openvino_plugins;
  // cuda, vulkan, hip and default all take the audio.cpp result; nothing here checks what the
  // found provider supports.
  for (backend::Runtime runtime : kRuntimes) {
    r.runtime_loadable[std::string(backend::name(runtime))] =
        runtime == backend::Runtime::Openvino ? openvino : audiocpp;
  }

  // Remediation lines follow the flags, so a library not in needs also yields its line.
  if (!complete) {
    r.remediation.push_back("correct missing native-provider directories: " +
                            display_paths(r.missing_library_dirs));
  }
  if (!audiocpp) {
    r.remediation.push_back(
        "select a complete audio.cpp provider; Kestrune does not install optional vendor "
        "runtimes");
  }
  if (!openvino) {
    r.remediation.push_back(
        "select a complete OpenVINO installation; Kestrune does not install OpenVINO");
  }
  return r;
}

LibraryPathReport discover(const backend::BackendConfig& backend, const fs::path& config_file) {
  // Uses the default needs: both libraries are searched for.
  return discover(LibrarySettings::from(backend), config_file, ProcessInputs::from_process());
}

LibraryPathReport discover(const backend::BackendConfig& backend, const fs::path& config_file,
                           const ProcessInputs& inputs) {
  return discover(LibrarySettings::from(backend), config_file, inputs);
}

std::optional<std::string> LibraryPathReport::remediation_for(backend::Runtime runtime) const {
  return remediation_for(backend::name(runtime));
}

// A name absent from runtime_loadable counts as not loadable, and missing directories take
// precedence over every other advice.
std::optional<std::string> LibraryPathReport::remediation_for(std::string_view runtime) const {
  auto it = runtime_loadable.find(std::string(runtime));
  if (it != runtime_loadable.end() && it->second) return std::nullopt;
  if (!missing_library_dirs.empty()) {
    return "correct missing native-provider directories in backend.library_dirs or " +
           std::string(kLibraryPathVar) + ": " + display_paths(missing_library_dirs);
  }
  if (runtime == "cuda" || runtime == "vulkan" || runtime == "hip") {
    return "select a complete " + std::string(runtime) +
           "-enabled audio.cpp installation with backend.library or " +
           std::string(kLibraryPathVar);
  }
  if (runtime == "default") {
    return "install the packaged audio.cpp CPU provider or select a complete audio.cpp "
           "installation with backend.library or " +
           std::string(kLibraryPathVar);
  }
  // Any name other than the four audio.cpp runtimes, including unknown ones, gets the OpenVINO
  // advice.
  return "select a complete OpenVINO installation with backend.openvino_library and "
         "backend.openvino_plugins, or " +
         std::string(kOpenvinoLibraryVar) + " and " + std::string(kOpenvinoPluginsVar);
}

namespace {

Result<json::Value> path_value(const fs::path& p) {
  // Unlike display_path, invalid UTF-8 is an error here rather than a replacement character.
  if (!text::is_valid_utf8(p.native())) return fail("path contains invalid UTF-8 characters");
  return json::Value(p.native());
}

Result<json::Value> optional_path_value(const std::optional<fs::path>& p) {
  if (!p) return json::Value();
  return path_value(*p);
}

Result<json::Value> paths_value(const std::vector<fs::path>& paths) {
  json::Value list = json::Value::array();
  // The first invalid path fails the whole list.
  for (const fs::path& p : paths) list.push_back(TRY(path_value(p)));
  return list;
}

// Shared by resolve_openvino_runtime and augmented_loader_path_with, which both refuse to work
// with an incomplete report.
Error missing_dirs_error(const LibraryPathReport& report) {
  return Error("configured native library directories do not exist: " +
               display_paths(report.missing_library_dirs));
}

}  // namespace

Result<json::Value> LibraryPathReport::to_value() const {
  // Any invalid path in any field fails the whole value, and no partial object is returned.
  json::Value configured = TRY(paths_value(configured_library_dirs));
  json::Value environment = TRY(paths_value(environment_library_dirs));
  json::Value package = TRY(paths_value(package_library_dirs));
  json::Value effective = TRY(paths_value(effective_library_dirs));
  json::Value missing = TRY(paths_value(missing_library_dirs));
  json::Value audiocpp = TRY(optional_path_value(audiocpp_library));
  json::Value openvino = TRY(optional_path_value(openvino_library));
  json::Value plugins = TRY(optional_path_value(openvino_plugins));
  json::Value v = json::Value::object({
      {"configured_library_dirs", std::move(configured)},
      {"environment_library_dirs", std::move(environment)},
      {"package_library_dirs", std::move(package)},
      {"effective_library_dirs", std::move(effective)},
      {"missing_library_dirs", std::move(missing)},
      {"audiocpp_library", std::move(audiocpp)},
      {"openvino_library", std::move(openvino)},
      {"openvino_plugins", std::move(plugins)},
      {"runtime_loadable", json::Value::object_of(runtime_loadable)},
      {"remediation", json::Value::array_of(remediation)},
  });
  // Keys are sorted so the output order does not depend on the order of insertion above.
  v.sort_keys();
  return v;
}

Result<OpenvinoRuntimePaths> resolve_openvino_runtime(const backend::BackendConfig& backend,
                                                      const fs::path& config_file,
                                                      const LibraryPathReport& report) {
  return resolve_openvino_runtime(LibrarySettings::from(backend), config_file, report);
}

Result<OpenvinoRuntimePaths> resolve_openvino_runtime(const LibrarySettings& settings,
                                                      const fs::path& config_file,
                                                      const LibraryPathReport& report) {
  if (!report.missing_library_dirs.empty()) return fail(missing_dirs_error(report));

  // The configured setting is resolved again and takes precedence; the environment variable is
  // reached only through the report's own result.
  std::optional<fs::path> library = resolve_optional(settings.openvino_library, config_file);
  if (!library) library = report.openvino_library;
  if (!library) {
    return fail("OpenVINO C library was not found; set backend.openvino_library or " +
                std::string(kOpenvinoLibraryVar));
  }
  // A configured path can still be relative when the configuration file has no directory part, or
  // point to nothing, so both are checked here.
  if (!library->is_absolute() || !is_file(*library)) {
    return fail("OpenVINO C library must be an absolute existing file: " + display_path(*library));
  }

  std::optional<fs::path> plugins = resolve_optional(settings.openvino_plugins, config_file);
  if (!plugins) plugins = report.openvino_plugins;
  if (!plugins) {
    return fail("OpenVINO plugins.xml was not found; set backend.openvino_plugins or " +
                std::string(kOpenvinoPluginsVar));
  }
  if (!plugins->is_absolute() || !is_file(*plugins)) {
    return fail("OpenVINO plugins.xml must be an absolute existing file: " +
                display_path(*plugins));
  }
  return OpenvinoRuntimePaths{canonical_or(*library), canonical_or(*plugins)};
}

Result<std::optional<std::string>> augmented_loader_path_with(const LibraryPathReport& report,
                                                              std::optional<std::string> current) {
  if (!report.missing_library_dirs.empty()) return fail(missing_dirs_error(report));

  std::vector<fs::path> entries;
  if (current && !current->empty()) {
    // Current entries are canonicalised for comparison, so an existing relative entry becomes
    // absolute and may stay in the value.
    for (const std::string& piece : split(*current, ':')) entries.push_back(canonical_or(piece));
  }

  std::vector<fs::path> wanted;
  for (const fs::path& dir : report.effective_library_dirs) {
    // Only absolute, non-empty effective directories are offered to the loader.
    if (loader_safe(dir)) wanted.push_back(dir);
  }
  // Both sides are canonicalised before comparing; with no wanted directories this holds trivially
  // and nothing is returned.
  const bool all_present = std::all_of(wanted.begin(), wanted.end(), [&](const fs::path& dir) {
    return contains(entries, canonical_or(dir));
  });
  // An empty optional means the current value already serves and no change is needed.
  if (all_present) return std::optional<std::string>();

  std::vector<fs::path> joined;
  // Wanted directories go first, then the current entries; one already in the current value moves
  // to the front. For example, wanted /opt/k/lib with current "/usr/lib:" gives
  // "/opt/k/lib:/usr/lib".
  for (const fs::path& dir : wanted) add_unique(joined, dir);
  for (const fs::path& entry : entries) {
    if (loader_safe(entry)) add_unique(joined, entry);
  }
  std::string value;
  for (const fs::path& dir : joined) {
    // LD_LIBRARY_PATH has no escape for the separator, so such a directory cannot be written at
    // all.
    if (dir.native().find(':') != std::string::npos) {
      return fail(Error("path segment contains separator `:`")
                      .context("native library path cannot be represented by LD_LIBRARY_PATH"));
    }
    if (!value.empty()) value += ':';
    value += dir.native();
  }
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> reexec_loader_path(const LibraryPathReport& report,
                                                      const ProcessInputs& inputs) {
  std::optional<std::string> needed =
      TRY(augmented_loader_path_with(report, inputs.var(kLoaderPathVar)));
  // The ready variable counts when present with any value, even an empty one; while a value is
  // still needed, that is an error instead of a value to re-execute with.
  if (!inputs.var(kReadyVar) || !needed) return needed;
  return fail(std::string(kReadyVar) +
              " is set but native provider directories are absent from LD_LIBRARY_PATH");
}

Result<std::optional<std::string>> reexec_loader_path(const LibraryPathReport& report) {
  // Only the two variables this check reads are filled in; the executable and system directories
  // stay empty because the loader path depends only on the report and LD_LIBRARY_PATH.
  ProcessInputs inputs;
  for (std::string_view name : {kLoaderPathVar, kReadyVar}) {
    if (const char* value = std::getenv(std::string(name).c_str())) {
      inputs.environment.emplace(std::string(name), value);
    }
  }
  return reexec_loader_path(report, inputs);
}

}  // namespace kestrune::runtime
