/*
 * Decides whether a model directory holds a complete installation that matches the catalog, and
 * produces the manifest text the installer writes. verify and verify_at both end in
 * verify_directory, which checks each pinned file, then the licence text when writes_license
 * holds, then reads the manifest and hands it to check_manifest; the first failing step ends the
 * run. check_manifest checks the top level and then calls check_provenance and check_acceptance.
 * manifest_text builds the same shape those checks expect. Each file check goes through
 * verify_pinned_file, which runs lstat, then opens the file, then hashes it, polling the install
 * guard for cancellation before every read.
 */
#include "setup/install/model_verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/regular_file.hpp"
#include "base/sha256.hpp"
#include "setup/install/install_guard.hpp"

namespace kestrune::setup::model {

namespace fs = std::filesystem;

namespace {

// The largest manifest read. The installer writes a few kilobytes.
constexpr std::uint64_t kManifestLimit = 1024 * 1024;

// The licence names whose text the installer writes.
bool writes_license(const catalog::ModelSpec& model) {
  // Only these two exact licence strings make verify_directory check a licence file; any other
  // licence string skips that check.
  return model.license == "OpenRAIL-M" || model.license == "Apache-2.0";
}

// The message used for both a type failure and a size failure; size is the pinned byte count and
// length is the one found on disk.
std::string wrong_size(const fs::path& path, std::uint64_t size, std::uint64_t length) {
  return "model asset has wrong size: " + path.string() + ": expected " + std::to_string(size) +
         " bytes, found " + std::to_string(length);
}

// A pin that safe_relative_path refuses, such as "../x" or "/etc/x", fails before any file access.
// The path is joined as written, not in its cleaned form.
Result<void> verify_pinned(const fs::path& dir, const std::string& relative, std::uint64_t size,
                           std::string_view digest) {
  if (!safe_relative_path(relative)) return fail("model asset has unsafe path " + relative);
  return verify_pinned_file(dir / relative, size, digest);
}

// The catalog's file list in catalog order. manifest_text and check_provenance both build it here,
// so the array comparison in check_provenance sees the same order on both sides.
json::Value files_value(const catalog::ModelSpec& model) {
  json::Value files = json::Value::array();
  for (const catalog::ModelFile& f : model.files) files.push_back(catalog::to_value(f));
  return files;
}

// A missing key or a value of another JSON type counts as unequal instead of being an error.
bool equals_text(const json::Value* v, const std::string& text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

Result<void> check_provenance(const json::Value& provenance, const catalog::ModelSpec& model) {
  // Nine members means source, source_path, the five revision and source texts, files and
  // modified, which is the set manifest_text writes. Any extra or missing key fails here, before
  // the named checks run.
  if (provenance.members().size() != 9)
    return fail("model manifest provenance has unexpected fields");
  const json::Value* source = provenance.find("source");
  if (source == nullptr || !source->is_string())
    return fail("model manifest is missing its source kind");
  const json::Value* source_path = provenance.find("source_path");
  if (source_path == nullptr) return fail("model manifest is missing source_path");
  // Only two shapes are consistent. A download has "catalog-download" with a null source_path, and
  // a user-supplied install has "user-supplied" with a non-empty string. For example,
  // "user-supplied" with a null source_path fails.
  const bool download = source->as_string() == "catalog-download" && source_path->is_null();
  const bool supplied = source->as_string() == "user-supplied" && source_path->is_string() &&
                        !source_path->as_string().empty();
  if (!download && !supplied) return fail("model manifest source and source_path are inconsistent");

  const std::pair<const char*, const std::string*> texts[] = {
      {"source_revision", &model.source_revision},
      {"artifact_source", &model.artifact_source},
      {"artifact_revision", &model.artifact_revision},
      {"original_model_source", &model.original_model_source},
      {"original_model_revision", &model.original_model_revision},
  };
  for (const auto& [key, value] : texts) {
    if (!equals_text(provenance.find(key), *value))
      return fail(std::string("model manifest provenance field ") + key +
                  " does not match the catalog");
  }
  const json::Value* files = provenance.find("files");
  if (files == nullptr || !(*files == files_value(model)))
    return fail("model manifest provenance field files does not match the catalog");
  const json::Value* modified = provenance.find("modified");
  // modified must be present as the boolean false; true, a missing key or a non-boolean value all
  // fail.
  if (modified == nullptr || !modified->is_bool() || modified->as_bool())
    return fail("model manifest provenance field modified does not match the catalog");
  return {};
}

// The key must exist in both cases. Without required acceptance it must be JSON null. Otherwise it
// must be an object of exactly five members that match the row's licence fields and hold a
// non-negative integer timestamp whose value is not compared.
Result<void> check_acceptance(const json::Value& manifest, const catalog::ModelSpec& model) {
  const json::Value* acceptance = manifest.find("license_acceptance");
  if (acceptance == nullptr) return fail("model manifest is missing license_acceptance");
  if (!model.requires_acceptance) {
    if (!acceptance->is_null()) return fail("model manifest records unexpected license acceptance");
    return {};
  }
  if (!acceptance->is_object())
    return fail("model manifest is missing required license acceptance");
  const json::Value* when = acceptance->find("accepted_at_unix_seconds");
  const bool ok = acceptance->members().size() == 5 &&
                  equals_text(acceptance->find("license"), model.license) &&
                  equals_text(acceptance->find("license_url"), model.license_url) &&
                  equals_text(acceptance->find("license_file"), model.license_file) &&
                  equals_text(acceptance->find("license_sha256"), model.license_sha256) &&
                  when != nullptr && when->is_integer() && !when->is_negative_integer();
  if (!ok) return fail("model manifest license acceptance does not match the catalog");
  return {};
}

}  // namespace

// Splits on '/' and drops empty and "." parts after the first; a first part of "." rejects the
// path, so "./a" fails while "a/./b" gives "a/b". The loop runs while start <= size, so a trailing
// empty part is also visited and skipped. For example, "onnx//model.onnx" gives the parts "onnx",
// "" and "model.onnx" and returns "onnx/model.onnx".
std::optional<std::string> safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string clean;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      if (part == ".") return std::nullopt;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

Result<void> verify_pinned_file(const fs::path& path, std::uint64_t size, std::string_view digest) {
  struct stat before {};
  // lstat does not follow a final symbolic link, so a link fails the S_ISREG test below and is
  // reported through wrong_size.
  if (::lstat(path.c_str(), &before) != 0)
    return fail(Error::os("model asset is missing: " + path.string(), errno));
  if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != size)
    return fail(wrong_size(path, size, static_cast<std::uint64_t>(before.st_size)));

  // What was checked above may have been swapped since; the descriptor tells what was opened.
  OpenedFile file = TRY(open_regular(path.string(), FileRules::own(size)));
  const struct stat& opened = file.status;
  // A matching device and inode show that the opened file is the one whose type and size were
  // checked; a file renamed into place between the two calls has a different inode.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      static_cast<std::uint64_t>(opened.st_size) != size)
    return fail(wrong_size(path, size, static_cast<std::uint64_t>(opened.st_size)));
  const Fd fd = std::move(file.fd);

  sha256::Hasher hasher = TRY(sha256::Hasher::create());
  std::vector<char> buffer(install_guard::kChunkBytes);
  // Reads in kChunkBytes pieces and checks for cancellation before each read. EINTR retries the
  // read, and any other read error ends the check with the OS error.
  for (;;) {
    TRY(install_guard::check_cancelled());
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  const std::string actual = hasher.finish_hex();
  // The pin is compared byte for byte with finish_hex's output, so a digest written in a different
  // letter case would not match.
  if (actual != digest) {
    return fail("model asset checksum mismatch: " + path.string() + ": expected " +
                std::string(digest) + ", found " + actual);
  }
  return {};
}

Result<void> check_manifest(std::string_view text, const fs::path& manifest_path,
                            const catalog::ModelSpec& model) {
  json::Value manifest = TRY(json::parse(text), "parse model manifest " + manifest_path.string());
  // Only the values matter: members are compared whatever their order, and of repeated keys the
  // last one counts.
  manifest.sort_keys();
  // Four keys are allowed: schema, catalog, provenance and license_acceptance, the same set
  // manifest_text writes.
  if (!manifest.is_object() || manifest.members().size() != 4)
    return fail("model manifest has unexpected top-level fields: " + manifest_path.string());
  const json::Value* schema = manifest.find("schema");
  // schema must be the unsigned integer 1; negative integers are refused before as_u64 is read.
  if (schema == nullptr || !schema->is_integer() || schema->is_negative_integer() ||
      schema->as_u64() != 1)
    return fail("model manifest has an unsupported schema: " + manifest_path.string());
  const json::Value* catalog_row = manifest.find("catalog");
  // The whole catalog row must equal the manifest's copy, so any change to the pinned row makes an
  // existing installation fail verification.
  if (catalog_row == nullptr || !(*catalog_row == catalog::to_value(model)))
    return fail("model manifest catalog does not match the active pinned catalog");
  const json::Value* provenance = manifest.find("provenance");
  if (provenance == nullptr || !provenance->is_object())
    return fail("model manifest is missing provenance");
  TRY(check_provenance(*provenance, model));
  return check_acceptance(manifest, model);
}

Result<void> verify_directory(const fs::path& dir, const catalog::ModelSpec& model) {
  // Pinned files are checked first, in catalog order, so a missing or altered asset is reported
  // before any manifest problem.
  for (const catalog::ModelFile& f : model.files) TRY(verify_pinned(dir, f.path, f.size, f.sha256));
  if (writes_license(model)) {
    // The pinned length is that of the text we write, so the two can never disagree.
    const std::uint64_t length = catalog::license_text(model).size();
    TRY(verify_pinned(dir, model.license_file, length, model.license_sha256));
  }
  const fs::path manifest_path = dir / kManifestName;
  // The manifest is read with kManifestLimit given to FileRules::own as its limit.
  const std::string text = TRY(read_regular(manifest_path.string(), FileRules::own(kManifestLimit)),
                               "read model manifest " + manifest_path.string());
  return check_manifest(text, manifest_path, model);
}

Result<void> verify(const paths::AppPaths& paths, const catalog::ModelSpec& model) {
  return verify_directory(fs::path(paths.data_dir) / "models" / model.id, model);
}

Result<void> verify_at(const fs::path& dir, const catalog::ModelSpec& model) {
  return verify_directory(dir, model);
}

// manifest_text derives source from whether source_path is set, which keeps the two fields in one
// of the shapes check_provenance accepts. acceptance->license is recorded as given, and
// check_acceptance later requires it to equal the row's licence. With these key sets, a manifest
// written here passes check_manifest for the same row.
Result<std::string> manifest_text(const catalog::ModelSpec& model, const Provenance& provenance,
                                  const std::optional<Acceptance>& acceptance) {
  json::Value source_path =
      provenance.source_path ? json::Value(*provenance.source_path) : json::Value(nullptr);
  json::Value prov = json::Value::object({
      {"artifact_revision", model.artifact_revision},
      {"artifact_source", model.artifact_source},
      {"files", files_value(model)},
      {"modified", false},
      {"original_model_revision", model.original_model_revision},
      {"original_model_source", model.original_model_source},
      {"source", provenance.source_path ? "user-supplied" : "catalog-download"},
      {"source_path", std::move(source_path)},
      {"source_revision", model.source_revision},
  });
  json::Value accepted = nullptr;
  if (acceptance) {
    accepted = json::Value::object({
        {"accepted_at_unix_seconds", acceptance->accepted_at_unix_seconds},
        {"license", acceptance->license},
        {"license_file", model.license_file},
        {"license_sha256", model.license_sha256},
        {"license_url", model.license_url},
    });
  }
  json::Value manifest = json::Value::object({
      {"catalog", catalog::to_value(model)},
      {"license_acceptance", std::move(accepted)},
      {"provenance", std::move(prov)},
      {"schema", 1u},
  });
  // Sorted keys match the order used in the literals above, so the output does not depend on
  // insertion order.
  return json::write_pretty(manifest, json::Order::SortedKeys);
}

}  // namespace kestrune::setup::model
