#pragma once
// One compile pass of the Intel NPU cache: every Supertonic graph run once at every static shape
// with synthetic inputs, so that OpenVINO writes a compiled blob per model into the cache
// directory. With cache hits required the same pass proves that every model loads from there.
// It runs only inside the isolated preparation child, never in the daemon or a client.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

// What one pass found.
struct NpuNativePreparation {
  std::size_t compiled_models = 0;
  std::vector<std::filesystem::path> cache_blobs;  // relative to the cache directory, sorted
  bool loaded_from_cache_required = false;

  // {"compiled_models":…,"cache_blobs":[…],"loaded_from_cache_required":…}; fails for a path
  // that is not valid UTF-8.
  Result<std::string> to_json() const;
  // All three keys in any order, others skipped, none twice, only whitespace after the object.
  static Result<NpuNativePreparation> parse(std::string_view text);

  friend bool operator==(const NpuNativePreparation&, const NpuNativePreparation&) = default;
};

inline constexpr std::string_view kNpuPreparationText = "Kestrune NPU cache preparation.";

Result<NpuNativePreparation> prepare_npu_cache_native(const config::Config& config,
                                                      const paths::AppPaths& paths,
                                                      runtime::OpenvinoRuntimePaths runtime,
                                                      const std::filesystem::path& cache_dir,
                                                      bool require_cache_hits);

}  // namespace kestrune::supertonic
