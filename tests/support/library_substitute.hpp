#pragma once
// Puts another library (or a name that does not exist) in the place of a library the program
// opens when an operation first needs it, for as long as the object lives.
#include <string>

#include "base/lazy_library.hpp"

namespace kestrune::testing {

// A name no library has, to stand for one that cannot be loaded.
inline constexpr const char* kAbsentLibrary = "libkestrune-absent.so.1";

class LibrarySubstitute {
 public:
  LibrarySubstitute(std::string soname, std::string substitute) : soname_(std::move(soname)) {
    lazy_library::substitute_for_testing(soname_, std::move(substitute));
  }
  ~LibrarySubstitute() { lazy_library::substitute_for_testing(soname_, ""); }
  LibrarySubstitute(const LibrarySubstitute&) = delete;
  LibrarySubstitute& operator=(const LibrarySubstitute&) = delete;

 private:
  std::string soname_;
};

}  // namespace kestrune::testing
