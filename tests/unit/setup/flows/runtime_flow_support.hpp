#pragma once
// What the runtime flow tests share: a selector that answers by title and remembers what each
// menu and prompt showed, a private configuration tree, and catalog models installed by hand.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "catalog/catalog.hpp"
#include "config/paths.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/menu/wizard.hpp"
#include "support/harness.hpp"

namespace kestrune::setup::flows_test {

namespace fs = std::filesystem;

class ScriptedSelector : public wizard::SetupSelector {
 public:
  struct Menu {
    std::string title;
    std::string description;
    std::vector<wizard::MenuItem> items;
    size_t start = 0;
  };
  struct Prompt {
    std::string title;
    std::string prompt;
  };
  // Answers by title, used in order; a question without an answer fails the flow.
  std::map<std::string, std::deque<std::optional<size_t>>> choices;
  std::map<std::string, std::deque<std::optional<std::string>>> lines;
  std::vector<Menu> menus;
  std::vector<Prompt> prompts;

  Result<std::optional<size_t>> select(std::string_view title, std::string_view description,
                                       const std::vector<wizard::MenuItem>& items,
                                       size_t start) override {
    menus.push_back({std::string(title), std::string(description), items, start});
    auto& queue = choices[std::string(title)];
    if (queue.empty()) return fail("no answer for " + std::string(title));
    std::optional<size_t> answer = queue.front();
    queue.pop_front();
    return answer;
  }
  Result<std::optional<std::string>> input(std::string_view title,
                                           std::string_view prompt) override {
    prompts.push_back({std::string(title), std::string(prompt)});
    auto& queue = lines[std::string(title)];
    if (queue.empty()) return fail("no answer for " + std::string(title));
    std::optional<std::string> answer = queue.front();
    queue.pop_front();
    return answer;
  }
  const Menu* menu(const std::string& title) const {
    for (const Menu& m : menus)
      if (m.title == title) return &m;
    return nullptr;
  }
};

// Every catalog row with one small pinned file instead of its real ones, so that a test can
// install any row by hand. Done once per process, before the catalog is first used.
inline void use_small_catalog() {
  static const bool done = [] {
    std::vector<catalog::ModelSpec> rows = catalog::build_models(catalog::Addresses::defaults());
    for (catalog::ModelSpec& row : rows) {
      const std::string bytes = "weights of " + row.id;
      row.files = {{"weights.bin", "https://hub.invalid/" + row.id, bytes.size(),
                    sha256::hex_digest(bytes)}};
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
  testing::write_file(dir / "weights.bin", "weights of " + id);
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
    fs::create_directories(dir_ / "config");
    paths.config_file = dir_ / "config/config.toml";
    paths.data_dir = dir_ / "data";
    paths.cache_dir = dir_ / "cache";
    paths.state_dir = dir_ / "state";
    paths.runtime_dir = dir_ / "run";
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
