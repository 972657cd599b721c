#pragma once
// What the setup flow tests share: the catalog with small files, a configuration tree with its
// per-user paths, and catalog models installed by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "catalog/catalog.hpp"
#include "config/paths.hpp"
#include "setup/install/model_verify.hpp"
#include "support/harness.hpp"

namespace kestrune::setup::flows_test {

namespace fs = std::filesystem;

// The one file every catalog row consists of in these tests: small enough to install from a
// local source.
inline std::string model_bytes(const std::string& id) { return "test weights of " + id + "\n"; }

// Every catalog row with one small pinned file instead of its real ones, so that a test can
// install any row by hand or from a local source; licences, voices and backends stay as shipped.
// Done once per process, before the catalog is first used.
inline void use_small_catalog() {
  static const bool done = [] {
    std::vector<catalog::ModelSpec> rows = catalog::build_models(catalog::Addresses::defaults());
    for (catalog::ModelSpec& row : rows) {
      const std::string bytes = model_bytes(row.id);
      row.model_file = "model.bin";
      row.files = {
          {"model.bin", "https://hub.invalid/" + row.id, bytes.size(), sha256::hex_digest(bytes).value()}};
    }
    catalog::replace_models(std::move(rows));
    return true;
  }();
  (void)done;
}

// Writes an installation of the row that verifies.
inline void install_by_hand(const paths::AppPaths& paths, const std::string& id) {
  const catalog::ModelSpec* row = catalog::model(id);
  ASSERT_NE(row, nullptr) << id;
  const fs::path dir = fs::path(paths.data_dir) / "models" / id;
  fs::create_directories(dir);
  testing::write_file(dir / "model.bin", model_bytes(id));
  testing::write_file(dir / row->license_file, catalog::license_text(*row));
  std::optional<model::Acceptance> acceptance;
  if (row->requires_acceptance) acceptance = model::Acceptance{row->license, 1700000000};
  Result<std::string> manifest = model::manifest_text(*row, model::Provenance{}, acceptance);
  ASSERT_TRUE(manifest) << manifest.error().render();
  testing::write_file(dir / std::string(model::kManifestName), *manifest);
  ASSERT_TRUE(model::verify(paths, *row)) << model::verify(paths, *row).error().render();
}

// A configuration tree and the per-user paths inside one temporary directory.
class RuntimeTree {
 public:
  RuntimeTree() {
    use_small_catalog();
    paths = testing::private_paths(dir_.path(), "config/config.toml");
    fs::create_directories(dir_ / "config");
    fs::create_directories(paths.cache_dir);
  }
  std::string root() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  const std::string& config_file() const { return paths.config_file; }
  void write_config(const std::string& text) const { testing::write_file(config_file(), text); }
  std::string config_text() const { return testing::read_file(config_file()); }
  // An empty file standing for a library.
  std::string touch(const std::string& rel) const {
    const fs::path path = fs::path(dir_.path()) / rel;
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    return fs::canonical(path).string();
  }

  paths::AppPaths paths;

 private:
  testing::TempDir dir_;
};

}  // namespace kestrune::setup::flows_test
