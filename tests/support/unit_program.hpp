#pragma once
// The built program at a path that a systemd unit and a desktop entry can hold, for tests of the
// commands that write one naming the program. Those commands rightly refuse a path a unit or an
// entry cannot hold (a unit's executable takes no `'`, `"` or `\`), while the tests cannot choose
// where the checkout lies: there the program is reached through a hard link (a copy where none
// can be made) in a private directory. A symbolic link would not do, since the program names
// itself by /proc/self/exe, which resolves links.
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {

class UnitProgram {
 public:
  explicit UnitProgram(const std::string& program = kestrune_binary());
  // The program's real path (links resolved), as the commands write it: to run and to expect.
  const std::string& path() const { return path_; }

 private:
  std::optional<TempDir> dir_;
  std::string path_;
};

// For a test in which this very process writes a unit naming its own executable: when the test
// program's path is one a unit cannot hold, runs the current test again in a child started through
// a path that can, judges it by the child's exit (its output goes with a failure) and returns
// true; the test then ends. Otherwise returns false, and the test runs here.
bool ran_again_through_a_unit_program();

// This process's environment, for a child that is a test program again.
std::vector<std::string> this_process_environment();

// Places `program` at `target` (its folders made as needed) as a hard link, or as a copy where
// the file system allows no link; returns `target`.
std::string place_program(const std::string& program, const std::string& target);

}  // namespace kestrune::testing
