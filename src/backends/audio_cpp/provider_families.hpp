#pragma once
// The model families an audio.cpp provider was built with: listed through its registry and
// checked against the families a configuration needs.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/dynlib.hpp"
#include "base/error.hpp"

namespace kestrune::provider_families {

// A registry listing more families than this is not trusted.
inline constexpr std::size_t max_families = 256;

// The families `library` registers, in its order, once every name in `required` is among them.
// The registry is released on every path once it exists.
Result<std::vector<std::string>> require(const DynLib& library,
                                         std::span<const std::string> required);

}  // namespace kestrune::provider_families
