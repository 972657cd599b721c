#pragma once
// A temporary directory tree for library discovery tests: empty files stand for libraries.
#include <filesystem>
#include <string>

#include "support/harness.hpp"

namespace kestrune::runtime::test {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() : root_(fs::canonical(dir_.path())) {}
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& rel) const { return root_ / rel; }

  // An empty file (and its parent directories).
  fs::path file(const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    kestrune::testing::write_file(p.string(), "");
    return p;
  }
  fs::path dir(const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p);
    return p;
  }
  // A symbolic link at `rel` pointing at `target` (relative to the root unless absolute).
  fs::path link(const std::string& rel, const std::string& target) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::path t = fs::path(target).is_absolute() ? fs::path(target) : root_ / target;
    fs::create_symlink(t, p);
    return p;
  }

 private:
  kestrune::testing::TempDir dir_;
  fs::path root_;
};

}  // namespace kestrune::runtime::test
