#pragma once
// Filling the Intel NPU compiled-model cache. Compiling for the NPU can take many minutes, hang or
// crash inside the vendor's compiler, so every compile pass and the final proof that OpenVINO
// loads the result from the cache run in a child of our own image (`__npu-precompile`). The
// parent installs the outcome as a transaction beside the target: compile into a hidden staging
// directory, write the manifest, swap it in by rename keeping the previous cache, verify, and roll
// back when the verification fails.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/supertonic/npu/cache.hpp"
#include "backends/supertonic/npu/preparation.hpp"
#include "base/child.hpp"
#include "base/error.hpp"
#include "base/self_exe.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace kestrune::runtime_inventory {

namespace fs = std::filesystem;

// The argument of one child run.
struct NpuPreparationRequest {
  config::Config config;  // its backend section already resolved
  paths::AppPaths paths;
  fs::path cache_dir;  // staging while compiling, the installed cache while verifying
  bool require_cache_hits = false;

  // Compact JSON with the keys config, paths, cache_dir, require_cache_hits; a path that is not
  // valid UTF-8 cannot be written.
  Result<std::string> to_json() const;
  // All four keys required, none twice, unknown ones skipped, only whitespace after the object.
  static Result<NpuPreparationRequest> parse(std::string_view text);
};

// ---- The child's side -------------------------------------------------------------------------

inline constexpr std::string_view kNpuFrameBegin = "KESTRUNE_NPU_PREPARATION_V1_BEGIN\n";
inline constexpr std::string_view kNpuFrameEnd = "\nKESTRUNE_NPU_PREPARATION_V1_END\n";

// Locates the OpenVINO runtime for the request's configuration and runs one pass.
Result<supertonic::NpuNativePreparation> npu_child(NpuPreparationRequest request);

// Writes the result frame on `fd` (the child's private duplicate of its standard output).
Result<void> write_npu_preparation_result(const supertonic::NpuNativePreparation& result, int fd);

// ---- The parent's side ------------------------------------------------------------------------

// What one child run left behind.
struct CollectedOutput {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// Each stream keeps its last bytes up to this: the frame is the child's last output.
inline constexpr std::size_t kNpuOutputKept = 4u << 20;

// The program uses the defaults; tests shorten the limit or start a stand-in child.
struct NpuChildHooks {
  std::string program = self_exe;
  std::chrono::milliseconds limit = std::chrono::seconds(1800);
  std::chrono::milliseconds poll = std::chrono::milliseconds(50);
  // Asked at every poll; true ends the preparation as interrupted (the child is killed).
  std::function<bool()> stop;
};

Result<supertonic::NpuNativePreparation> run_npu_preparation_child(
    const NpuPreparationRequest& request, const NpuChildHooks& hooks = {});

// Drains both pipes while polling the child against the limit and `stop`; a child still running
// at the limit, or when `stop` says so, is killed and reaped.
Result<CollectedOutput> collect_child_output(process::Child& child, std::chrono::milliseconds limit,
                                             std::chrono::milliseconds poll,
                                             const std::function<bool()>& stop = {});

// "; native stdout: …; native stderr: …" for the parts that are not empty.
std::string npu_diagnostics(const CollectedOutput& output);

Result<supertonic::NpuNativePreparation> decode_npu_preparation(const CollectedOutput& output);

// ---- The transaction ----------------------------------------------------------------------------

using NpuPreparationRunner =
    std::function<Result<supertonic::NpuNativePreparation>(const NpuPreparationRequest&)>;

// The file-system operations of the transaction; tests fail them one at a time.
struct NpuPreparationSeams {
  std::function<std::string()> preparation_id;  // default: fresh_id()
  std::function<Result<void>(const fs::path& from, const fs::path& to)> rename;
  std::function<Result<void>(const fs::path& path)> remove_all;  // a link goes as a link
};

inline constexpr std::size_t kNpuCompilePasses = 5;

// Nothing when the configuration does not ask for a prepared NPU cache; otherwise the state read
// after preparing (or only verifying) it. The configuration's backend section is replaced by the
// resolved one first.
Result<std::optional<supertonic::NpuCacheState>> prepare_npu_cache(config::Config& config,
                                                                   const paths::AppPaths& paths);
Result<std::optional<supertonic::NpuCacheState>> prepare_npu_cache_with(
    config::Config& config, const paths::AppPaths& paths, const NpuPreparationRunner& runner,
    const NpuPreparationSeams& seams = {});

// Whether `path` is one this preparation formed and may remove: inside `layout_dir`, named by a
// 64-digit fingerprint, ".prepare-<id>" or ".backup-<id>", and a directory or a link. Otherwise
// "refusing to remove <path>: not an NPU cache directory of this preparation".
Result<void> check_removable(const fs::path& path, const fs::path& layout_dir, std::string_view id);

}  // namespace kestrune::runtime_inventory
