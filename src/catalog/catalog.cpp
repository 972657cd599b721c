/*
 * Turns the built-in catalog rows into ModelSpec values by putting addresses from settings in
 * front of each row's fixed paths. It also hands them out and renders them as licence text or
 * JSON. Rows are materialised once, lazily, from the environment's addresses, unless
 * replace_models installed a list first; model() and the JSON forms all read through models().
 * Backend kinds are built once into a static in the same way. Each JSON form comes in two styles:
 * to_record keeps the declared member order for the pretty listing, and the to_value forms sort
 * object keys.
 */
#include "catalog/catalog.hpp"

#include <cstdlib>

#include "base/embedded.hpp"
#include "catalog/catalog_rows.hpp"

namespace kestrune::catalog {
namespace {

constexpr std::string_view kLicenseFile = "MODEL-LICENSE";

// Strips every trailing slash, so "a//" becomes "a", which keeps joins with "/" from doubling the
// separator.
std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string site_base(const Addresses& a, rows::Site site) {
  switch (site) {
    case rows::Site::hub:
      return a.hub;
    case rows::Site::apache:
      return a.apache_site;
    case rows::Site::release_downloads:
      return a.release_downloads;
  }
  // Reached only for a value outside the three listed sites, and gives an empty base.
  return {};
}

std::string link(const Addresses& a, rows::Link l) {
  return site_base(a, l.site) + "/" + std::string(l.path);
}

// An empty repository stays empty, so a field that does not apply does not turn into the bare hub
// address.
std::string hub_repository(const Addresses& a, std::string_view repository) {
  if (repository.empty()) return {};
  return a.hub + "/" + std::string(repository);
}

// A release asset wins over the hub. Otherwise the link takes the shape
// <hub>/<repository>/resolve/<revision>/<path>?download=true, where the path inside the repository
// falls back to the installed path when the row gives none.
std::string file_url(const Addresses& a, const rows::Row& row, const rows::File& f) {
  if (!f.release_asset.empty()) return a.release_downloads + "/" + std::string(f.release_asset);
  std::string_view in_repository = f.repository_path.empty() ? f.path : f.repository_path;
  return a.hub + "/" + std::string(row.artifact_repository) + "/resolve/" +
         std::string(row.artifact_revision) + "/" + std::string(in_repository) + "?download=true";
}

ModelSpec materialise(const Addresses& a, const rows::Row& r) {
  ModelSpec m;
  m.id = r.id;
  m.backend = r.backend;
  m.family = r.family;
  // The row's display name is its id; the rows carry no separate name.
  m.name = r.id;
  m.description = r.description;
  m.license = r.license;
  m.license_url = link(a, r.license_url);
  m.license_status = r.license_status;
  m.downloadable = r.downloadable;
  m.requires_acceptance = r.requires_acceptance;
  m.source_revision = r.source_revision;
  m.artifact_source = hub_repository(a, r.artifact_repository);
  m.artifact_revision = r.artifact_revision;
  m.original_model_source = hub_repository(a, r.original_model_repository);
  m.original_model_revision = r.original_model_revision;
  // Every row installs its licence under the same file name.
  m.license_file = kLicenseFile;
  m.license_sha256 = r.license_sha256;
  m.model_file = r.model_file;
  m.duration_predictor = r.duration_predictor;
  m.text_encoder = r.text_encoder;
  m.vector_estimator = r.vector_estimator;
  m.vocoder = r.vocoder;
  m.tts_json = r.tts_json;
  m.unicode_indexer = r.unicode_indexer;
  m.voice_style = r.voice_style;
  m.language = r.language;
  m.steps = r.steps;
  for (const rows::Voice& v : r.voices) m.voices.push_back({v.id, std::string(v.name)});
  m.openvino_capable = r.openvino_capable;
  m.npu_capable = r.npu_capable;
  for (const rows::File& f : r.files) {
    m.files.push_back({std::string(f.path), file_url(a, r, f), f.size, std::string(f.sha256)});
  }
  m.label = r.label;
  // These two are carried on the spec but left out of every JSON form.
  m.min_genai_version = r.min_genai_version;
  return m;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // An unset or empty variable keeps the fallback; a set value has its trailing slashes stripped.
  if (value == nullptr || *value == '\0') return fallback;
  return trim_trailing_slashes(value);
}

// Our own preface to the Apache-2.0 rows' licence text: the installed directory also carries the
// eSpeak NG data package, which comes under the GPL, so both licences are written in full.
constexpr std::string_view kKokoroLicenseHeader =
    "Kokoro 82M model licence\n"
    "========================\n"
    "\n"
    "The model weights installed in this directory (tollarin/Kokoro-82M and conversions of it)\n"
    "are licensed under the Apache License, Version 2.0 (Apache-2.0). Its full text follows.\n"
    "\n"
    "This installation also includes the eSpeak NG 1.52.0 phonemizer data package, which is\n"
    "distributed under the GNU General Public License, version 3. Its full text follows the\n"
    "Apache License.\n";

constexpr std::string_view kSectionRule =
    "\n"
    "------------------------------------------------------------------------------\n"
    "\n";

std::string embedded_text(std::string_view name) {
  std::optional<std::string_view> text = embedded::file(name);
  // A name with no embedded file gives an empty text instead of an error.
  return text ? std::string(*text) : std::string();
}

json::Value record(const VoiceSpec& v) {
  return json::Value::object({{"id", v.id}, {"name", v.name}});
}

json::Value record(const ModelFile& f) {
  return json::Value::object(
      {{"path", f.path}, {"url", f.url}, {"size", f.size}, {"sha256", f.sha256}});
}

json::Value record(const BackendSpec& b) {
  return json::Value::object({{"kind", b.kind}, {"name", b.name}, {"description", b.description}});
}

template <typename T>
json::Value records(const std::vector<T>& items) {
  json::Value list = json::Value::array();
  for (const T& item : items) list.push_back(record(item));
  return list;
}

// Takes its argument by value, so the key sort works on a copy and the record given is left
// untouched.
json::Value sorted(json::Value v) {
  v.sort_keys();
  return v;
}

}  // namespace

// Adds up the pinned sizes only; a row with no files gives 0.
std::uint64_t ModelSpec::download_size() const {
  std::uint64_t total = 0;
  for (const ModelFile& f : files) total += f.size;
  return total;
}

Addresses Addresses::defaults() {
  return Addresses{
      .hub = "https://huggingface.co",
      .release_downloads = "https://github.com/kestrune/kestrune/releases/download",
      .apache_site = "https://www.apache.org",
  };
}

Addresses Addresses::from_environment() {
  Addresses a = defaults();
  a.hub = env_or("KESTRUNE_HUB_URL", a.hub);
  a.release_downloads = env_or("KESTRUNE_RELEASES_URL", a.release_downloads);
  a.apache_site = env_or("KESTRUNE_APACHE_URL", a.apache_site);
  return a;
}

std::vector<ModelSpec> build_models(const Addresses& addresses) {
  // Works on a copy so the caller's addresses keep their slashes; this trims addresses passed in
  // directly as well, not only those from the environment.
  Addresses a = addresses;
  a.hub = trim_trailing_slashes(a.hub);
  a.release_downloads = trim_trailing_slashes(a.release_downloads);
  a.apache_site = trim_trailing_slashes(a.apache_site);
  std::vector<ModelSpec> out;
  for (const rows::Row& r : rows::models()) out.push_back(materialise(a, r));
  return out;
}

namespace {
std::vector<ModelSpec>* replaced_rows = nullptr;  // never freed: references to rows are handed out
}  // namespace

const std::vector<ModelSpec>& models() {
  // Checked on every call and before the static below, so once a replacement is installed the
  // environment is never read and the default rows are never built.
  if (replaced_rows != nullptr) return *replaced_rows;
  // The static is built on the first call without a replacement; later changes to the environment
  // have no effect on it.
  static const std::vector<ModelSpec> rows = build_models(Addresses::from_environment());
  return rows;
}

void replace_models(std::vector<ModelSpec> rows) {
  // Each call allocates a new list and points the catalog at it; a list installed earlier is kept
  // alive, as the pointer's comment requires.
  replaced_rows = new std::vector<ModelSpec>(std::move(rows));
}

const std::vector<BackendSpec>& backends() {
  static const std::vector<BackendSpec> kinds = [] {
    std::vector<BackendSpec> out;
    for (const rows::Backend& b : rows::backends()) {
      out.push_back({std::string(b.kind), std::string(b.name), std::string(b.description)});
    }
    return out;
  }();
  return kinds;
}

// A linear scan of models(), so a replaced list is searched too. The pointer points into that
// list, which lives for the rest of the process.
const ModelSpec* model(std::string_view id) {
  for (const ModelSpec& m : models()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::uint64_t mib_rounded_up(std::uint64_t bytes) {
  constexpr std::uint64_t kMib = 1024 * 1024;
  // Example: 0 bytes gives 0, 1048576 bytes gives 1, and 1048577 bytes gives 2.
  return bytes / kMib + (bytes % kMib != 0 ? 1 : 0);
}

std::string license_text(const ModelSpec& row) {
  if (row.license == "OpenRAIL-M") return embedded_text("licenses/OpenRAIL-M.txt");
  if (row.license == "Apache-2.0") {
    // The Apache-2.0 text is the preface, the Apache licence and then the GPL, with a rule between
    // each.
    std::string text(kKokoroLicenseHeader);
    text += kSectionRule;
    text += embedded_text("licenses/Apache-2.0.txt");
    text += kSectionRule;
    text += embedded_text("licenses/GPL-3.txt");
    return text;
  }
  return {};
}

json::Value to_record(const ModelSpec& m) {
  return json::Value::object({
      {"id", m.id},
      {"backend", m.backend},
      {"family", m.family},
      {"name", m.name},
      {"description", m.description},
      {"license", m.license},
      {"license_url", m.license_url},
      {"license_status", m.license_status},
      {"downloadable", m.downloadable},
      {"requires_acceptance", m.requires_acceptance},
      {"source_revision", m.source_revision},
      {"artifact_source", m.artifact_source},
      {"artifact_revision", m.artifact_revision},
      {"original_model_source", m.original_model_source},
      {"original_model_revision", m.original_model_revision},
      {"license_file", m.license_file},
      {"license_sha256", m.license_sha256},
      {"model_file", m.model_file},
      {"duration_predictor", m.duration_predictor},
      {"text_encoder", m.text_encoder},
      {"vector_estimator", m.vector_estimator},
      {"vocoder", m.vocoder},
      {"tts_json", m.tts_json},
      {"unicode_indexer", m.unicode_indexer},
      {"voice_style", m.voice_style},
      {"language", m.language},
      {"steps", m.steps},
      {"voices", records(m.voices)},
      {"openvino_capable", m.openvino_capable},
      {"npu_capable", m.npu_capable},
      {"files", records(m.files)},
  });
}

// Uses the typed records, so each row's members keep their declared order in the printed text.
Result<std::string> pretty_listing(const std::vector<ModelSpec>& rows) {
  json::Value list = json::Value::array();
  for (const ModelSpec& m : rows) list.push_back(to_record(m));
  return json::write_pretty(list);
}

json::Value to_value(const ModelSpec& row) { return sorted(to_record(row)); }
json::Value to_value(const ModelFile& file) { return sorted(record(file)); }
json::Value to_value(const VoiceSpec& voice) { return sorted(record(voice)); }
json::Value to_value(const BackendSpec& backend) { return sorted(record(backend)); }

// Unlike pretty_listing, each row here has its keys sorted.
json::Value models_value(const std::vector<ModelSpec>& rows) {
  json::Value list = json::Value::array();
  for (const ModelSpec& m : rows) list.push_back(to_value(m));
  return list;
}

json::Value backends_value() {
  json::Value list = json::Value::array();
  for (const BackendSpec& b : backends()) list.push_back(to_value(b));
  return list;
}

}  // namespace kestrune::catalog
