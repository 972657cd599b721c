/*
 * Implements both halves of the isolated native probe. The parent side resolves a candidate from
 * discovery and checks its files and directories. It then starts the program with
 * "__inventory-probe" and the candidate's JSON, with LD_LIBRARY_PATH set from the candidate's
 * dependency directories. Finally it reads back one probe record from the child's standard output,
 * turning every failure into Probe::failure. The child side, child(), dispatches on the runtime to
 * the OpenVINO or audio.cpp path and records failures in the probe's errors instead of returning
 * them. apply_with runs the same probe for a whole configuration and turns a probe that is not
 * ready into an error.
 */
#include "runtime_inventory/isolated_probe.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "backends/kokoro_genai/probe.hpp"
#include "backends/supertonic/openvino_pipeline.hpp"
#include "backends/supertonic/openvino_runtime.hpp"
#include "base/child.hpp"
#include "base/text.hpp"

namespace kestrune::runtime_inventory {

namespace fs = std::filesystem;

namespace {

// The single device an audio.cpp runtime offers: the provider's compute backend.
std::string_view compute_backend(backend::Runtime runtime) {
  // Default and every runtime not listed fall back to "cpu". child() never calls this for
  // OpenVINO.
  switch (runtime) {
    case backend::Runtime::Cuda:
      return "cuda";
    case backend::Runtime::Vulkan:
      return "vulkan";
    case backend::Runtime::Hip:
      return "hip";
    default:
      return "cpu";
  }
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string required_missing(std::string_view label) {
  return fmt::format("required {} missing; inspect paths and supply --dir /absolute/runtime",
                     label);
}

// "20 seconds", or the milliseconds of a shortened limit.
std::string describe_limit(std::chrono::milliseconds limit) {
  // 20000 ms gives "20 seconds" and 1500 ms gives "1500 milliseconds"; zero reads "0 seconds".
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} milliseconds", limit.count());
}

// Keeps first-seen order and drops later entries that text::same_path judges equal. It is a linear
// scan per insert, which suits the handful of directories involved.
void add_unique(std::vector<std::string>& dirs, const std::string& dir) {
  for (const std::string& d : dirs)
    if (text::same_path(d, dir)) return;
  dirs.push_back(dir);
}

std::optional<std::string> as_string(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

// The checks run in order (shape, the runtime's own files, then every dependency directory), and
// the first failure is returned. A directory entry must be non-empty, absolute and an existing
// directory.
Result<void> check_candidate(const backend::BackendConfig& candidate) {
  if (auto shape = candidate.validate_shape(); !shape) return fail(Error(shape.error()));
  if (candidate.runtime == backend::Runtime::Openvino) {
    if (!candidate.openvino_library || !is_regular_file(*candidate.openvino_library))
      return fail(required_missing("OpenVINO C library"));
    if (!candidate.openvino_plugins || !is_regular_file(*candidate.openvino_plugins))
      return fail(required_missing("OpenVINO plugins.xml"));
  } else if (!candidate.library || !is_regular_file(*candidate.library)) {
    return fail(required_missing("complete audio.cpp provider library"));
  }
  for (const std::string& dir : candidate.library_dirs)
    if (dir.empty() || dir.front() != '/' || !is_directory(dir))
      return fail(fmt::format("invalid dependency directory: {}", dir));
  return {};
}

Result<Probe> run_child(const backend::BackendConfig& candidate, const ProbeHooks& hooks) {
  // Validation runs before anything starts, so a missing library never costs a child process.
  TRY(check_candidate(candidate));
  if (hooks.program.empty())
    return fail(Error("no program to start").context("locate Kestrune executable"));
  // The whole candidate travels as one command-line argument; the child parses it back.
  std::string json = TRY(candidate.to_json());
  std::string loader_path = TRY(audio_cpp::join_library_path(candidate.library_dirs));

  process::Command cmd(hooks.program, {"__inventory-probe", json});
  // The child's loader path is replaced by the candidate's directories rather than extended.
  cmd.env["LD_LIBRARY_PATH"] = loader_path;
  cmd.in = process::Stdio::Inherit;
  cmd.out = process::Stdio::Pipe;
  // The child's stderr is discarded, so only its stdout can count as evidence.
  cmd.err = process::Stdio::Null;
  process::Child started = TRY(process::Child::start(cmd), "start isolated native probe");

  // The output is drained while the child runs, so a chatty child cannot block on a full pipe
  // and read as hung; only its first megabyte is kept.
  process::CaptureOutcome outcome = TRY(process::capture(
      started, hooks.limit, process::CaptureLimit{probe_output_limit, process::Keep::First},
      process::CaptureLimit{0, process::Keep::First}, hooks.poll));
  // No status means the time limit ran out before the child exited.
  if (!outcome.status)
    return fail(fmt::format("native probe timed out after {}", describe_limit(hooks.limit)));
  // A nonzero exit or a signal, for example a crash while loading the library, ends up here.
  if (!outcome.status->success())
    return fail(fmt::format("native probe terminated: {}", outcome.status->describe()));
  // A truncated record is refused rather than parsed, even if its first megabyte happened to be
  // valid JSON.
  if (outcome.out.truncated)
    return fail(Error(fmt::format("probe output exceeds {} bytes", probe_output_limit))
                    .context("read isolated probe evidence"));
  return TRY(read_probe(outcome.out.data), "read isolated probe evidence");
}

void child_openvino(const backend::BackendConfig& candidate, const NativeServices& services,
                    Probe& out) {
  // The lambda returns void, so "return failed(...)" records the error and ends the function in
  // one step.
  auto failed = [&](const Error& e) { out.errors.push_back(e.render()); };
  if (!candidate.openvino_library) return failed(Error("missing OpenVINO C library"));
  if (!candidate.openvino_plugins) return failed(Error("missing plugins.xml"));
  const runtime::OpenvinoRuntimePaths paths{*candidate.openvino_library,
                                            *candidate.openvino_plugins};
  // Devices are listed with "AUTO" before the version is read. loadable and registration are set
  // only after both calls succeed.
  auto devices = services.openvino_devices(paths, "AUTO");
  if (!devices) return failed(devices.error());
  auto version = services.openvino_version(paths);
  if (!version) return failed(version.error());
  out.evidence.versions.push_back(*version);
  out.loadable = true;
  out.evidence.provider_registration = true;
  out.evidence.available_devices = *devices;

  // The requested device is canonicalised, then upper-cased to match OpenVINO's names.
  auto canonical = backend::canonical_device(backend::Runtime::Openvino, candidate.device);
  if (!canonical) return failed(Error(canonical.error()));
  const std::string wanted = text::to_ascii_upper(*canonical);
  // AUTO needs at least one reported device and leaves selected_device empty, because OpenVINO
  // makes that choice itself.
  if (wanted == "AUTO") {
    if (devices->empty()) return failed(Error("OpenVINO reports no accessible devices"));
    out.ready = true;
    out.device_accessible = true;
    return;
  }
  // The first reported device that satisfies the request wins. selected_device records the
  // requested name, not the reported one.
  for (const std::string& reported : *devices)
    if (backend::device_satisfies(reported, wanted)) {
      out.evidence.selected_device = wanted;
      out.ready = true;
      out.device_accessible = true;
      return;
    }
  std::string list;
  // Reported {"CPU", "GPU"} renders as "CPU", "GPU" inside the brackets of the message.
  for (std::size_t i = 0; i < devices->size(); ++i)
    list += fmt::format("{}\"{}\"", i ? ", " : "", (*devices)[i]);
  failed(Error(fmt::format("requested device {} is unavailable; available: [{}]", wanted, list)));
}

void child_audiocpp(const backend::BackendConfig& candidate,
                    const audio_cpp::ProviderProbeHooks& provider, Probe& out) {
  auto failed = [&](const Error& e) { out.errors.push_back(e.render()); };
  // The default model section: the provider must register "supertonic" whatever model is
  // configured, as the saved model is not part of the candidate.
  config::Config config = config::Config::defaults();
  config.backend = candidate;
  // Given a configuration path that does not exist, so nothing resolves against the user's real
  // configuration directory.
  auto library = audio_cpp::probe_provider(config, std::string(child_config_path), provider);
  if (!library) return failed(library.error());
  out.evidence.versions = {std::string(audiocpp_version_text)};
  out.evidence.provider_path = fs::path(*library);
  out.evidence.provider_registration = true;
  // loadable is set before the device is checked, so a bad device name leaves loadable true and
  // ready false.
  out.loadable = true;
  auto canonical = backend::canonical_device(candidate.runtime, candidate.device);
  if (!canonical) return failed(Error(canonical.error()));
  out.evidence.selected_device = *canonical;
  // An audio.cpp provider offers exactly one device, its compute backend.
  out.evidence.available_devices = {std::string(compute_backend(candidate.runtime))};
  out.ready = true;
}

}  // namespace

NativeServices::NativeServices()
    : openvino_devices([](const runtime::OpenvinoRuntimePaths& paths,
                          std::string_view device) -> Result<std::vector<std::string>> {
        return supertonic::probe_runtime(paths, device);
      }),
      openvino_version([](const runtime::OpenvinoRuntimePaths& paths) -> Result<std::string> {
        return supertonic::openvino_version_text(paths);
      }),
      kokoro_probe(kokoro_genai::probe) {}

backend::BackendConfig resolve(const backend::BackendConfig& backend, const fs::path& config_file,
                               const runtime::ProcessInputs& inputs) {
  return resolve(backend, runtime::discover(backend, config_file, inputs));
}

// Any library paths or dependency directories already in the table are replaced by the report's.
// Only the runtime's own files are kept. The directories are the configured ones, then the
// environment's, then the parent of each kept file, without duplicates. For example, with library
// /opt/rt/lib/libx.so and configured dir /opt/rt/lib, the result holds /opt/rt/lib once.
backend::BackendConfig resolve(const backend::BackendConfig& backend,
                               const runtime::LibraryPathReport& report) {
  backend::BackendConfig out = backend;
  out.library = as_string(report.audiocpp_library);
  out.openvino_library = as_string(report.openvino_library);
  out.openvino_plugins = as_string(report.openvino_plugins);
  const bool openvino = backend.runtime == backend::Runtime::Openvino;
  if (openvino) {
    out.library.reset();
  } else {
    out.openvino_library.reset();
    out.openvino_plugins.reset();
  }
  std::vector<std::string> dirs;
  for (const fs::path& d : report.configured_library_dirs) add_unique(dirs, d.string());
  for (const fs::path& d : report.environment_library_dirs) add_unique(dirs, d.string());
  auto add_parent = [&](const std::optional<std::string>& file) {
    if (file) add_unique(dirs, fs::path(*file).parent_path().string());
  };
  if (openvino) {
    add_parent(out.openvino_library);
    add_parent(out.openvino_plugins);
  } else {
    add_parent(out.library);
  }
  out.library_dirs = std::move(dirs);
  return out;
}

Probe probe(const backend::BackendConfig& backend, const fs::path& config_file,
            const ProbeHooks& hooks, const runtime::ProcessInputs& inputs) {
  // kokoro-genai is probed in-process through the service, with no resolving and no child.
  if (backend::parse_kind(backend.kind) == backend::Kind::KokoroGenai)
    return hooks.services.kokoro_probe(backend);
  return probe_resolved(resolve(backend, config_file, inputs), hooks);
}

Probe probe_resolved(const backend::BackendConfig& candidate, const ProbeHooks& hooks) {
  auto outcome = run_child(candidate, hooks);
  // Every error from checking, starting, timing out or reading collapses into the failure probe
  // here.
  if (!outcome) return Probe::failure(outcome.error());
  return std::move(*outcome);
}

Probe child(const backend::BackendConfig& candidate, const NativeServices& services,
            const audio_cpp::ProviderProbeHooks& provider) {
  Probe out;
  if (candidate.runtime == backend::Runtime::Openvino)
    child_openvino(candidate, services, out);
  else
    child_audiocpp(candidate, provider, out);
  return out;
}

Result<Probe> apply_with(const config::Config& config, const fs::path& config_file,
                         const ProbeOperation& operation) {
  // Without an operation, the default probe runs with default hooks, so the limits and program
  // come from ProbeHooks' defaults.
  Probe result =
      operation ? operation(config.backend, config_file) : probe(config.backend, config_file);
  if (result.ready) return result;
  std::string errors;
  // Errors are joined with "; " in their recorded order. A probe that is not ready and has no
  // errors yields the prefix alone.
  for (std::size_t i = 0; i < result.errors.size(); ++i) {
    if (i) errors += "; ";
    errors += result.errors[i];
  }
  return fail("runtime candidate rejected; config unchanged: " + errors);
}

}  // namespace kestrune::runtime_inventory
