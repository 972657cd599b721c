#include "setup/config_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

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

Result<FileSnapshot> file_snapshot(const std::string& path, const FileRules& rules,
                                   std::string_view what) {
  const std::string context = std::string(what) + " " + text::lossy_utf8(path);
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) {
    if (errno == ENOENT) return FileSnapshot::missing();
    return fail(Error::last_os().context(context));
  }
  const auto accepted = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) || (rules.fifo_allowed && S_ISFIFO(st.st_mode));
  };
  if (S_ISLNK(found.st_mode)) {
    if (!rules.follow_links) return fail(Error(std::string(kNotRegularFile)).context(context));
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return fail(Error::os(ec.value()).context(context));
    // What the link points at is not read (it may be a FIFO that must be read only once); the
    // rules still decide whether it may stand there. A dangling link is put back as it was.
    struct stat resolved {};
    const bool leads_somewhere = ::stat(path.c_str(), &resolved) == 0;
    if (leads_somewhere && !accepted(resolved))
      return fail(Error(std::string(kNotRegularFile)).context(context));
    return FileSnapshot::link(target.string(), leads_somewhere && S_ISFIFO(resolved.st_mode));
  }
  if (S_ISFIFO(found.st_mode) && rules.fifo_allowed) return FileSnapshot::fifo();
  // What lstat found: neither a link nor a FIFO is accepted in its place now.
  const FileRules as_found{false, false, rules.max_bytes};
  OpenedFile file = TRY(open_regular(path, as_found), context);
  std::string bytes = TRY(
      read_limited(file.fd.get(), rules.max_bytes, static_cast<std::uint64_t>(file.status.st_size)),
      context);
  return FileSnapshot::regular(std::move(bytes), file.status.st_mode);
}

Result<FileSnapshot> config_snapshot(const std::string& path) {
  return file_snapshot(path, config::kConfigFileRules, "read config snapshot");
}

std::string snapshot_temporary_path(const std::string& path, std::string_view extension) {
  fs::path temp(path);
  temp.replace_extension(extension);
  return temp.string();
}

Result<void> restore_snapshot(const std::string& path, const FileSnapshot& snapshot,
                              std::string_view extension) {
  using Kind = FileSnapshot::Kind;
  const std::string temp = snapshot_temporary_path(path, extension);
  switch (snapshot.kind) {
    case Kind::Fifo:
      // What its writer sent was read once and is gone; nothing can stand there again as it was.
      return fail(Error(std::string(kFifoNotPutBack)).context(text::lossy_utf8(path)));
    case Kind::Missing: {
      // Under the lock, so that a save in progress keeps its temporary file.
      const DirectoryLock lock = TRY(DirectoryLock::of_file(path));
      for (const std::string& gone : {path, temp}) {
        if (::unlink(gone.c_str()) != 0 && errno != ENOENT)
          return fail_os("remove " + text::lossy_utf8(gone));
      }
      return {};
    }
    case Kind::Link: {
      TRY(create_parent_directories(path));
      Result<void> put = replace_with_link_via(path, temp, snapshot.link_target);
      if (!put) return fail(name_replacement_failure(std::move(put).error(), path, temp));
      // The link stands again, but what its FIFO's writer sent was read and is gone: what the
      // path offers now is not the configuration that stood there.
      if (snapshot.to_fifo)
        return fail(Error(std::string(kFifoNotPutBack)).context(text::lossy_utf8(path)));
      return {};
    }
    case Kind::Regular: {
      TRY(create_parent_directories(path));
      Result<void> put =
          replace_file_via(path, temp, snapshot.bytes, {.mode = 0600, .exact_mode = snapshot.mode});
      if (!put) return fail(name_replacement_failure(std::move(put).error(), path, temp));
      return {};
    }
  }
  return {};
}

std::string restore_failure(std::string_view what, const std::string& path, const Error& error) {
  std::vector<std::string> chain = error.chain();
  if (chain.size() > 1 && chain.front() == text::lossy_utf8(path)) chain.erase(chain.begin());
  std::string text = std::string(what) + " " + path;
  for (const std::string& phrase : chain) text += ": " + phrase;
  return text;
}

bool is_interactive_terminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

}  // namespace kestrune::setup
