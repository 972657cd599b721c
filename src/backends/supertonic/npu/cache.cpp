/*
 * Decides whether a configuration needs the static-shape Intel NPU cache, names that cache's
 * directory by a SHA-256 fingerprint, and writes or checks the manifest of compiled-model blobs
 * kept there. The fingerprint covers the shape plan constants, the model name and backend options,
 * every model and voice file, the catalog pins and the discovered OpenVINO files, so a change to
 * any of them points at a different directory. After preparation has compiled the blobs,
 * write_npu_cache_manifest lists them and records the manifest. npu_cache_state later recomputes
 * the fingerprint, and check_manifest compares the manifest with both the current plan and the
 * directory's real .blob listing from cache_blobs. Every filesystem probe here uses stat, so links
 * are followed.
 */
#include "backends/supertonic/npu/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "backends/supertonic/model_files.hpp"
#include "backends/supertonic/static_shapes.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

namespace {

// Read buffer size for fingerprint_contents, 128 KiB.
constexpr std::size_t kPiece = 131072;
// The largest cache manifest read. The preparation writes about a kilobyte.
constexpr std::uint64_t kNpuCacheManifestLimit = 1024 * 1024;

std::string display(const fs::path& path) { return text::lossy_utf8(path.string()); }

// Little-endian bytes at a fixed width, built by shifts, so the hash does not depend on the host's
// byte order; v = 1 feeds 01 00 00 00.
void feed_u32(sha256::Hasher& h, std::uint32_t v) {
  std::array<unsigned char, 4> bytes;
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  h.update(bytes.data(), bytes.size());
}

void feed_u64(sha256::Hasher& h, std::uint64_t v) {
  std::array<unsigned char, 8> bytes;
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  h.update(bytes.data(), bytes.size());
}

// Both std::map and nlohmann::json objects keep keys sorted, so equal options always give the same
// text. dump throws on strings that are not valid UTF-8, and the catch turns that into an error.
Result<std::string> compact_options(const std::map<std::string, std::string>& options) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : options) object[key] = value;
    return object.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A file that exists as a regular file (links followed).
bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The size of a file, or nothing when it cannot be read.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

using DirId = std::pair<dev_t, ino_t>;

// Recursive walk that gathers paths relative to `root`. `on_path` holds the (device, inode) of
// each directory on the current descent, so a link back to an ancestor is caught by identity
// rather than by name.
Result<void> walk(const fs::path& root, const fs::path& rel, std::vector<DirId>& on_path,
                  std::vector<fs::path>& out) {
  const fs::path dir = rel.empty() ? root : root / rel;
  const std::string context = "read OpenVINO cache " + display(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail_os(context);
  const DirId id{st.st_dev, st.st_ino};
  // A directory already on the way down is a link cycle: following it would never end.
  if (std::find(on_path.begin(), on_path.end(), id) != on_path.end())
    return fail_os(context, ELOOP);
  on_path.push_back(id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail_os(context, ec.value());
  // increment(ec) reports a failure through ec, which the next loop test or the check after the
  // loop turns into an error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_os(context, ec.value());
    const fs::path name = it->path().filename();
    const fs::path child = rel.empty() ? name : rel / name;
    // A link to a directory counts as a directory here and is descended into. Anything else whose
    // name ends in .blob is collected.
    if (is_dir(it->path())) {
      TRY(walk(root, child, on_path, out));
    } else if (name.extension() == ".blob") {
      out.push_back(child);
    }
  }
  if (ec) return fail_os(context, ec.value());
  // Pops only on success; any failure abandons the whole walk, so a stale entry is never seen.
  on_path.pop_back();
  return {};
}

Result<void> write_file(const fs::path& path, std::string_view contents) {
  // O_TRUNC overwrites any leftover temporary file from an earlier write that failed.
  Fd fd = TRY(Fd::open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TRY(write_all(fd.get(), contents));
  return {};
}

// Used only once the static plan applies, so `required` is always true. The fingerprint and
// directory are filled in only when they were computed.
NpuCacheState not_ready(const Error& error, std::optional<std::string> fingerprint = std::nullopt,
                        std::optional<fs::path> directory = std::nullopt) {
  NpuCacheState state;
  state.required = true;
  state.ready = false;
  state.fingerprint = std::move(fingerprint);
  state.directory = std::move(directory);
  state.detail = error.render();
  return state;
}

// Checks component by component, so "a/../b" is caught but a file named "a..b" is not.
bool has_parent_component(const fs::path& path) {
  for (const fs::path& part : path)
    if (part == "..") return true;
  return false;
}

// Steps after the fingerprint, on the cache directory `dir`.
Result<std::vector<fs::path>> check_manifest(const std::string& fingerprint, const fs::path& dir) {
  const fs::path manifest_path = dir / kNpuCacheManifestName;
  const std::string context = "read NPU cache manifest " + display(manifest_path);
  const std::string text =
      TRY(read_regular(manifest_path.string(), FileRules::own(kNpuCacheManifestLimit)), context);
  const NpuCacheManifest manifest = TRY(NpuCacheManifest::parse(text));

  // The bucket array is copied into a vector so it compares directly with the manifest's vector.
  const std::vector<std::int64_t> buckets(kStaticLatentBuckets.begin(), kStaticLatentBuckets.end());
  // Any difference in schema, fingerprint or shape plan means the blobs were compiled for
  // something else.
  if (manifest.schema != kNpuCacheSchema || manifest.fingerprint != fingerprint ||
      manifest.text_bucket != kStaticTokenLength || manifest.latent_buckets != buckets ||
      manifest.compiled_models != kNpuCompiledModels)
    return fail("NPU cache manifest does not match the active runtime, model, and shape plan");
  if (manifest.blobs.size() != kNpuCompiledModels)
    return fail(fmt::format("NPU cache manifest records {} compiled-model blobs; expected {}",
                            manifest.blobs.size(), kNpuCompiledModels));
  std::vector<fs::path> entries;
  for (const std::string& blob : manifest.blobs) {
    fs::path entry(blob);
    if (!entry.is_relative() || has_parent_component(entry))
      return fail("NPU cache manifest contains an unsafe compiled-model path");
    entries.push_back(std::move(entry));
  }
  // Sorting and removing duplicates must still leave ten entries, because the count was already
  // checked to be ten.
  std::vector<fs::path> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.size() != kNpuCompiledModels)
    return fail("NPU cache manifest contains duplicate compiled-model blobs");
  for (const fs::path& entry : entries) {
    const fs::path blob = dir / entry;
    // A size that cannot be read counts as non-empty; only a file known to be zero bytes fails.
    if (!is_regular(blob) || size_of(blob).value_or(1) == 0)
      return fail("NPU cache manifest references missing or empty compiled-model blobs");
  }
  // cache_blobs returns sorted relative paths, so equality with the sorted manifest entries means
  // the directory holds exactly these ten .blob files and no others.
  const std::vector<fs::path> listed = TRY(cache_blobs(dir));
  if (listed.size() != kNpuCompiledModels ||
      !std::equal(listed.begin(), listed.end(), sorted.begin()))
    return fail("NPU cache directory does not exactly match its compiled-model manifest");
  // Returned in manifest order and joined to `dir`, unlike the sorted listing used for comparison.
  std::vector<fs::path> blobs;
  for (const fs::path& entry : entries) blobs.push_back(dir / entry);
  return blobs;
}

}  // namespace

bool uses_static_npu_shapes(const config::Config& config) {
  return config.backend.kind == "supertonic" &&
         config.backend.runtime == backend::Runtime::Openvino &&
         text::equals_ignore_ascii_case(text::trim(config.backend.device), "npu");
}

Result<void> fingerprint_contents(sha256::Hasher& hasher, const fs::path& path) {
  const std::string shown = display(path);
  // The path text goes in before the content, so the same bytes at a different configured path
  // give a different fingerprint.
  hasher.update(shown);
  // Hashed piece by piece, so no size limit; a FIFO or device in the model's place must not
  // stall or feed the hash without end.
  const OpenedFile file =
      TRY(open_regular(path.string(), FileRules::user(kUnlimitedBytes)), "open " + shown);
  const Fd& fd = file.fd;
  std::vector<char> buffer(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read cut short by a signal is retried; any other read error ends the fingerprint with an
      // error.
      if (errno == EINTR) continue;
      return fail_os("read " + shown);
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> npu_cache_fingerprint(const config::Config& config,
                                          const paths::AppPaths& paths) {
  if (!uses_static_npu_shapes(config))
    return fail("Intel NPU cache preparation requires runtime=openvino and device=npu");
  sha256::Hasher h = TRY(sha256::Hasher::create());
  // Plan constants go in first, so changing the schema, token length or any latent bucket gives a
  // new directory even when no file changes.
  h.update(kNpuCacheVersion);
  feed_u32(h, kNpuCacheSchema);
  feed_u64(h, static_cast<std::uint64_t>(kStaticTokenLength));
  for (std::int64_t bucket : kStaticLatentBuckets) feed_u64(h, static_cast<std::uint64_t>(bucket));
  h.update(config.model.name);
  h.update(TRY(compact_options(config.backend.options)));

  const fs::path model_dir = config.model_directory(paths);
  // Six model files in a fixed order, then the ten voice files in kVoiceNames order; any one that
  // is missing or unreadable fails the fingerprint.
  for (const std::string* file :
       {&config.model.supertonic.duration_predictor, &config.model.supertonic.text_encoder,
        &config.model.supertonic.vector_estimator, &config.model.supertonic.vocoder,
        &config.model.supertonic.tts_json, &config.model.supertonic.unicode_indexer})
    TRY(fingerprint_contents(h, model_dir / *file));
  const fs::path style_dir = model_dir / config.model.supertonic.voice_style;
  for (std::string_view voice : kVoiceNames)
    TRY(fingerprint_contents(h, style_dir / (std::string(voice) + ".json")));

  // Models with no catalog entry skip this part; for a catalogued model, the pinned revision and
  // each file's path, size and digest are hashed.
  if (const catalog::ModelSpec* spec = catalog::model(config.model.name)) {
    h.update(spec->source_revision);
    for (const catalog::ModelFile& file : spec->files) {
      h.update(file.path);
      feed_u64(h, file.size);
      h.update(file.sha256);
    }
  }

  // Only the OpenVINO files take part: the audio.cpp provider is not searched for.
  const runtime::LibraryPathReport report = runtime::discover(
      runtime::LibrarySettings::from(config.backend), paths.config_file,
      runtime::ProcessInputs::from_process(), runtime::LibraryNeeds::openvino_only());
  for (const std::optional<fs::path>* located :
       {&report.openvino_library, &report.openvino_plugins}) {
    // A library or plugins file that discovery did not find is skipped, not treated as an error.
    if (!*located) continue;
    const fs::path& path = **located;
    TRY(fingerprint_contents(h, path));
    // When the plugins file is plugins.xml, the NPU plugin library next to it is also hashed if it
    // exists.
    if (path.filename() == "plugins.xml" && path.has_parent_path()) {
      const fs::path plugin = path.parent_path() / kNpuPluginName;
      if (is_regular(plugin)) TRY(fingerprint_contents(h, plugin));
    }
  }
  return h.finish_hex();
}

Result<fs::path> npu_cache_directory(const config::Config& config, const paths::AppPaths& paths) {
  // Recomputes the full fingerprint, which means reading every hashed file again, so each call
  // costs that much I/O.
  const std::string fingerprint = TRY(npu_cache_fingerprint(config, paths));
  return fs::path(paths.cache_dir) / kNpuCacheLayout / fingerprint;
}

Result<std::vector<fs::path>> cache_blobs(const fs::path& dir) {
  std::vector<fs::path> out;
  // A missing path, or one that is not a directory, gives an empty list rather than an error.
  if (!is_dir(dir)) return out;
  std::vector<DirId> on_path;
  TRY(walk(dir, fs::path(), on_path, out));
  std::sort(out.begin(), out.end());
  return out;
}

Result<NpuCacheManifest> NpuCacheManifest::parse(std::string_view text) {
  const json::Value value = TRY(json::parse(text));
  NpuCacheManifest m;
  json::ObjectReader in(value, "struct NpuCacheManifest");
  in.required("schema", m.schema)
      .required("fingerprint", m.fingerprint)
      .required("text_bucket", m.text_bucket)
      .required("latent_buckets", m.latent_buckets)
      .required("compiled_models", m.compiled_models)
      .required("blobs", m.blobs);
  TRY(in.finish());
  return m;
}

std::string NpuCacheManifest::to_json() const {
  // ordered_json keeps insertion order, so the keys are written in the order assigned below.
  nlohmann::ordered_json out;
  out["schema"] = schema;
  out["fingerprint"] = fingerprint;
  out["text_bucket"] = text_bucket;
  out["latent_buckets"] = latent_buckets;
  out["compiled_models"] = compiled_models;
  out["blobs"] = blobs;
  return out.dump(2);
}

Result<std::vector<fs::path>> write_npu_cache_manifest(const config::Config& config,
                                                       const paths::AppPaths& paths,
                                                       const fs::path& dir) {
  // The fingerprint is taken now, so the manifest passes later checks only if nothing hashed
  // changes after this point.
  const std::string fingerprint = TRY(npu_cache_fingerprint(config, paths));
  std::vector<fs::path> blobs = TRY(cache_blobs(dir));
  if (blobs.size() != kNpuCompiledModels)
    return fail(fmt::format("OpenVINO NPU preparation created {} .blob files in {}; expected {}",
                            blobs.size(), display(dir), kNpuCompiledModels));
  for (const fs::path& blob : blobs)
    if (size_of(dir / blob) == std::optional<std::uint64_t>(0))
      return fail("OpenVINO NPU preparation created an empty compiled-model blob");
  NpuCacheManifest manifest;
  manifest.schema = kNpuCacheSchema;
  manifest.fingerprint = fingerprint;
  manifest.text_bucket = kStaticTokenLength;
  manifest.latent_buckets.assign(kStaticLatentBuckets.begin(), kStaticLatentBuckets.end());
  manifest.compiled_models = kNpuCompiledModels;
  // Stored relative and in cache_blobs' sorted order, which is the form check_manifest compares
  // against.
  for (const fs::path& blob : blobs) manifest.blobs.push_back(display(blob));
  const fs::path tmp = dir / (std::string(kNpuCacheManifestName) + ".tmp");
  TRY(write_file(tmp, manifest.to_json()));
  // Writing to a temporary file and renaming it within one directory replaces the manifest in one
  // step, so a reader sees either the old file or the complete new one, never a partial write.
  if (::rename(tmp.c_str(), (dir / kNpuCacheManifestName).c_str()) != 0)
    return fail(Error::last_os());
  return blobs;
}

std::string NpuCacheState::to_json() const {
  nlohmann::ordered_json out;
  out["required"] = required;
  out["ready"] = ready;
  // An absent fingerprint or directory becomes JSON null rather than an empty string.
  out["fingerprint"] = fingerprint ? nlohmann::ordered_json(*fingerprint) : nullptr;
  out["directory"] = directory ? nlohmann::ordered_json(display(*directory)) : nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const fs::path& blob : blobs) list.push_back(display(blob));
  out["blobs"] = std::move(list);
  out["detail"] = text::lossy_utf8(detail);
  return out.dump(2);
}

NpuCacheState npu_cache_state(const config::Config& config, const paths::AppPaths& paths) {
  // Other runtimes and devices do not use the cache, so they are reported as ready with no
  // fingerprint or directory.
  if (!uses_static_npu_shapes(config)) {
    NpuCacheState state;
    state.required = false;
    state.ready = true;
    state.detail = "static NPU cache is not required for this runtime/device";
    return state;
  }
  auto fingerprint = npu_cache_fingerprint(config, paths);
  // When the fingerprint fails, for example because a model file cannot be read, the state has
  // neither a fingerprint nor a directory.
  if (!fingerprint) return not_ready(fingerprint.error());
  const fs::path dir = fs::path(paths.cache_dir) / kNpuCacheLayout / *fingerprint;
  auto blobs = check_manifest(*fingerprint, dir);
  // The fingerprint was computed, so the state shows which directory was checked along with the
  // reason it is not ready.
  if (!blobs) return not_ready(blobs.error(), *fingerprint, dir);
  NpuCacheState state;
  state.required = true;
  state.ready = true;
  state.fingerprint = *fingerprint;
  state.directory = dir;
  state.detail = fmt::format("{} prepared OpenVINO cache blobs", blobs->size());
  state.blobs = std::move(*blobs);
  return state;
}

}  // namespace kestrune::supertonic
