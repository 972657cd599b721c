#pragma once
// Files that must not outlive the operation that made them.
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kestrune {

// A file this process created, removed when the TempFile goes away unless kept. Only a file
// created here exclusively is ever removed: a file of that name that already existed is not ours.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& o) noexcept
      : path_(std::exchange(o.path_, std::string())), fd_(std::move(o.fd_)) {}
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  // Creates `path` exclusively (O_EXCL) with `mode`, open for writing. The system error is
  // returned without context.
  static Result<TempFile> create(std::string path, int mode = 0600);

  const std::string& path() const { return path_; }
  // Open for writing until close().
  int fd() const { return fd_.get(); }
  // Closes the descriptor; the file stays until the TempFile goes away.
  void close() { fd_.reset(); }
  // The file is no longer removed (it was renamed into place, or handed on).
  void keep() {
    fd_.reset();
    path_.clear();
  }

 private:
  void remove();
  std::string path_;  // empty once kept
  Fd fd_;
};

}  // namespace kestrune
