#include "setup/config_ops.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backends/audio_cpp/location.hpp"
#include "base/atomic_file.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "config/config_file.hpp"

namespace kestrune::setup {

namespace fs = std::filesystem;

Result<backend::Runtime> parse_runtime(std::string_view text) {
  const std::string lower = text::to_ascii_lower(text);
  if (lower == "rocm") return backend::Runtime::Hip;
  if (auto runtime = backend::runtime_from_name(lower)) return *runtime;
  return fail("backend runtime must be default, cuda, vulkan, hip, or openvino");
}

void clear_runtime_provider_configuration(backend::BackendConfig& backend) {
  backend.device_id = 0;
  backend.options.clear();
  backend.library_dirs.clear();
  backend.library.reset();
  backend.openvino_library.reset();
  backend.openvino_plugins.reset();
}

Result<void> validate_runtime_configuration(const config::Config& config,
                                            const fs::path& config_file,
                                            const RuntimeCheckHooks& hooks) {
  if (backend::parse_kind(config.backend.kind) == backend::Kind::AudioCpp) {
    const std::optional<std::string> library =
        TRY(audio_cpp::discover_provider_library(config, config_file.string(), hooks.inputs));
    if (!library) return fail("audio.cpp provider is not configured");
    return {};
  }
  TRY(runtime_inventory::apply_with(config, config_file, hooks.probe));
  return {};
}

Result<std::optional<std::string>> config_snapshot(const std::string& path) {
  const std::string context = "read config snapshot " + text::lossy_utf8(path);
  Result<std::string> bytes = read_regular(path, config::kConfigFileRules);
  if (!bytes) {
    if (bytes.error().os_error() == ENOENT) return std::optional<std::string>();
    return fail(std::move(bytes.error()).context(context));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::string snapshot_temporary_path(const std::string& path, std::string_view extension) {
  fs::path temp(path);
  temp.replace_extension(extension);
  return temp.string();
}

Result<void> restore_snapshot(const std::string& path, const std::optional<std::string>& snapshot,
                              std::string_view extension) {
  const std::string temp = snapshot_temporary_path(path, extension);
  if (!snapshot) {
    // Under the lock, so that a save in progress keeps its temporary file.
    const DirectoryLock lock = TRY(DirectoryLock::of_file(path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::os(errno));
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(Error::os(errno));
    return {};
  }
  if (const fs::path parent = fs::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value()));
  }
  return replace_file_via(path, temp, *snapshot, {.mode = 0666});
}

bool is_interactive_terminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

}  // namespace kestrune::setup
