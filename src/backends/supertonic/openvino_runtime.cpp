/*
 * Opens the OpenVINO C library by path, resolves each entry point named in the entries list into
 * an `OpenvinoLibrary`, then reads and checks the runtime version. `load_openvino_library` works
 * under one mutex and caches successes by path string, so later calls for that path return the
 * same pointer. A refused library is kept open in a separate list but not entered in the map, so
 * the next call for its path opens it again. The error helpers turn the runtime's last error
 * message into `Error` values.
 */
#include "backends/supertonic/openvino_runtime.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "base/dynlib.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

namespace {

struct Loaded {
  DynLib handle;  // kept open for the life of the process
  OpenvinoLibrary lib;
};

// The macro expands once per entry; TRY returns at the first missing symbol, so earlier entries
// are filled and later ones stay null.
Result<void> look_up(const DynLib& handle, OpenvinoLibrary& lib) {
#define KESTRUNE_OV_ENTRY(name)                               \
  {                                                           \
    void* address = TRY(handle.symbol(#name));                \
    lib.name = reinterpret_cast<decltype(lib.name)>(address); \
  }
#include "backends/supertonic/openvino_entries.inc"
#undef KESTRUNE_OV_ENTRY
  return {};
}

Result<void> read_version(OpenvinoLibrary& lib) {
  ov_version_t version{};
  if (lib.ov_get_openvino_version(&version) != KESTRUNE_OV_OK)
    return fail(lib.error("read the OpenVINO version"));
  // Null strings become empty ones, and both are copied because the version struct is freed next.
  lib.build_number = version.buildNumber ? version.buildNumber : "";
  lib.description = version.description ? version.description : "";
  lib.ov_version_free(&version);
  if (!supported_openvino_version(lib.build_number))
    return fail(fmt::format("OpenVINO {} is older than 2025.1", lib.build_number));
  return {};
}

// A library that opened but was then refused stays open as well: unloading a runtime that may
// have started threads while reporting its version is not safe either.
Result<void> check_library(Loaded& loaded, const std::string& path) {
  // The version call is reached only after every entry point resolved, so it never goes through a
  // null pointer.
  loaded.handle = TRY(DynLib::open(path));
  TRY(look_up(loaded.handle, loaded.lib));
  loaded.lib.path = path;
  TRY(read_version(loaded.lib));
  return {};
}

}  // namespace

std::string OpenvinoLibrary::last_error() const {
  // The message function may itself be null when the lookup stopped before reaching it.
  const char* text = ov_get_last_err_msg ? ov_get_last_err_msg() : nullptr;
  return text ? std::string(text) : std::string();
}

Error OpenvinoLibrary::reason() const {
  std::string text = last_error();
  if (text.empty()) text = "the OpenVINO call failed without a message";
  return Error(std::move(text));
}

Error OpenvinoLibrary::error(std::string context) const {
  return std::move(reason().context(std::move(context)));
}

// For "2025.1.0-17911" the year parses as 2025, `p` stops at '.', the minor parses as 1, giving
// true; "2025" alone fails at `p == last`, and "2025.x" fails because no digit follows the dot.
bool supported_openvino_version(std::string_view build_number) {
  unsigned year = 0, minor = 0;
  const char* first = build_number.data();
  const char* last = first + build_number.size();
  auto [p, ec] = std::from_chars(first, last, year);
  if (ec != std::errc() || p == last || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, last, minor);
  if (ec2 != std::errc() || q == p + 1) return false;
  return year > 2025 || (year == 2025 && minor >= 1);
}

Result<const OpenvinoLibrary*> load_openvino_library(const std::string& path) {
  static std::mutex mutex;
  // Leaked on purpose: the libraries stay loaded until the process ends.
  static auto* loaded = new std::map<std::string, std::unique_ptr<Loaded>>();
  std::lock_guard lock(mutex);
  // The pointer stays valid because each `Loaded` lives on the heap behind its `unique_ptr`.
  if (auto it = loaded->find(path); it != loaded->end()) return &it->second->lib;
  auto candidate = std::make_unique<Loaded>();
  auto checked = check_library(*candidate, path);
  if (!checked) {
    // Kept forever so that the refused handle is never closed.
    static auto* refused = new std::vector<std::unique_ptr<Loaded>>();
    refused->push_back(std::move(candidate));
    return fail(
        std::move(checked.error())
            .context(fmt::format("load OpenVINO C library {}", runtime::display_path(path))));
  }
  // The address is taken before the move; moving the `unique_ptr` leaves the object where it is.
  const OpenvinoLibrary* lib = &candidate->lib;
  loaded->emplace(path, std::move(candidate));
  return lib;
}

Result<std::string> openvino_version_text(const runtime::OpenvinoRuntimePaths& paths) {
  const OpenvinoLibrary* lib = TRY(load_openvino_library(paths.library.string()));
  return fmt::format("OpenVINO {} ({})", lib->build_number, lib->description);
}

}  // namespace kestrune::supertonic
