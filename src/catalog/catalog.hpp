#pragma once
// The built-in model catalog: four model rows and three backend kinds, constant for the life of
// the process. The rows are written once as data (catalog_rows.cpp); the addresses they point at
// (model hub, our release downloads, the Apache licence page) are settings, so the rows are
// materialised once from those settings on first use and then handed out by reference.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"

namespace kestrune::catalog {

// One pinned file of a model installation.
struct ModelFile {
  std::string path;  // inside the model directory, relative, "/"-separated
  std::string url;   // absolute HTTPS download address
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// One voice of a catalog row; `id` is the number the engine is given.
struct VoiceSpec {
  std::int32_t id = 0;
  std::string name;
};

// One backend kind.
struct BackendSpec {
  std::string kind;
  std::string name;
  std::string description;
};

// One model row. The first 31 fields are, in this order, the members of the row's JSON forms;
// `label` and `min_genai_version` are never written. An empty text means "does not apply".
struct ModelSpec {
  std::string id;
  std::string backend;
  std::string family;
  std::string name;
  std::string description;
  std::string license;
  std::string license_url;
  std::string license_status;
  bool downloadable = false;
  bool requires_acceptance = false;
  std::string source_revision;
  std::string artifact_source;
  std::string artifact_revision;
  std::string original_model_source;
  std::string original_model_revision;
  std::string license_file;
  std::string license_sha256;
  std::string model_file;
  std::string duration_predictor;
  std::string text_encoder;
  std::string vector_estimator;
  std::string vocoder;
  std::string tts_json;
  std::string unicode_indexer;
  std::string voice_style;
  std::string language;
  std::int32_t steps = 0;
  std::vector<VoiceSpec> voices;
  bool openvino_capable = false;
  bool npu_capable = false;
  std::vector<ModelFile> files;

  std::string label;              // title of the row in the setup model menu
  std::string min_genai_version;  // minimum OpenVINO (GenAI) version of the Kokoro GenAI row

  // Sum of the pinned file sizes in bytes.
  std::uint64_t download_size() const;

  // Whether the row can run with this backend kind, runtime and device (as the user wrote it).
  bool compatible_with(std::string_view kind, backend::Runtime runtime,
                       std::string_view device) const;

  // Points the configuration at this row: backend kind and model section, with the backend's
  // runtime and device reset to ones the row can use when the current ones do not suit it.
  // Saving is the caller's business.
  void activate(config::Config& config) const;
};

// Where the rows' addresses point. Each is a base address without a trailing slash; the paths
// below it are fixed by the rows.
struct Addresses {
  std::string hub;                // model hub: <hub>/<owner>/<repo>/resolve/<rev>/<path>
  std::string release_downloads;  // our release area: <base>/<release>/<asset>
  std::string apache_site;        // Apache Software Foundation site: <base>/licenses/LICENSE-2.0

  // The compiled defaults.
  static Addresses defaults();
  // The defaults, each replaced by its environment variable when that is set and not empty:
  // KESTRUNE_HUB_URL, KESTRUNE_RELEASES_URL, KESTRUNE_APACHE_URL.
  static Addresses from_environment();
};

// The four rows in catalog order, materialised from Addresses::from_environment() on first use.
const std::vector<ModelSpec>& models();
// Replaces the rows that models() hands out for the rest of the process. Only a test build's own
// entry calls it, before anything has looked at the catalog.
void replace_models(std::vector<ModelSpec> rows);
// The three backend kinds in order.
const std::vector<BackendSpec>& backends();
// The four rows materialised against the given addresses (for tests and mirrors).
std::vector<ModelSpec> build_models(const Addresses& addresses);

// The row whose id equals `id` byte for byte, or nullptr.
const ModelSpec* model(std::string_view id);

// The default row of a backend kind, when it suits the runtime and device.
Result<const ModelSpec*> default_model(std::string_view kind, backend::Runtime runtime,
                                       std::string_view device);

// The row the setup works on: the configured model when it suits the backend section, else the
// default of the backend kind.
Result<const ModelSpec*> setup_model(const config::Config& config);

// Bytes shown as whole MiB, rounded up (the setup menus' size column).
std::uint64_t mib_rounded_up(std::uint64_t bytes);

// The licence text the installer writes as the row's `license_file`; its SHA-256 is the row's
// `license_sha256`. Empty for a licence the program carries no text for.
std::string license_text(const ModelSpec& row);

// JSON forms. The typed form keeps the declared member order (the pretty listing prints it);
// the value forms are generic values whose object members are sorted by key. Writing fails only
// for an address setting that is not valid UTF-8.
json::Value to_record(const ModelSpec& row);
Result<std::string> pretty_listing(const std::vector<ModelSpec>& rows);
json::Value to_value(const ModelSpec& row);
json::Value to_value(const ModelFile& file);
json::Value to_value(const VoiceSpec& voice);
json::Value to_value(const BackendSpec& backend);
json::Value models_value(const std::vector<ModelSpec>& rows);
json::Value backends_value();

}  // namespace kestrune::catalog
