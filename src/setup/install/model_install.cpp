/*
 * Installs a catalog model as a verified directory under data_dir/models/<id>. install takes the
 * model's install guard, clears what killed installers left behind, returns early when the
 * installed copy already verifies, checks download terms, licence acceptance and disk space, and
 * then stages every pinned file into a hidden ".<id>.install-<pid>" directory. Staging copies from
 * a user-given source or from a per-model download cache, fetching any file that is missing there
 * while checking its size and digest. The licence file and provenance manifest are added, the
 * whole directory is verified, and swap_in puts it in place. Progress is reported through emit,
 * either as JSON lines on standard output or as text on standard error.
 */
#include "setup/install/model_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "base/https.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "setup/install/install_guard.hpp"
#include "setup/install/model_verify.hpp"

namespace kestrune::setup::model {

namespace fs = std::filesystem;
using install_guard::InstallGuard;

namespace {

// Without JSON output, a download-progress event goes out after each further MiB received and once
// more at completion.
constexpr std::uint64_t kProgressStep = 1024 * 1024;
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::chrono::milliseconds kReadTimeout{5000};

// Reads errno, so it must be called straight after the system call whose return code it is given.
Result<void> os_result(int rc) {
  if (rc != 0) return fail(Error::last_os());
  return {};
}

Result<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

// lstat, so a link (even a dangling one) counts as present; swap_in and settle_backups depend on
// this to avoid following a link.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Empty is refused, so a name such as ".x.install-" with no process number never matches.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ".{name}.part-{pid}" beside `destination`.
fs::path temporary_beside(const fs::path& destination) {
  // The process number in the name is what is_part_name later matches; "w.bin" in process 4242
  // becomes ".w.bin.part-4242".
  return destination.parent_path() / ("." + text::lossy_utf8(destination.filename().string()) +
                                      ".part-" + std::to_string(::getpid()));
}

// Writes `text` into a new file (never through a link) and forces it to disk.
Result<void> write_new_file(const fs::path& path, std::string_view text) {
  // O_EXCL fails when anything at all, a link included, is already at the path, so callers remove
  // stale files first.
  Fd fd = TRY(Fd::open(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  TRY(write_all(fd.get(), text));
  return os_result(::fsync(fd.get()));
}

struct Backup {
  fs::path path;
  bool directory = false;  // a real directory, not a link to one
  struct timespec modified {};
};

// Modification time (seconds, then nanoseconds) decides first, and the file name breaks ties so
// the order is total.
bool newer(const Backup& a, const Backup& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return a.path.filename() > b.path.filename();
}

// The copy to put back under the model's name: the first directory that verifies, else the
// newest directory. Links are never put back.
const Backup* backup_to_restore(const std::vector<Backup>& backups,
                                const catalog::ModelSpec& model) {
  // The first directory that verifies, in directory-listing order, wins even when it is not the
  // newest; with no directory entries at all, nullptr is returned.
  const Backup* newest = nullptr;
  for (const Backup& b : backups) {
    if (!b.directory) continue;
    if (verify_directory(b.path, model)) return &b;
    if (newest == nullptr || newer(b, *newest)) newest = &b;
  }
  return newest;
}

// A reinstall on a filesystem without the exchange moves the installed directory aside before
// it renames the new one in; killed between the two, it leaves no model but a backup. Every
// entry touched here was read from the models directory itself and carries the backup name of
// this model; remove_all takes a link away as a link.
void settle_backups(const fs::path& models_dir, const catalog::ModelSpec& model) {
  std::vector<Backup> backups;
  std::error_code ec;
  // An error while listing ends the scan quietly; a missing models directory simply yields no
  // backups.
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_backup_name(name, model.id)) continue;
    const fs::path path = models_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The mode comes from lstat, so a link to a directory is recorded as not a directory and is
    // never restored.
    backups.push_back(Backup{path, S_ISDIR(st.st_mode), st.st_mtim});
  }
  const fs::path target = models_dir / model.id;
  const Backup* restored = nullptr;
  // A backup is restored only while nothing is at the model's name; when the model is already in
  // place, every backup is removed.
  if (!backups.empty() && !exists_no_follow(target)) {
    restored = backup_to_restore(backups, model);
    // RENAME_NOREPLACE is tried first and plain rename after it; when neither succeeds, restored
    // is cleared so that backup is removed along with the rest.
    if (restored != nullptr &&
        ::renameat2(AT_FDCWD, restored->path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
            0 &&
        ::rename(restored->path.c_str(), target.c_str()) != 0) {
      restored = nullptr;
    }
  }
  // Entries are matched by address, which picks out the restored entry exactly.
  for (const Backup& b : backups) {
    if (&b != restored) remove_tree_quietly(b.path);
  }
}

// A killed installer leaves whole copies behind: its staging directory, the previous model
// directory it had moved aside, and the temporary files of its downloads. Under the model's lock
// nobody else can be using them.
void remove_leftovers(const fs::path& models_dir, const fs::path& download_dir,
                      const catalog::ModelSpec& model) {
  // Staging directories go first, so settle_backups and the later space check see only the
  // installed model and its backups.
  std::error_code ec;
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_staging_name(name, model.id)) remove_tree_quietly(models_dir / name);
  }
  settle_backups(models_dir, model);
  // The download scan's loop condition reads ec, so it has to start clear.
  ec.clear();
  for (fs::recursive_directory_iterator it(download_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // ec is cleared after every entry, so one entry whose type cannot be read does not stop the
    // scan.
    if (is_part_name(it->path().filename().string()) && !it->is_directory(ec))
      remove_quietly(it->path());
    ec.clear();
  }
}

// Sums file sizes; a catalog whose sizes add past 2^64 fails rather than wrapping into a small
// total.
Result<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return fail(std::string(install_guard::kSizeOverflow));
  return sum;
}

// Downloads one pinned file into `temporary`, checking size and digest as the bytes arrive.
Result<void> fetch(ProgressFormat format, const catalog::ModelSpec& model,
                   const catalog::ModelFile& pin, const fs::path& temporary) {
  // download has already removed any stale temporary, so O_EXCL fails only when something has
  // appeared since then.
  Fd out = TRY(Fd::open(temporary.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  sha256::Hasher hasher = TRY(sha256::Hasher::create());
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  https::Agent agent;
  agent.connect_timeout = kConnectTimeout;
  agent.read_timeout = kReadTimeout;
  // The agent is given this thread's guard cancellation test.
  agent.check = [] { return install_guard::check_cancelled(); };
  const auto sink = [&](std::string_view chunk) -> Result<void> {
    // The count grows before the check, so an oversized chunk is refused unhashed and unwritten:
    // with pin.size 100, chunks of 60 then 50 give 110 and fail.
    received += chunk.size();
    if (received > pin.size) return fail("download exceeded expected size for " + pin.path);
    hasher.update(chunk);
    TRY(write_all(out.get(), chunk));
    // For a 3.5 MiB file arriving in 64 KiB chunks, events go out at 1, 2 and 3 MiB and at 3.5
    // MiB.
    if (received == pin.size || received - reported >= kProgressStep) {
      TRY(emit(format, "download-progress", model, pin.path, received, pin.size));
      reported = received;
    }
    return {};
  };
  Result<void> got = https::get(agent, pin.url, sink);
  // Only transport errors get the file and URL added as context; errors from the sink, such as the
  // size check, pass through unchanged.
  if (!got) {
    if (got.error().kind() == https::kTransport)
      return fail(std::move(got.error()).context("download " + pin.path + " from " + pin.url));
    return got;
  }
  // A short body gets past the sink, so the total is compared once the data is on disk, and the
  // digest only then.
  TRY(os_result(::fsync(out.get())));
  if (received != pin.size) {
    return fail("downloaded " + std::to_string(received) + " bytes for " + pin.path +
                ", expected " + std::to_string(pin.size));
  }
  if (hasher.finish_hex() != pin.sha256) return fail("download checksum mismatch for " + pin.path);
  return {};
}

Result<void> download(ProgressFormat format, const catalog::ModelSpec& model,
                      const catalog::ModelFile& pin, const fs::path& cache_file) {
  const fs::path parent = cache_file.parent_path();
  // A cache file without a parent directory cannot have a temporary beside it.
  if (parent.empty()) return fail("download has no parent directory");
  TRY(make_directories(parent));
  const fs::path temporary = temporary_beside(cache_file);
  // Clears a temporary this same process number left earlier, since fetch opens it with O_EXCL.
  remove_quietly(temporary);
  TRY(emit(format, "download-start", model, pin.path, std::uint64_t{0}, pin.size));
  Result<void> done = fetch(format, model, pin, temporary);
  // The cache name is taken only after size and digest matched, so the cache never holds an
  // unverified file under its real name.
  if (done) done = os_result(::rename(temporary.c_str(), cache_file.c_str()));
  if (done) done = emit(format, "downloaded", model, pin.path, pin.size, pin.size);
  // Any failure, including a failed progress write, removes the temporary.
  if (!done) remove_quietly(temporary);
  return done;
}

std::string unsafe_path(const std::string& path) { return "model asset has unsafe path " + path; }

Result<void> stage_from_source(const catalog::ModelSpec& model, const fs::path& source,
                               const fs::path& staging, ProgressFormat format) {
  struct stat st {};
  // stat follows links, so a link to a file or directory is accepted as the source.
  const bool found = ::stat(source.c_str(), &st) == 0;
  const bool is_file = found && S_ISREG(st.st_mode);
  const bool is_dir = found && S_ISDIR(st.st_mode);
  // A single-file source serves only models with exactly one pinned file; that file is then used
  // for the pin whatever its path.
  if (is_file && model.files.size() != 1) {
    return fail(model.id + " contains " + std::to_string(model.files.size()) +
                " files; --source must point to a directory with the catalog layout");
  }
  if (!is_file && !is_dir) return fail("model source does not exist: " + source.string());
  for (const catalog::ModelFile& pin : model.files) {
    if (!safe_relative_path(pin.path)) return fail(unsafe_path(pin.path));
    const fs::path file = is_dir ? source / pin.path : source;
    // The source is verified in place and verified again after copying (in copy_verified), so a
    // file that changes between the two fails.
    TRY(verify_pinned_file(file, pin.size, pin.sha256));
    TRY(copy_verified(file, staging / pin.path, pin));
    TRY(emit(format, "source-file", model, pin.path, pin.size, pin.size));
  }
  return {};
}

Result<void> stage_from_cache(const catalog::ModelSpec& model, const fs::path& download_dir,
                              const fs::path& staging, ProgressFormat format) {
  for (const catalog::ModelFile& pin : model.files) {
    if (!safe_relative_path(pin.path)) return fail(unsafe_path(pin.path));
    if (pin.url.empty()) return fail(model.id + " has no download URL for " + pin.path);
    const fs::path cache_file = download_dir / pin.path;
    // A cache file that already verifies is reused without any network request.
    if (verify_pinned_file(cache_file, pin.size, pin.sha256)) {
      TRY(emit(format, "cached", model, pin.path, pin.size, pin.size));
    } else {
      TRY(download(format, model, pin, cache_file));
    }
    TRY(copy_verified(cache_file, staging / pin.path, pin));
  }
  return {};
}

std::uint64_t now_unix_seconds() {
  const std::time_t now = std::time(nullptr);
  // A failed clock read (-1) or a time before the epoch is recorded as 0.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

Result<void> stage(const paths::AppPaths& paths, const catalog::ModelSpec& model,
                   const std::optional<fs::path>& source, ProgressFormat format,
                   const std::optional<std::string>& accepted, const fs::path& staging) {
  if (source) {
    TRY(stage_from_source(model, *source, staging, format));
  } else {
    TRY(stage_from_cache(model, fs::path(paths.data_dir) / "downloads" / model.id, staging,
                         format));
  }
  const std::string license = catalog::license_text(model);
  // The licence file is written and checked against its pinned digest only for these two licence
  // names.
  if (model.license == "OpenRAIL-M" || model.license == "Apache-2.0") {
    const std::optional<std::string> clean = safe_relative_path(model.license_file);
    if (!clean) return fail(unsafe_path(model.license_file));
    const fs::path license_path = staging / model.license_file;
    TRY(make_directories(license_path.parent_path()), "write " + model.id + " model license");
    TRY(write_new_file(license_path, license), "write " + model.id + " model license");
    TRY(verify_pinned_file(license_path, license.size(), model.license_sha256));
  }
  Provenance provenance;
  if (source) provenance.source_path = text::lossy_utf8(source->string());
  std::optional<Acceptance> acceptance;
  // Dereferences accepted; install has already refused a model needing acceptance unless accepted
  // equals its licence.
  if (model.requires_acceptance) acceptance = Acceptance{*accepted, now_unix_seconds()};
  const std::string manifest =
      TRY(manifest_text(model, provenance, acceptance), "write model provenance manifest");
  TRY(write_new_file(staging / kManifestName, manifest), "write model provenance manifest");
  // The finished staging directory must pass the same check used to recognise an installed model.
  return verify_directory(staging, model);
}

// Puts `staging` in place of `target` in one step; the previous directory ends up under the
// staging name and is removed. Filesystems without the exchange get two renames, with the old
// directory moved back when the second fails.
Result<void> swap_in(const fs::path& staging, const fs::path& target, const fs::path& backup) {
  // With a model in place the exchange swaps the two atomically; otherwise NOREPLACE refuses to
  // overwrite anything that appeared since the check.
  const bool replacing = exists_no_follow(target);
  const unsigned flags = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), flags) == 0) {
    if (replacing) remove_tree_quietly(staging);
    return {};
  }
  // Only a filesystem or kernel lacking renameat2 or these flags gets the two-rename fallback;
  // other errors fail.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return fail(Error::os("activate model directory", errno));
  // Between this rename and the next, the model exists only as the backup; settle_backups puts it
  // back after a kill.
  if (replacing) TRY(os_result(::rename(target.c_str(), backup.c_str())));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // The old directory is moved back on failure, and the error of the second rename is the one
    // reported.
    if (replacing) (void)::rename(backup.c_str(), target.c_str());
    return fail(Error::os("activate model directory", err));
  }
  remove_tree_quietly(backup);
  return {};
}

}  // namespace

Result<const catalog::ModelSpec*> catalog_row(const std::string& id) {
  const catalog::ModelSpec* row = catalog::model(id);
  if (row == nullptr) return fail("unknown model " + id + "; run `kestrune setup model --list`");
  return row;
}

fs::path model_directory(const paths::AppPaths& paths, const catalog::ModelSpec& model) {
  return fs::path(paths.data_dir) / "models" / model.id;
}

// Percent of total: 50 of 200 gives 5000/200 = 25; an overflowing product saturates, and a total
// of 0 divides by 1.
std::uint64_t progress_percent(std::uint64_t current, std::uint64_t total) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(current, std::uint64_t{100}, &scaled)) scaled = UINT64_MAX;
  return scaled / (total == 0 ? 1 : total);
}

Result<void> emit(ProgressFormat format, std::string_view event, const catalog::ModelSpec& model,
                  const std::optional<std::string>& file, std::optional<std::uint64_t> current,
                  std::optional<std::uint64_t> total) {
  if (format == ProgressFormat::Json) {
    json::Value line = json::Value::object({{"event", event}, {"model", model.id}});
    if (file) line.add("file", *file);
    if (current) line.add("current", *current);
    if (total) line.add("total", *total);
    std::string text = TRY(json::write_compact(line));
    return write_all(STDOUT_FILENO, text + "\n");
  }
  // Text progress rewrites one stderr line with a carriage return; the "downloaded" event below
  // starts with a newline to end that line.
  if (event == "download-progress" && file && current && total) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%3llu",
                  static_cast<unsigned long long>(progress_percent(*current, *total)));
    return write_all(STDERR_FILENO, "\rDownloading " + *file + ": " + percent + "%");
  }
  std::string text = event == "downloaded" ? "\n" : "";
  text += std::string(event) + ": " + model.id;
  if (file) text += " (" + *file + ")";
  return write_all(STDERR_FILENO, text + "\n");
}

Result<void> copy_verified(const fs::path& source, const fs::path& destination,
                           const catalog::ModelFile& pin) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail("model file has no parent directory");
  TRY(make_directories(parent));
  if (!destination.has_filename()) return fail("model file has no file name");
  // The copy goes to a temporary and is renamed only after it verifies, so the destination name
  // never holds a partial or wrong file.
  const fs::path temporary = temporary_beside(destination);
  remove_quietly(temporary);
  Result<void> done = install_guard::copy(source, temporary);
  if (done) done = verify_pinned_file(temporary, pin.size, pin.sha256);
  if (done) done = os_result(::rename(temporary.c_str(), destination.c_str()));
  if (!done) remove_quietly(temporary);
  return done;
}

bool is_part_name(std::string_view name) {
  const size_t marker = name.rfind(".part-");
  // Requires a leading dot and at least one character before ".part-", then digits only:
  // ".a.part-12" matches, ".part-12" does not.
  if (marker == std::string_view::npos || marker < 2 || name.front() != '.') return false;
  return all_digits(name.substr(marker + 6));
}

bool is_staging_name(std::string_view name, std::string_view id) {
  const std::string prefix = "." + std::string(id) + ".install-";
  return name.starts_with(prefix) && all_digits(name.substr(prefix.size()));
}

bool is_backup_name(std::string_view name, std::string_view id) {
  const std::string prefix = "." + std::string(id) + ".old-";
  return name.starts_with(prefix) && all_digits(name.substr(prefix.size()));
}

Result<fs::path> install(const paths::AppPaths& paths, const catalog::ModelSpec& model,
                         const std::optional<fs::path>& source, ProgressFormat format,
                         const std::optional<std::string>& accepted_license) {
  const fs::path data_dir(paths.data_dir);
  // The guard holds the model's lock until install returns, and its release removes the staging
  // directory on every path.
  InstallGuard guard = TRY(InstallGuard::acquire(data_dir, model.id));
  const fs::path models_dir = data_dir / "models";
  const fs::path download_dir = data_dir / "downloads" / model.id;
  // Runs only under the lock, so no other installer of this model can be using what it removes.
  remove_leftovers(models_dir, download_dir, model);

  const fs::path target = models_dir / model.id;
  // An installed copy that verifies returns before licence and space checks, and with no download.
  if (verify_directory(target, model)) {
    TRY(emit(format, "already-installed", model));
    return target;
  }
  if (!source) {
    bool has_urls = true;
    for (const catalog::ModelFile& f : model.files) has_urls = has_urls && !f.url.empty();
    if (!model.downloadable || !has_urls) {
      return fail(model.id + " is user-supplied only because its model terms are " +
                  model.license_status + "; provide its pinned files with --source");
    }
  }
  // An absent accepted_license never equals the licence, so it is refused here.
  if (model.requires_acceptance && accepted_license != model.license) {
    return fail("installing " + model.id + " requires acceptance of " + model.license +
                "; review " + model.license_url + " and rerun with --accept-license " +
                model.license);
  }
  TRY(make_directories(models_dir));
  TRY(make_directories(data_dir / "downloads"));

  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  for (const catalog::ModelFile& f : model.files) {
    total = TRY(checked_sum(total, f.size));
    // Only files not already verified in the cache count toward the download space; with --source
    // nothing is downloaded.
    if (!source && !verify_pinned_file(download_dir / f.path, f.size, f.sha256))
      pending = TRY(checked_sum(pending, f.size));
  }
  TRY(install_guard::preflight(models_dir, download_dir, total, pending));

  const std::string pid = std::to_string(::getpid());
  const fs::path staging = models_dir / ("." + model.id + ".install-" + pid);
  // A staging directory with this process number can only be a leftover, so it is removed before
  // mkdir.
  if (exists_no_follow(staging)) TRY(remove_tree(staging));
  TRY(os_result(::mkdir(staging.c_str(), 0777)));
  guard.staging(staging);

  if (Result<void> staged = stage(paths, model, source, format, accepted_license, staging);
      !staged) {
    // Removed here as well, so a failed stage leaves no staging copy even while the guard is still
    // held.
    remove_tree_quietly(staging);
    return fail(std::move(staged.error()).context("prepare verified model installation"));
  }
  const fs::path backup = models_dir / ("." + model.id + ".old-" + pid);
  if (exists_no_follow(backup)) TRY(remove_tree(backup));
  // The last cancellation test: once the swap begins, the installation runs to completion.
  TRY(install_guard::check_cancelled());
  TRY(swap_in(staging, target, backup));
  TRY(emit(format, "installed", model));
  return target;
}

}  // namespace kestrune::setup::model
