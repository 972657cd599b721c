#pragma once
// Identifiers that are unique enough among the processes of one user on one machine.
#include <string>

namespace kestrune {

// "<pid>-<nanoseconds since the epoch>" (0 before the epoch): request ids and the names of staged
// and temporary files.
std::string fresh_id();

}  // namespace kestrune
