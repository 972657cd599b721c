/*
 * Keeps one process-wide table, behind one mutex, of opened libraries and of test substitutes for
 * sonames. open maps the requested name through the substitutes, then returns the cached library
 * or loads and caches it. Neither function ever removes a loaded library.
 */
#include "base/lazy_library.hpp"

#include <functional>

namespace kestrune::lazy_library {

namespace {

struct Opened {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> substitutes;
  std::map<std::string, std::unique_ptr<DynLib>, std::less<>> libraries;  // by the name opened
};

// Leaked on purpose: the libraries must stay open while exit handlers run.
Opened& opened() {
  static auto* state = new Opened();
  return *state;
}

}  // namespace

Result<const DynLib*> open(std::string_view soname) {
  Opened& state = opened();
  std::lock_guard lock(state.mutex);
  std::string name(soname);
  if (auto it = state.substitutes.find(soname); it != state.substitutes.end()) name = it->second;
  // The cache is keyed by the name after substitution, so a substitute gets its own entry rather
  // than reusing the real library's handle.
  if (auto it = state.libraries.find(name); it != state.libraries.end()) return it->second.get();
  Result<DynLib> lib = DynLib::open(name);
  // The context names the soname the caller asked for, not its substitute.
  if (!lib) return fail(std::move(lib.error()).context("cannot load " + std::string(soname)));
  auto& slot = state.libraries[name];
  slot = std::make_unique<DynLib>(std::move(*lib));
  return slot.get();
}

void substitute_for_testing(std::string_view soname, std::string substitute) {
  Opened& state = opened();
  std::lock_guard lock(state.mutex);
  if (substitute.empty()) {
    if (auto it = state.substitutes.find(soname); it != state.substitutes.end())
      state.substitutes.erase(it);
  } else {
    state.substitutes.insert_or_assign(std::string(soname), std::move(substitute));
  }
}

}  // namespace kestrune::lazy_library
