#pragma once
// A shared library opened at run time, closed when the value goes away.
#include <string>

#include "base/error.hpp"

namespace kestrune {

class DynLib {
 public:
  DynLib() = default;
  DynLib(DynLib&& o) noexcept;
  DynLib& operator=(DynLib&& o) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib() { close(); }

  // dlopen(path, RTLD_LAZY | RTLD_LOCAL) with the path unchanged; the error is the loader's text.
  static Result<DynLib> open(const std::string& path);
  // The address of `name`; the error is the loader's text.
  Result<void*> symbol(const char* name) const;

  bool is_open() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace kestrune
