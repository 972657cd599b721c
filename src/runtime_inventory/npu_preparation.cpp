/*
 * Prepares the OpenVINO NPU compiled-model cache in a separate process and installs it as a
 * transaction. The parent serialises a request and starts "__npu-precompile" with it. The child
 * rediscovers the runtime, compiles and writes its result between begin and end frame markers. The
 * parent keeps the tail of both output streams and decodes the last frame, attaching trimmed
 * native output as diagnostics. Transaction compiles into a staging sibling of the target,
 * repeating passes until every cache blob is on disk, writes the manifest and swaps the staging
 * directory in with a backup. It then verifies that every model loads from cache and rolls back on
 * failure. Every removal must first pass check_removable.
 */
#include "runtime_inventory/npu_preparation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <system_error>
#include <utility>
#include <vector>

#include "backends/audio_cpp/provider_probe.hpp"
#include "base/fd.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "runtime/discovery.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace kestrune::runtime_inventory {

namespace st = supertonic;

// ---- Request ------------------------------------------------------------------------------------

Result<std::string> NpuPreparationRequest::to_json() const {
  // Any failure to serialise the configuration or paths aborts before the JSON object is built.
  json::Value config_value = TRY(config.to_json_value());
  json::Value paths_value = TRY(paths.to_json_value());
  json::Value value = json::Value::object({
      {"config", std::move(config_value)},
      {"paths", std::move(paths_value)},
      {"cache_dir", json::Value(cache_dir.string())},
      {"require_cache_hits", json::Value(require_cache_hits)},
  });
  return json::write_compact(value);
}

Result<NpuPreparationRequest> NpuPreparationRequest::parse(std::string_view text) {
  // All four members are required. The cache directory is read as a string and converted to a path
  // after the reader succeeds.
  const json::Value value = TRY(json::parse(text));
  NpuPreparationRequest out;
  std::string cache_dir;
  json::ObjectReader in(value, "struct NpuPreparationRequest");
  in.required("config", out.config)
      .required("paths", out.paths)
      .required("cache_dir", cache_dir)
      .required("require_cache_hits", out.require_cache_hits);
  TRY(in.finish());
  out.cache_dir = cache_dir;
  return out;
}

// ---- Child
// ----------------------------------------------------------------------------------------

Result<st::NpuNativePreparation> npu_child(NpuPreparationRequest request) {
  // The child runs its own discovery from the request's backend table, so the runtime it loads
  // comes from the same settings the parent resolved.
  const fs::path config_file = request.paths.config_file;
  const runtime::LibraryPathReport report = runtime::discover(request.config.backend, config_file);
  runtime::OpenvinoRuntimePaths runtime =
      TRY(runtime::resolve_openvino_runtime(request.config.backend, config_file, report));
  return st::prepare_npu_cache_native(request.config, request.paths, std::move(runtime),
                                      request.cache_dir, request.require_cache_hits);
}

// The body is framed by the begin and end markers. If a write fails partway, the parent sees a
// missing or incomplete frame and reports it.
Result<void> write_npu_preparation_result(const st::NpuNativePreparation& result, int fd) {
  const std::string body = TRY(result.to_json());
  TRY(write_all(fd, kNpuFrameBegin));
  TRY(write_all(fd, body));
  TRY(write_all(fd, kNpuFrameEnd));
  // The writes go straight to the descriptor: no buffer is left to flush.
  return {};
}

// ---- Parent
// ---------------------------------------------------------------------------------------

Result<CollectedOutput> collect_child_output(process::Child& child, std::chrono::milliseconds limit,
                                             std::chrono::milliseconds poll,
                                             const std::function<bool()>& stop) {
  // Both streams keep their last kNpuOutputKept bytes, so a result frame written at the end
  // survives however much the native code prints before it.
  const process::CaptureLimit keep{kNpuOutputKept, process::Keep::Last};
  process::CaptureOutcome outcome = TRY(process::capture(child, limit, keep, keep, poll, stop));
  // An interruption by `stop` is reported before any timeout check.
  if (outcome.stopped) return fail("NPU cache preparation was interrupted");
  if (!outcome.status)
    return fail(fmt::format("NPU cache preparation timed out after {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  return CollectedOutput{*outcome.status, std::move(outcome.out.data), std::move(outcome.err.data)};
}

std::string npu_diagnostics(const CollectedOutput& output) {
  // Everything from the last begin marker on is cut, so the frame itself never appears among the
  // diagnostics.
  std::string_view raw_out = output.out;
  if (auto at = raw_out.rfind(kNpuFrameBegin); at != std::string_view::npos)
    raw_out = raw_out.substr(0, at);
  const std::string out = text::lossy_utf8(raw_out);
  const std::string err = text::lossy_utf8(output.err);
  std::string suffix;
  // Each non-empty stream adds its own "; native …: " part, so the suffix is empty when the child
  // printed nothing.
  if (auto s = text::trim(out); !s.empty()) suffix += fmt::format("; native stdout: {}", s);
  if (auto s = text::trim(err); !s.empty()) suffix += fmt::format("; native stderr: {}", s);
  return suffix;
}

Result<st::NpuNativePreparation> decode_npu_preparation(const CollectedOutput& output) {
  const std::string diagnostics = npu_diagnostics(output);
  // On a failed exit the frame is not read at all, even if one was written.
  if (!output.status.success()) {
    std::string message =
        fmt::format("NPU cache preparation terminated: {}", output.status.describe());
    if (!diagnostics.empty()) message += ": " + diagnostics;
    return fail(std::move(message));
  }
  const std::string_view out = output.out;
  // The last begin marker is used with the first end marker after it, so any marker text printed
  // earlier is ignored.
  const auto begin = out.rfind(kNpuFrameBegin);
  if (begin == std::string_view::npos)
    return fail("NPU cache preparation returned no result frame" + diagnostics);
  const std::string_view after = out.substr(begin + kNpuFrameBegin.size());
  const auto end = after.find(kNpuFrameEnd);
  if (end == std::string_view::npos)
    return fail("NPU cache preparation returned an incomplete result frame" + diagnostics);
  return TRY(st::NpuNativePreparation::parse(after.substr(0, end)),
             "read isolated NPU preparation evidence" + diagnostics);
}

Result<st::NpuNativePreparation> run_npu_preparation_child(const NpuPreparationRequest& request,
                                                           const NpuChildHooks& hooks) {
  // The program check comes first, so nothing is serialised for a run that cannot start.
  if (hooks.program.empty())
    return fail(Error("no program to start").context("locate Kestrune executable"));
  // Relative or empty directories are refused here rather than put on the loader's path.
  const std::string loader_path =
      TRY(audio_cpp::join_library_path(request.config.backend.library_dirs));
  std::string json = TRY(request.to_json());

  // Unlike the inventory probe, stderr is piped here so native messages can become diagnostics.
  process::Command cmd(hooks.program, {"__npu-precompile", std::move(json)});
  cmd.env["LD_LIBRARY_PATH"] = loader_path;
  cmd.in = process::Stdio::Inherit;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  // A compile outliving the setup that asked for it would hold the NPU and keep filling a
  // staging directory nobody will install; the child stays in our group so Ctrl-C reaches it.
  cmd.hooks.push_back(process::parent_death_signal(SIGKILL));
  // Checked in the child, this covers a parent that died before the death signal was armed.
  cmd.hooks.push_back(process::parent_still_alive("NPU cache preparation lost its parent"));
  process::Child child = TRY(process::Child::start(cmd), "start isolated NPU cache preparation");
  // Both pipes must exist, because collection reads both streams.
  if (!child.stdout_pipe()) return fail(Error("no pipe").context("capture NPU preparation stdout"));
  if (!child.stderr_pipe()) return fail(Error("no pipe").context("capture NPU preparation stderr"));
  const CollectedOutput output =
      TRY(collect_child_output(child, hooks.limit, hooks.poll, hooks.stop));
  return decode_npu_preparation(output);
}

// ---- Transaction
// ----------------------------------------------------------------------------------

namespace {

std::string shown(const fs::path& p) { return runtime::display_path(p); }

// rename(2) replaces atomically only within one filesystem. Staging and backup are siblings of the
// target, so every move stays inside one directory.
Result<void> rename_directory(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

// lstat runs first, so a symlink is unlinked itself and its target's contents are never touched. A
// missing path fails here.
Result<void> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
    return {};
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

// Accepts exactly 64 lowercase hexadecimal characters; upper case is refused.
bool is_fingerprint_name(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// stat follows links; exists_here uses lstat, so a dangling symlink still counts as present there.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every check a pass result must meet; verifications require the whole set of blobs.
Result<void> check_preparation(const st::NpuNativePreparation& prep, bool all_blobs) {
  // The compiled count must be exact. A compile pass needs at least one blob, while a verification
  // needs exactly kNpuCompiledModels blobs.
  if (prep.compiled_models != st::kNpuCompiledModels)
    return fail(fmt::format("NPU preparation covered {} compiled graph-shape keys; expected {}",
                            prep.compiled_models, st::kNpuCompiledModels));
  const std::size_t count = prep.cache_blobs.size();
  if (count == 0 || (all_blobs && count != st::kNpuCompiledModels))
    return fail(fmt::format("NPU preparation returned {} compiled-model cache blobs; expected {}",
                            count, st::kNpuCompiledModels));
  return {};
}

// Holds references to the config, paths and runner, so all three must outlive it. Staging and
// backup are named ".prepare-<id>" and ".backup-<id>" beside the target, and the id comes from the
// seam or fresh_id.
class Transaction {
 public:
  Transaction(const config::Config& config, const paths::AppPaths& paths,
              const NpuPreparationRunner& runner, const NpuPreparationSeams& seams, fs::path target)
      : config_(config), paths_(paths), runner_(runner), target_(std::move(target)) {
    rename_ = seams.rename ? seams.rename : rename_directory;
    remove_ = seams.remove_all ? seams.remove_all : remove_tree;
    id_ = seams.preparation_id ? seams.preparation_id() : fresh_id();
    parent_ = target_.parent_path();
    staging_ = parent_ / (".prepare-" + id_);
    backup_ = parent_ / (".backup-" + id_);
  }

  // Runs against the existing target with cache hits required and moves nothing.
  Result<st::NpuCacheState> verify_only() {
    st::NpuNativePreparation prep = TRY(run(target_, true));
    TRY(check_preparation(prep, true), "verify prepared OpenVINO NPU cache in an isolated process");
    return st::npu_cache_state(config_, paths_);
  }

  Result<st::NpuCacheState> install() {
    if (parent_.empty() || target_.filename().empty())
      return fail("NPU cache target has no parent");
    std::error_code ec;
    fs::create_directories(parent_, ec);
    if (ec)
      return fail_os(fmt::format("create NPU cache directory {}", shown(parent_)), ec.value());
    // mkdir fails if the staging name already exists, so two preparations never share one staging
    // directory.
    if (::mkdir(staging_.c_str(), 0777) != 0)
      return fail_os(fmt::format("create staging NPU cache {}", shown(staging_)));
    // Any failed step sends its error through cleanup, which removes what is left of staging.
    if (auto done = staged_steps(); !done) return fail(cleanup(std::move(done.error())));
    const st::NpuCacheState state = st::npu_cache_state(config_, paths_);
    // The cache state is read back from disk after installation, independent of what the child
    // reported.
    if (!state.ready)
      return fail(fmt::format("prepared NPU cache failed validation: {}", state.detail));
    return state;
  }

 private:
  Result<st::NpuNativePreparation> run(const fs::path& dir, bool require_cache_hits) {
    return runner_(NpuPreparationRequest{config_, paths_, dir, require_cache_hits});
  }

  Result<void> remove_checked(const fs::path& path) {
    // Only paths directly inside the cache's layout directory with the allowed names can be
    // removed.
    TRY(check_removable(path, fs::path(paths_.cache_dir) / st::kNpuCacheLayout, id_));
    return remove_(path);
  }

  // Steps that leave a staging directory to clean up when they fail.
  Result<void> staged_steps() {
    // Each pass compiles into staging without requiring cache hits. What counts is the number of
    // blobs actually on disk, not the number reported. For example, with kNpuCompilePasses at 3, a
    // third pass still short of the full count fails with that count.
    for (std::size_t pass = 1;; ++pass) {
      st::NpuNativePreparation prep = TRY(run(staging_, false));
      TRY(check_preparation(prep, false),
          fmt::format("compile OpenVINO models for Intel NPU (pass {} of {})", pass,
                      kNpuCompilePasses));
      const std::size_t count = TRY(st::cache_blobs(staging_)).size();
      if (count == st::kNpuCompiledModels) break;
      if (pass == kNpuCompilePasses)
        return fail(fmt::format(
            "OpenVINO persisted {} of {} required NPU cache blobs after {} complete static-plan "
            "passes; close other applications using the NPU, then retry `kestrune setup cache "
            "--prepare`",
            count, st::kNpuCompiledModels, kNpuCompilePasses));
    }
    TRY(st::write_npu_cache_manifest(config_, paths_, staging_));

    // stat follows links, so a symlinked existing cache also takes the backup route.
    const bool previous = exists_following(target_);
    const std::string install_context =
        fmt::format("install prepared NPU cache at {}", shown(target_));
    if (!previous) {
      TRY(rename_(staging_, target_), install_context);
    } else {
      // The previous cache is moved aside first. If the new one cannot take its place, the backup
      // is renamed back. If that also fails, both errors are reported and the backup stays under
      // its own name.
      TRY(rename_(target_, backup_),
          fmt::format("move previous NPU cache {} to {}", shown(target_), shown(backup_)));
      if (auto moved = rename_(staging_, target_); !moved) {
        if (auto restored = rename_(backup_, target_); !restored)
          return fail(std::move(restored.error())
                          .context(fmt::format("restore previous NPU cache {} after install "
                                               "failed: {}",
                                               shown(target_), moved.error().render())));
        return fail(std::move(moved.error()).context(install_context));
      }
    }

    auto verified = [&]() -> Result<void> {
      // Verification runs against the installed target with cache hits required, so every model
      // must load from the persisted blobs.
      st::NpuNativePreparation prep = TRY(run(target_, true));
      return check_preparation(prep, true);
    }();
    if (!verified) {
      Error failure = std::move(verified.error())
                          .context("verify OpenVINO loads every prepared NPU model from cache");
      // The rejected cache is removed before the backup returns. If the removal fails, the backup
      // is left in place and the failure is reported as context.
      auto rollback = [&]() -> Result<void> {
        TRY(remove_checked(target_), fmt::format("remove rejected NPU cache {}", shown(target_)));
        if (previous)
          TRY(rename_(backup_, target_),
              fmt::format("restore previous NPU cache {}", shown(target_)));
        return {};
      }();
      if (!rollback)
        return fail(std::move(failure).context(
            fmt::format("NPU cache rollback also failed: {}", rollback.error().render())));
      return fail(std::move(failure));
    }

    // The backup is removed only after verification passes. A failure here is still reported, even
    // though the verified cache is already at the target.
    if (previous)
      TRY(remove_checked(backup_), fmt::format("remove superseded NPU cache {}", shown(backup_)));
    return {};
  }

  Error cleanup(Error error) {
    // Once staging has been renamed to the target, neither check finds it and the error passes
    // through unchanged.
    if (!exists_following(staging_) && !exists_here(staging_)) return error;
    if (auto removed = remove_checked(staging_); !removed)
      return std::move(error).context(
          fmt::format("partial NPU cache cleanup also failed: {}", removed.error().render()));
    return error;
  }

  const config::Config& config_;
  const paths::AppPaths& paths_;
  const NpuPreparationRunner& runner_;
  std::function<Result<void>(const fs::path&, const fs::path&)> rename_;
  std::function<Result<void>(const fs::path&)> remove_;
  fs::path target_, parent_, staging_, backup_;
  std::string id_;
};

}  // namespace

// The parent must equal the layout directory by lexical comparison, and the id must be non-empty.
// The name must be a fingerprint, or this id's staging or backup name, and lstat must show a
// directory or a symlink. For id "abc", "<layout>/.prepare-abc" passes and "<layout>/.prepare-xyz"
// is refused.
Result<void> check_removable(const fs::path& path, const fs::path& layout_dir,
                             std::string_view id) {
  auto refuse = [&] {
    return fail(fmt::format("refusing to remove {}: not an NPU cache directory of this preparation",
                            shown(path)));
  };
  if (path.parent_path() != layout_dir || id.empty()) return refuse();
  const std::string name = path.filename().string();
  const std::string ids(id);
  if (!is_fingerprint_name(name) && name != ".prepare-" + ids && name != ".backup-" + ids)
    return refuse();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
    return refuse();
  return {};
}

Result<std::optional<st::NpuCacheState>> prepare_npu_cache_with(config::Config& config,
                                                                const paths::AppPaths& paths,
                                                                const NpuPreparationRunner& runner,
                                                                const NpuPreparationSeams& seams) {
  // A configuration without static NPU shapes yields an empty optional, and nothing is touched.
  if (!st::uses_static_npu_shapes(config)) return std::optional<st::NpuCacheState>();
  // The caller's configuration is modified: its backend is replaced by the resolved table that the
  // child and the cache directory use.
  config.backend = resolve(config.backend, paths.config_file);
  fs::path target = TRY(st::npu_cache_directory(config, paths));
  Transaction transaction(config, paths, runner, seams, std::move(target));
  // A cache that already validates is verified in place, not rebuilt.
  if (st::npu_cache_state(config, paths).ready) {
    st::NpuCacheState state = TRY(transaction.verify_only());
    return std::optional<st::NpuCacheState>(std::move(state));
  }
  st::NpuCacheState state = TRY(transaction.install());
  return std::optional<st::NpuCacheState>(std::move(state));
}

Result<std::optional<st::NpuCacheState>> prepare_npu_cache(config::Config& config,
                                                           const paths::AppPaths& paths) {
  // The default runner uses the default child hooks for program, limit, poll and stop.
  return prepare_npu_cache_with(config, paths, [](const NpuPreparationRequest& request) {
    return run_npu_preparation_child(request);
  });
}

}  // namespace kestrune::runtime_inventory
