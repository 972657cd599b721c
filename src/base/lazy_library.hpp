#pragma once
// Libraries that only a few operations need (the HTTPS stack for downloads, libcrypto for
// SHA-256), opened by soname when one of those operations first runs instead of being linked
// into every process: libcurl alone brings some thirty more libraries into each start. A
// library opened here stays open until the process ends, because libraries such as libcrypto
// register exit handlers and keep caches that must not outlive their code. Opening is safe from
// several threads, and each name is opened once.
//
// A library that cannot be opened, or lacks an entry point, fails the operation that needed it
// with "cannot load <soname>: <the loader's text>"; nothing else is affected.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/dynlib.hpp"
#include "base/error.hpp"

namespace kestrune::lazy_library {

// The library `soname` (or what a test put in its place), opened on the first call.
Result<const DynLib*> open(std::string_view soname);

// The entry points of `Entries`, filled by `look_up` from the library `soname` on the first
// call and shared afterwards. `look_up` stops at the first missing entry point.
template <typename Entries>
Result<const Entries*> entries(std::string_view soname,
                               Result<void> (*look_up)(const DynLib&, Entries&)) {
  const DynLib* lib = TRY(open(soname));
  static std::mutex mutex;
  // One table per opened library (a test may open another in the name's place). Leaked on
  // purpose, like the libraries themselves.
  static auto* tables = new std::map<const DynLib*, std::unique_ptr<Entries>>();
  std::lock_guard lock(mutex);
  if (auto it = tables->find(lib); it != tables->end()) return it->second.get();
  auto table = std::make_unique<Entries>();
  Result<void> found = look_up(*lib, *table);
  if (!found) return fail(std::move(found.error()).context("cannot load " + std::string(soname)));
  return tables->emplace(lib, std::move(table)).first->second.get();
}

// Test seam: from now on `soname` opens `substitute` instead (another name or a path, for
// example one that does not exist); an empty substitute restores the library itself.
void substitute_for_testing(std::string_view soname, std::string substitute);

}  // namespace kestrune::lazy_library

// Fills the member `name` of the table `table` from the library `lib`, returning the loader's
// error from the enclosing function when the library lacks it. For the look_up functions of
// entry tables.
#define KESTRUNE_LOOK_UP_ENTRY(lib, table, name)                      \
  {                                                                   \
    void* address = TRY((lib).symbol(#name));                         \
    (table).name = reinterpret_cast<decltype((table).name)>(address); \
  }
