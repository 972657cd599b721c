#pragma once
// Files of the source tree's data/ folder, compiled into the program.
#include <optional>
#include <string_view>

namespace kestrune::embedded {

// The bytes of data/<name> (for example "licenses/OpenRAIL-M.txt"), or nothing.
std::optional<std::string_view> file(std::string_view name);

}  // namespace kestrune::embedded
