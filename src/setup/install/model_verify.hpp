#pragma once
// Whether a catalog model is installed: its directory holds every pinned file with its pinned
// size and digest, the licence text, and a manifest `.kestrune-model.json` that matches the
// catalog row and records a consistent provenance (and, where the terms require it, the user's
// acceptance of the licence). Verification only reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "config/paths.hpp"

namespace kestrune::setup::model {

inline constexpr std::string_view kManifestName = ".kestrune-model.json";

// The cleaned form of a pinned relative path ("onnx/./a" and "onnx//a" become "onnx/a"), or
// nothing when the path is empty, absolute, has a ".." component or begins with a "." component.
std::optional<std::string> safe_relative_path(std::string_view path);

// Checks the file at `path` without following a final symbolic link: a regular file of `size`
// bytes whose SHA-256 is `digest`. The digest is computed from the descriptor whose status was
// checked, so the file cannot be swapped between the checks. Honours the install guard's
// cancellation.
Result<void> verify_pinned_file(const std::filesystem::path& path, std::uint64_t size,
                                std::string_view digest);

// The whole verification of a model directory; the first failure is the result.
Result<void> verify_directory(const std::filesystem::path& dir, const catalog::ModelSpec& model);
// The installed directory models/<id> under the data directory.
Result<void> verify(const paths::AppPaths& paths, const catalog::ModelSpec& model);
// A directory of the caller's choosing.
Result<void> verify_at(const std::filesystem::path& dir, const catalog::ModelSpec& model);

// Checks the manifest text read from `manifest_path` against the row.
Result<void> check_manifest(std::string_view text, const std::filesystem::path& manifest_path,
                            const catalog::ModelSpec& model);

// Where the pinned files of an installation came from.
struct Provenance {
  std::optional<std::string> source_path;  // set for files from a user-supplied source
};

// The licence acceptance an installation records.
struct Acceptance {
  std::string license;
  std::uint64_t accepted_at_unix_seconds = 0;
};

// The manifest's bytes: sorted keys, two-space indentation, no trailing newline.
Result<std::string> manifest_text(const catalog::ModelSpec& model, const Provenance& provenance,
                                  const std::optional<Acceptance>& acceptance);

}  // namespace kestrune::setup::model
