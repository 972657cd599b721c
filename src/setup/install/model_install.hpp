#pragma once
// Installing a catalog model: each pinned file comes from the download cache (filled over HTTPS)
// or from a path the user supplies, is checked for its pinned size and digest, and is copied into
// a hidden staging directory together with the licence text and the manifest. The staging
// directory is verified as a whole and then swapped in atomically, so a failure or a cancellation
// never leaves a partial model under the installed name. Everything runs under the model's
// install guard.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "config/paths.hpp"
#include "setup/install/progress.hpp"

namespace kestrune::setup::model {

// The catalog row of `id`; an id outside the catalog fails with "unknown model <id>; run
// `kestrune setup model --list`".
Result<const catalog::ModelSpec*> catalog_row(const std::string& id);

// models/<id> under the data directory (whatever the configuration says about directories).
std::filesystem::path model_directory(const paths::AppPaths& paths,
                                      const catalog::ModelSpec& model);

// Installs the model and returns its directory. `source` is a directory with the catalog layout
// or, for a model of one pinned file, that file; `accepted_license` is what the user accepted.
Result<std::filesystem::path> install(const paths::AppPaths& paths, const catalog::ModelSpec& model,
                                      const std::optional<std::filesystem::path>& source,
                                      ProgressFormat format,
                                      const std::optional<std::string>& accepted_license);

// Writes one progress event: a JSON line on standard output, or a human line on standard error.
Result<void> emit(ProgressFormat format, std::string_view event, const catalog::ModelSpec& model,
                  const std::optional<std::string>& file = std::nullopt,
                  std::optional<std::uint64_t> current = std::nullopt,
                  std::optional<std::uint64_t> total = std::nullopt);

// Copies `source` to `destination` through a temporary file beside it and checks the copy against
// the pin before it takes the destination's name.
Result<void> copy_verified(const std::filesystem::path& source,
                           const std::filesystem::path& destination, const catalog::ModelFile& pin);

// The human progress percentage: current × 100 / total, saturating, with a total of 0 taken as 1.
std::uint64_t progress_percent(std::uint64_t current, std::uint64_t total);

// Whether `name` is a temporary name ".<name>.part-<digits>" of ours.
bool is_part_name(std::string_view name);
// Whether `name` is a staging directory ".<id>.install-<digits>" of the model.
bool is_staging_name(std::string_view name, std::string_view id);
// Whether `name` is a previous directory ".<id>.old-<digits>" of the model, moved aside by a
// reinstall.
bool is_backup_name(std::string_view name, std::string_view id);

}  // namespace kestrune::setup::model
