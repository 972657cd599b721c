#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/fd.hpp"

namespace kestrune {

Result<void> replace_file_via(const std::string& target, const std::string& temp_path,
                              std::string_view contents, int mode) {
  auto fd = TRY(Fd::open(temp_path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY(write_all(fd.get(), contents));
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  fd.reset();
  if (::rename(temp_path.c_str(), target.c_str()) != 0)
    return fail(Error::last_os().with_kind(std::string(kRenameFailed)));
  return {};
}

}  // namespace kestrune
