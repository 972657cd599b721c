/*
 * Builds the runtime inventory from a fixed table of five runtimes and their devices, one State
 * per runtime and device pair in table order: 2 + 2 + 2 + 2 + 4 gives twelve rows. For each pair,
 * the saved backend table is copied into a candidate with that runtime, device and kind. The
 * candidate is resolved against one shared discovery report, and the located library is classified
 * by origin. Then either the caller's operation hook or the isolated probe runs. Nothing here
 * returns an error; any failure is carried inside the row's probe.
 */
#include "runtime_inventory/inventory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/text.hpp"

namespace kestrune::runtime_inventory {

namespace fs = std::filesystem;

namespace {

// "auto" leads every device list, so each runtime's first row is its automatic choice.
constexpr std::string_view cpu_devices[] = {"auto", "cpu"};
constexpr std::string_view gpu_devices[] = {"auto", "gpu"};
constexpr std::string_view openvino_devices[] = {"auto", "cpu", "gpu", "npu"};

// The order of this table is the order of the inventory and of setup's report. Only the OpenVINO
// row uses the Supertonic kind; every other row uses the audio.cpp kind.
constexpr RuntimeRow rows[] = {
    {backend::Runtime::Default, cpu_devices, backend::kind_word(backend::Kind::AudioCpp),
     "the packaged or an external complete audio.cpp CPU provider"},
    {backend::Runtime::Cuda, gpu_devices, backend::kind_word(backend::Kind::AudioCpp),
     "a complete CUDA-enabled audio.cpp provider and CUDA libraries"},
    {backend::Runtime::Vulkan, gpu_devices, backend::kind_word(backend::Kind::AudioCpp),
     "a complete Vulkan-enabled audio.cpp provider and Vulkan loader"},
    {backend::Runtime::Hip, gpu_devices, backend::kind_word(backend::Kind::AudioCpp),
     "a complete HIP-enabled audio.cpp provider and ROCm libraries"},
    {backend::Runtime::Openvino, openvino_devices, backend::kind_word(backend::Kind::Supertonic),
     "Intel OpenVINO libopenvino_c.so, plugins.xml and device plugins"},
};

// Whether the components of `dir` lead those of `path`; an empty `dir` leads every path.
bool path_under(const fs::path& path, const fs::path& dir) {
  // Compares whole components, not characters. Dir "/opt/rt/" yields "/", "opt", "rt", "", and
  // "/opt/rt/lib/x.so" passes. "/opt/rtx/x.so" fails because "rtx" differs from "rt". The
  // comparison is lexical, so no symlink or ".." is resolved.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& dirs) {
  return std::ranges::any_of(dirs, [&](const fs::path& d) { return path_under(path, d); });
}

// stat follows symlinks, so a link to a regular file also counts.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of LD_LIBRARY_PATH; a variable that is set but empty counts as unset, as the
// loader treats it, while empty entries inside a value stand for every path.
std::vector<fs::path> loader_path_entries(const runtime::ProcessInputs& inputs) {
  // "a::b" splits into "a", "" and "b", and "a:" into "a" and "". The empty entries are kept on
  // purpose: path_under treats an empty dir as leading every path.
  std::vector<fs::path> out;
  auto value = inputs.var(runtime::kLoaderPathVar);
  if (!value || value->empty()) return out;
  std::string_view rest = *value;
  for (;;) {
    auto colon = rest.find(':');
    out.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// With the variable unset this never matches. Otherwise the located path is compared with the
// value as written, then with the form runtime::canonical_or gives for it.
bool names_openvino_library(const fs::path& located, const runtime::ProcessInputs& inputs) {
  auto named = inputs.var(runtime::kOpenvinoLibraryVar);
  if (!named) return false;
  if (located == fs::path(*named)) return true;
  return located == runtime::canonical_or(fs::path(*named));
}

// Reads the saved table `configured`, not the candidate, and checks only the runtime's own library
// setting. The order of precedence is configured, then environment, then package, then system.
std::string source_of(const backend::BackendConfig& configured, backend::Runtime runtime,
                      const std::optional<fs::path>& located,
                      const runtime::LibraryPathReport& report,
                      const runtime::ProcessInputs& inputs) {
  const bool openvino = runtime == backend::Runtime::Openvino;
  const bool named =
      openvino ? configured.openvino_library.has_value() : configured.library.has_value();
  // Without a located library, only an explicit setting in the saved table can make the row
  // "configured".
  if (!located) return named ? "configured" : "candidate";
  // An explicitly configured library path wins wherever the located file actually lies.
  if (named || under_any(*located, report.configured_library_dirs)) return "configured";
  // An empty LD_LIBRARY_PATH entry makes every located library count as "environment".
  if (under_any(*located, report.environment_library_dirs) ||
      names_openvino_library(*located, inputs) || under_any(*located, loader_path_entries(inputs)))
    return "environment";
  if (under_any(*located, report.package_library_dirs)) return "package";
  return "system";
}

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const RuntimeRow> runtime_rows() { return rows; }

std::string_view requirement(backend::Runtime runtime) {
  for (const RuntimeRow& row : rows)
    if (row.runtime == runtime) return row.requirement;
  // A runtime missing from the table gets an empty requirement.
  return {};
}

std::string remediation(backend::Runtime runtime, std::string_view device) {
  // For the CUDA row and "gpu" this reads "Supply a complete CUDA-enabled audio.cpp provider and
  // CUDA libraries; preview with …", with the runtime word taken from backend::name.
  return fmt::format(
      "Supply {}; preview with `kestrune setup runtime --runtime {} --device {} --dir "
      "/absolute/runtime`, then add --apply to save after a successful probe.",
      requirement(runtime), backend::name(runtime), device);
}

std::vector<State> inventory(const backend::BackendConfig& backend, const fs::path& config_file,
                             const ProbeHooks& hooks, const runtime::ProcessInputs& inputs) {
  // Discovery runs once here and is shared by all twelve rows.
  return inventory(backend, config_file, runtime::discover(backend, config_file, inputs), hooks,
                   inputs);
}

std::vector<State> inventory(const backend::BackendConfig& backend, const fs::path& config_file,
                             const runtime::LibraryPathReport& report, const ProbeHooks& hooks,
                             const runtime::ProcessInputs& inputs) {
  // Checked once. A row is marked configured only when the saved configuration is a regular file
  // on disk.
  const bool config_exists = is_plain_file(config_file);
  std::vector<State> states;
  for (const RuntimeRow& row : rows) {
    for (std::string_view device : row.devices) {
      // The candidate starts as the whole saved table, so every setting other than runtime, device
      // and kind carries over.
      backend::BackendConfig candidate = backend;
      candidate.runtime = row.runtime;
      candidate.device = std::string(device);
      candidate.kind = std::string(row.kind);
      // A saved device id applies only to the saved runtime; the other runtimes' rows probe device
      // 0.
      if (row.runtime != backend.runtime) candidate.device_id = 0;

      // resolve keeps only the located paths belonging to the candidate's runtime, so exactly one
      // of the two fields below can be set.
      backend::BackendConfig resolved = resolve(candidate, report);
      std::optional<fs::path> located;
      if (row.runtime == backend::Runtime::Openvino) {
        if (resolved.openvino_library) located = fs::path(*resolved.openvino_library);
      } else if (resolved.library) {
        located = fs::path(*resolved.library);
      }

      State state;
      state.runtime = row.runtime;
      state.device = std::string(device);
      state.supported = true;
      state.source = source_of(backend, row.runtime, located, report, inputs);
      // A located path that is missing or is a directory leaves the row undiscovered, even though
      // its source is still reported.
      state.discovered = located && is_plain_file(*located);
      // Device names are compared case-insensitively, so a saved "GPU" marks the "gpu" row.
      state.configured = config_exists && row.runtime == backend.runtime &&
                         text::equals_ignore_ascii_case(device, backend.device);
      // The hook receives the unresolved candidate. The default path probes the resolved one.
      // Kokoro needs no special case because no row uses that kind.
      state.probe = hooks.operation ? hooks.operation(candidate, config_file)
                                    : probe_resolved(resolved, hooks);
      // Moved only after the probe has used it.
      state.paths = std::move(resolved);
      // Every row gets its remediation line, including rows that are ready.
      state.remediation = {remediation(row.runtime, device)};
      states.push_back(std::move(state));
    }
  }
  return states;
}

}  // namespace kestrune::runtime_inventory
