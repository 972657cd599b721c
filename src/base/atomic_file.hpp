#pragma once
// Replacing a file by writing a temporary file beside it and renaming it over the target, so a
// reader sees either the old contents or the new, never a half-written file.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrune {

// The kind() of the error returned when every byte was written but the final rename failed.
inline constexpr std::string_view kRenameFailed = "rename";

// Writes `contents` to `temp_path` (created or truncated with `mode`), flushes it to disk and
// renames it onto `target`. The caller chooses the temporary name; on failure the temporary file
// is left where it is (callers that must not leave it behind remove it themselves).
Result<void> replace_file_via(const std::string& target, const std::string& temp_path,
                              std::string_view contents, int mode = 0644);

}  // namespace kestrune
