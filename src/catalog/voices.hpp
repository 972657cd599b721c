#pragma once
// The voice lists of the configured model, built without loading an engine: from the catalog
// row, from the fixed Supertonic presets, or from the installed files after checking that they
// are there. Nothing here opens or parses a model file.
#include <span>
#include <vector>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/voice.hpp"

namespace kestrune::voices {

// The row's voices in catalog order.
std::vector<Voice> from_catalog(const catalog::ModelSpec& row);

// M1..M5, F1..F5 with the ids 0..9.
std::vector<Voice> supertonic_presets();

// The voices of the configured model: from the catalog where that is enough, from the installed
// files otherwise.
Result<std::vector<Voice>> available(const config::Config& config, const paths::AppPaths& paths);

// The voices of the configured model after checking that the installed files provide them.
Result<std::vector<Voice>> installed(const config::Config& config, const paths::AppPaths& paths);

// Succeeds when the configured voice matches one of `voices`.
Result<void> validate_selected(const config::Config& config, std::span<const Voice> voices);

}  // namespace kestrune::voices
