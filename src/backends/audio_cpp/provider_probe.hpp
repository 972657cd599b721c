#pragma once
// The isolated provider probe: before a runtime that uses the audio.cpp provider is trusted, a
// child of our own image opens the provider, checks its interface version and that it registers
// the model family the configuration needs. The calling process never loads the library.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::audio_cpp {

// What the parent hands to `__audiocpp-probe` after --spec, as compact JSON in this key order.
struct ProviderProbeSpec {
  std::string library;
  std::vector<std::string> library_dirs;  // also the child's LD_LIBRARY_PATH
  std::string family;                     // "supertonic" or "kokoro"

  bool operator==(const ProviderProbeSpec&) const = default;
};

// Fails with "path contains invalid UTF-8 characters" for a path that JSON cannot carry.
Result<std::string> encode_probe_spec(const ProviderProbeSpec& spec);
// All three keys required, repeated keys refused, unknown keys skipped.
Result<ProviderProbeSpec> decode_probe_spec(std::string_view text);

// The limits of the probe child; tests shorten them, the program uses the defaults.
struct ProviderProbeHooks {
  std::string program = "/proc/self/exe";
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  std::chrono::milliseconds poll = std::chrono::milliseconds(10);
};

// The last bytes of the child's standard error that are kept for its error message.
inline constexpr std::size_t provider_probe_stderr_limit = 65536;

// The library directories as one LD_LIBRARY_PATH value. A directory that holds ":" cannot be
// passed, and a relative or empty one would make the loader search the working directory.
Result<std::string> join_library_path(const std::vector<std::string>& dirs);

// Runs the probe child for the configured provider; the path of the library that passed.
Result<std::string> probe_provider(
    const config::Config& config, const std::string& config_file,
    const ProviderProbeHooks& hooks = {},
    const runtime::ProcessInputs& inputs = runtime::ProcessInputs::from_process());

// The child's side, given the --spec text: success means the provider is fit for the family.
Result<void> run_provider_probe(std::string_view spec_text);

}  // namespace kestrune::audio_cpp
