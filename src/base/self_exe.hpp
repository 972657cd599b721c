#pragma once
// The running executable. Every role of the program is this one executable; it starts itself as
// /proc/self/exe, which stays valid when the package is upgraded underneath a running daemon.
#include <string>

#include "base/error.hpp"

namespace kestrune {

inline constexpr const char* self_exe = "/proc/self/exe";

// Where the running executable's image lives now (the target of self_exe).
Result<std::string> self_exe_path();

}  // namespace kestrune
