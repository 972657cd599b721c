/*
 * Wraps dlopen, dlsym and dlclose in a move-only owner of one library handle. Each null result
 * becomes an error carrying the loader's own text.
 */
#include "base/dynlib.hpp"

#include <dlfcn.h>

#include <utility>

namespace kestrune {

namespace {
// Reads the pending loader message, and falls back to fixed text when there is none.
std::string loader_message(const char* fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}
}  // namespace

DynLib::DynLib(DynLib&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Result<DynLib> DynLib::open(const std::string& path) {
  ::dlerror();
  // The dlerror call just before clears any stale message, so a failure reports this call's own
  // text.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return fail(loader_message("cannot open shared object"));
  DynLib lib;
  lib.handle_ = handle;
  return lib;
}

Result<void*> DynLib::symbol(const char* name) const {
  ::dlerror();
  // A symbol whose address is null also counts as a failure here.
  void* address = ::dlsym(handle_, name);
  if (!address) return fail(loader_message("undefined symbol"));
  return address;
}

void DynLib::close() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace kestrune
