// Re-executing `say` and `benchmark` with the loader path their native libraries need. The loader
// reads LD_LIBRARY_PATH only when a process starts, so the only way to extend it for this process
// is to start it again: same process id, same arguments, same standard streams.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/self_exe.hpp"
#include "cli/dispatch_arms.hpp"
#include "config/config.hpp"
#include "config/config_file.hpp"
#include "engine/backend_kind.hpp"
#include "runtime/discovery.hpp"

extern char** environ;

namespace kestrune::cli {

namespace {

void (*before_exec_for_testing)() = nullptr;

// This process's arguments after the program name, exactly as it was started.
Result<std::vector<std::string>> own_arguments() {
  Fd cmdline = TRY(Fd::open("/proc/self/cmdline", O_RDONLY));
  const std::string bytes = TRY(read_all(cmdline.get()));
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    const std::size_t stop = end == std::string::npos ? bytes.size() : end;
    args.emplace_back(bytes.substr(start, stop - start));
    start = stop + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

[[nodiscard]] Error reexec(const std::string& loader_path, const std::string& config_file) {
  Result<std::string> exe = self_exe_path();
  if (!exe) return std::move(exe.error()).context("locate Kestrune executable for re-exec");
  Result<std::vector<std::string>> args = own_arguments();
  if (!args) return std::move(args.error()).context("locate Kestrune executable for re-exec");

  std::vector<std::string> argv_strings{*exe};
  argv_strings.insert(argv_strings.end(), args->begin(), args->end());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  env[std::string(runtime::kLoaderPathVar)] = loader_path;
  env[std::string(runtime::kReadyVar)] = std::string("1");
  // The configuration the loader path was computed from travels along, as it was read; where it
  // cannot (no memory file, no descriptor to spare), the new image reads a regular file again.
  Result<std::optional<std::string>> handed = config::hand_over_config_file(config_file);
  if (!handed) return std::move(handed.error());
  if (*handed) env[std::string(config::kConfigHandoffVar)] = **handed;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  if (before_exec_for_testing != nullptr) before_exec_for_testing();
  ::execve(exe->c_str(), argv.data(), envp.data());
  const int err = errno;
  // The memory file was left open for the new image only; nothing else is to inherit it.
  int handed_fd = -1;
  if (*handed)
    std::from_chars(handed->value().data(), handed->value().data() + handed->value().size(),
                    handed_fd);
  if (handed_fd >= 0) ::close(handed_fd);
  return Error::os("re-exec Kestrune with its configured native library path", err);
}

}  // namespace

void set_before_reexec_for_testing(void (*hook)()) { before_exec_for_testing = hook; }

Result<void> prepare_native_library_path(const std::string& config_file) {
  // The new image works from the bytes this path is computed from, not from a second reading
  // that could find another configuration and so another path, which its guard would refuse.
  const config::HoldReads one_reading(config_file);
  const config::Config config = TRY(config::Config::load(config_file));
  // Backends that run their native code in children that get their own loader path need nothing.
  const engine::BackendTraits* kind = engine::traits_of(config.backend.kind);
  if (kind != nullptr && kind->native_in_children) return {};
  const runtime::LibraryPathReport report =
      runtime::discover(runtime::LibrarySettings::from(config.backend), config_file,
                        runtime::ProcessInputs::from_process());
  const std::optional<std::string> loader = TRY(runtime::reexec_loader_path(report));
  if (!loader) return {};
  return fail(reexec(*loader, config_file));
}

}  // namespace kestrune::cli
