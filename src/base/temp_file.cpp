/*
 * Owns an exclusively created file and its descriptor. remove closes the descriptor before
 * unlinking the path, and move assignment first removes this object's own file before taking the
 * other's.
 */
#include "base/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kestrune {

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, std::string());
    fd_ = std::move(o.fd_);
  }
  return *this;
}

Result<TempFile> TempFile::create(std::string path, int mode) {
  TempFile file;
  file.fd_ = TRY(Fd::open(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  file.path_ = std::move(path);
  return file;
}

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace kestrune
