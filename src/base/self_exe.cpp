/*
 * Resolves the running executable's current path by reading the self_exe link.
 */
#include "base/self_exe.hpp"

#include <unistd.h>

namespace kestrune {

Result<std::string> self_exe_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(self_exe, path.data(), path.size());
  if (n < 0) return fail_os("read /proc/self/exe");
  // readlink does not report truncation, so a result that fills all 4096 bytes is refused.
  if (static_cast<std::size_t>(n) >= path.size()) return fail("executable path is too long");
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace kestrune
