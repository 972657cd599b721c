#pragma once
// Native runtimes are proven in a short-lived child of our own image before anything trusts
// them, so that a library that crashes, hangs or aborts while loading cannot take the caller
// down. The parent checks the candidate, starts `__inventory-probe` with it and reads back one
// probe record; the child loads the OpenVINO runtime or, for the audio.cpp runtimes, runs the
// isolated provider probe from there.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/audio_cpp/provider_probe.hpp"
#include "base/error.hpp"
#include "base/self_exe.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"
#include "runtime/probe_record.hpp"

namespace kestrune::runtime_inventory {

// The native services the probes call. The defaults stand for a build without them and fail
// (or, for Kokoro, return the failure probe) with a message that says so.
struct NativeServices {
  // Loads OpenVINO from the two files and lists the devices it reports ("AUTO" lists all).
  std::function<Result<std::vector<std::string>>(const runtime::OpenvinoRuntimePaths&,
                                                 std::string_view device)>
      openvino_devices;
  // "OpenVINO {build number} ({description})" of the loaded runtime.
  std::function<Result<std::string>(const runtime::OpenvinoRuntimePaths&)> openvino_version;
  // The whole probe of the "kokoro-genai" backend kind.
  std::function<Probe(const backend::BackendConfig&)> kokoro_probe;

  NativeServices();
};

using ProbeOperation =
    std::function<Probe(const backend::BackendConfig&, const std::filesystem::path&)>;

// The limits of the parent side; tests shorten them, the program uses the defaults.
struct ProbeHooks {
  std::string program = self_exe;
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  std::chrono::milliseconds poll = std::chrono::milliseconds(10);
  NativeServices services;
  // What the inventory runs for each row, given the row's candidate before resolving; empty:
  // the isolated probe.
  ProbeOperation operation;
};

// The child's standard output beyond this is not read as evidence.
inline constexpr std::size_t probe_output_limit = 1048576;
// What the child's provider probe is given as its configuration file: nothing exists there, so
// nothing is resolved against a real configuration directory.
inline constexpr std::string_view child_config_path = "/nonexistent/config.toml";
inline constexpr std::string_view audiocpp_version_text = "audio.cpp C ABI 0.1";

// The candidate that is probed: the backend table with the native library paths and directories
// that discovery found for it.
backend::BackendConfig resolve(
    const backend::BackendConfig& backend, const std::filesystem::path& config_file,
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());

// The same from a discovery already made for the backend table's library settings.
backend::BackendConfig resolve(const backend::BackendConfig& backend,
                               const runtime::LibraryPathReport& report);

// The parent side: never an error, every failure is the failure probe.
Probe probe(const backend::BackendConfig& backend, const std::filesystem::path& config_file,
            const ProbeHooks& hooks = {},
            const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());
// The isolated child's probe of a candidate that resolve() has already made (of a kind other
// than kokoro-genai, whose probe needs no resolving).
Probe probe_resolved(const backend::BackendConfig& candidate, const ProbeHooks& hooks = {});

// The child side: failures are recorded in the probe's errors.
Probe child(const backend::BackendConfig& candidate, const NativeServices& services = {},
            const audio_cpp::ProviderProbeHooks& provider = {});

// The probe of the configuration's backend table when it is ready, else "runtime candidate
// rejected; config unchanged: " and its errors. Never writes the configuration.
Result<Probe> apply_with(const config::Config& config, const std::filesystem::path& config_file,
                         const ProbeOperation& operation = {});

}  // namespace kestrune::runtime_inventory
