// kestrune with a catalog of the test's choosing: before the entry runs, the catalog rows are
// replaced by the JSON array in the file named by KESTRUNE_TEST_CATALOG (rows in the listing
// form, every member present, nothing else). Only test builds have this program.
// With KESTRUNE_TEST_PCI_ROOT set, `setup` alone reads that directory instead of the machine's PCI
// bus, so the guided setup's recommendation does not depend on the machine running the test.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/json_read.hpp"
#include "catalog/catalog.hpp"
#include "cli/entry.hpp"
#include "config/paths.hpp"
#include "setup/entry.hpp"

namespace kestrune {
namespace {

// Builds a VoiceSpec from an object that must hold exactly `id` and `name`. reject_unknown makes
// any other member an error, and finish() reports it, which TRY returns as this function's
// failure.
Result<catalog::VoiceSpec> read_voice(const json::Value& v) {
  catalog::VoiceSpec voice;
  json::ObjectReader in(v, "struct VoiceSpec");
  in.required("id", voice.id).required("name", voice.name).reject_unknown();
  TRY(in.finish());
  return voice;
}

// Same scheme for one downloadable file: `path`, `url`, `size` and `sha256` are all required and
// nothing else is allowed.
Result<catalog::ModelFile> read_file(const json::Value& v) {
  catalog::ModelFile file;
  json::ObjectReader in(v, "struct ModelFile");
  in.required("path", file.path)
      .required("url", file.url)
      .required("size", file.size)
      .required("sha256", file.sha256)
      .reject_unknown();
  TRY(in.finish());
  return file;
}

// Fails with an invalid-type error unless `v` is an array. Otherwise reads items in order with
// `read_one` and stops at the first item that fails, returning that item's error. An empty array
// gives an empty vector.
template <typename T, typename F>
Result<std::vector<T>> read_list(const json::Value& v, F read_one) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  for (const json::Value& item : v.items()) {
    T one = TRY(read_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

// A row in listing form: every ModelSpec member is required, including the `supertonic`
// sub-members, which sit flat at the top level of the row rather than in a nested object. The
// `voices` and `files` members go through read_list, and any member not named here is rejected.
Result<catalog::ModelSpec> read_row(const json::Value& v) {
  catalog::ModelSpec m;
  json::ObjectReader in(v, "struct ModelSpec");
  in.required("id", m.id)
      .required("backend", m.backend)
      .required("family", m.family)
      .required("name", m.name)
      .required("description", m.description)
      .required("license", m.license)
      .required("license_url", m.license_url)
      .required("license_status", m.license_status)
      .required("downloadable", m.downloadable)
      .required("requires_acceptance", m.requires_acceptance)
      .required("source_revision", m.source_revision)
      .required("artifact_source", m.artifact_source)
      .required("artifact_revision", m.artifact_revision)
      .required("original_model_source", m.original_model_source)
      .required("original_model_revision", m.original_model_revision)
      .required("license_file", m.license_file)
      .required("license_sha256", m.license_sha256)
      .required("model_file", m.model_file)
      .required("duration_predictor", m.supertonic.duration_predictor)
      .required("text_encoder", m.supertonic.text_encoder)
      .required("vector_estimator", m.supertonic.vector_estimator)
      .required("vocoder", m.supertonic.vocoder)
      .required("tts_json", m.supertonic.tts_json)
      .required("unicode_indexer", m.supertonic.unicode_indexer)
      .required("voice_style", m.supertonic.voice_style)
      .required("language", m.language)
      .required("steps", m.steps)
      .required("voices", m.voices,
                [](const json::Value& x) { return read_list<catalog::VoiceSpec>(x, read_voice); })
      .required("openvino_capable", m.openvino_capable)
      .required("npu_capable", m.npu_capable)
      .required("files", m.files,
                [](const json::Value& x) { return read_list<catalog::ModelFile>(x, read_file); })
      .reject_unknown();
  TRY(in.finish());
  // `label` is never read from the file, so each test row's label is its id.
  m.label = m.id;
  return m;
}

// An unset or empty KESTRUNE_TEST_CATALOG is success with the built-in rows untouched. Each
// failing step carries the path in its context, "read test catalog …" or "parse test catalog …".
// replace_models runs only after every row has been read, so a bad file changes nothing and main
// exits with 1.
Result<void> load_test_catalog() {
  const char* path = std::getenv("KESTRUNE_TEST_CATALOG");
  if (path == nullptr || *path == '\0') return {};
  Fd fd = TRY(Fd::open(path, O_RDONLY), std::string("read test catalog ") + path);
  const std::string text = TRY(read_all(fd.get()), std::string("read test catalog ") + path);
  const json::Value rows = TRY(json::parse(text), std::string("parse test catalog ") + path);
  std::vector<catalog::ModelSpec> models =
      TRY(read_list<catalog::ModelSpec>(rows, read_row), std::string("parse test catalog ") + path);
  catalog::replace_models(std::move(models));
  return {};
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  // The catalog is replaced before any command runs, so the entry and setup both see only the
  // test's rows.
  if (kestrune::Result<void> loaded = kestrune::load_test_catalog(); !loaded) {
    const std::string line = "kestrune-test-catalog: " + loaded.error().render() + "\n";
    (void)kestrune::write_all(STDERR_FILENO, line);
    return 1;
  }
  const char* pci_root = std::getenv("KESTRUNE_TEST_PCI_ROOT");
  // The PCI override applies only to exactly `kestrune setup`. With any other argument, or without
  // the variable, the call goes to cli::entry, which reads the real bus.
  if (pci_root != nullptr && argc == 2 && std::string_view(argv[1]) == "setup") {
    kestrune::setup::GuidedSetupHooks hooks;
    hooks.runtime.pci_root = pci_root;
    // Only the hardware root in the runtime hooks differs from a default guided setup. A failure
    // is printed as "kestrune: <error>" and the program exits with 1.
    const kestrune::Result<void> done =
        kestrune::setup::run_setup(std::nullopt, kestrune::paths::AppPaths::discover(), hooks);
    if (done) return 0;
    (void)kestrune::write_all(STDERR_FILENO, "kestrune: " + done.error().render() + "\n");
    return 1;
  }
  return kestrune::cli::entry(argc, argv);
}
