#pragma once
// The Intel NPU compiled-model cache: when a configuration needs it, the fingerprint that names
// its directory, the blob listing, the manifest and the readiness check every user asks before
// relying on the cache. Compiling the blobs is the preparation's business, not this module's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace kestrune::supertonic {

namespace fs = std::filesystem;

inline constexpr std::string_view kNpuCacheVersion = "0.1.0";
inline constexpr std::uint32_t kNpuCacheSchema = 1;
inline constexpr std::size_t kNpuCompiledModels = 10;
inline constexpr std::string_view kNpuCacheLayout = "openvino/npu/static-v1";
inline constexpr std::string_view kNpuCacheManifestName = "kestrune-npu-cache.json";
inline constexpr std::string_view kNpuPluginName = "libopenvino_intel_npu_plugin.so";

// Kind "supertonic" exactly, runtime openvino and the device "npu" (trimmed, any ASCII case).
bool uses_static_npu_shapes(const config::Config& config);

// The 64-digit SHA-256 over the plan, the model, its files, the catalog pins and the OpenVINO
// files; fails when the plan does not apply or a hashed file cannot be read.
Result<std::string> npu_cache_fingerprint(const config::Config& config,
                                          const paths::AppPaths& paths);

// Feeds the path (as text) and then the file's content, in 128 KiB pieces.
Result<void> fingerprint_contents(sha256::Hasher& hasher, const fs::path& path);

// <cache_dir>/openvino/npu/static-v1/<fingerprint>.
Result<fs::path> npu_cache_directory(const config::Config& config, const paths::AppPaths& paths);

// Every *.blob file below `dir` at any depth, relative to it, sorted by components. A missing
// directory gives an empty list; a link cycle fails under "read OpenVINO cache <dir>".
Result<std::vector<fs::path>> cache_blobs(const fs::path& dir);

struct NpuCacheManifest {
  std::uint32_t schema = 0;
  std::string fingerprint;
  std::int64_t text_bucket = 0;
  std::vector<std::int64_t> latent_buckets;
  std::uint64_t compiled_models = 0;
  std::vector<std::string> blobs;

  // Any key order, unknown keys skipped, all six required, no repeats, nothing after the object.
  static Result<NpuCacheManifest> parse(std::string_view text);
  // Two-space pretty JSON without a trailing newline.
  std::string to_json() const;
};

// Checks the ten blobs in `dir` and writes the manifest there (through a temporary file and a
// rename); returns the blob list recorded.
Result<std::vector<fs::path>> write_npu_cache_manifest(const config::Config& config,
                                                       const paths::AppPaths& paths,
                                                       const fs::path& dir);

struct NpuCacheState {
  bool required = false;
  bool ready = false;
  std::optional<std::string> fingerprint;
  std::optional<fs::path> directory;
  std::vector<fs::path> blobs;
  std::string detail;

  // Pretty JSON with the keys required, ready, fingerprint, directory, blobs, detail.
  std::string to_json() const;
};

// Never fails: every problem is a state that is not ready, with the reason in `detail`.
NpuCacheState npu_cache_state(const config::Config& config, const paths::AppPaths& paths);

}  // namespace kestrune::supertonic
