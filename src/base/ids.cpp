/*
 * Builds the identifier from the process id and the wall clock's nanoseconds, joined by a hyphen.
 */
#include "base/ids.hpp"

#include <unistd.h>

#include <chrono>

namespace kestrune {

std::string fresh_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace kestrune
