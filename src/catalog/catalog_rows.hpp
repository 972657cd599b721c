#pragma once
// The catalog's rows as written data, before their addresses are filled in. Only the catalog
// itself includes this header.
#include <cstdint>
#include <span>
#include <string_view>

#include "config/supertonic_files.hpp"

namespace kestrune::catalog::rows {

// Which configurable base address a link sits under.
enum class Site { hub, apache, release_downloads };

struct Link {
  Site site = Site::hub;
  std::string_view path = {};  // below the site's base address, without a leading slash
};

struct File {
  std::string_view path = {};  // in the model directory
  std::uint64_t size = 0;
  std::string_view sha256 = {};
  // Where the file lies when that is not `path` in the row's artifact repository on the hub:
  // another path in that repository, or a path below the release downloads.
  std::string_view repository_path = {};
  std::string_view release_asset = {};
};

struct Voice {
  std::int32_t id;
  std::string_view name = {};
};

struct Row {
  std::string_view id = {};
  std::string_view backend = {};
  std::string_view family = {};
  std::string_view label = {};
  std::string_view description = {};
  std::string_view license = {};
  Link license_url = {};
  std::string_view license_status = {};
  bool downloadable = false;
  bool requires_acceptance = false;
  std::string_view source_revision = {};
  std::string_view artifact_repository = {};  // owner/repository on the hub
  std::string_view artifact_revision = {};
  std::string_view original_model_repository = {};
  std::string_view original_model_revision = {};
  std::string_view license_sha256 = {};
  std::string_view model_file = {};
  config::SupertonicFilesOf<std::string_view> supertonic = {};
  std::string_view language = {};
  std::int32_t steps = 0;
  std::span<const Voice> voices = {};
  bool openvino_capable = false;
  bool npu_capable = false;
  std::string_view min_genai_version = {};
  std::span<const File> files = {};
};

struct Backend {
  std::string_view kind = {};
  std::string_view name = {};
  std::string_view description = {};
};

std::span<const Row> models();
std::span<const Backend> backends();

}  // namespace kestrune::catalog::rows
