/*
 * Gives tests a path to the built program that a systemd unit and a desktop entry will accept. It
 * asks the same generators the commands use whether the program's real path passes. Only when it
 * does not, a private directory gets a hard link (or a copy) of the program, with symlinks to its
 * library folders. ran_again_through_a_unit_program uses this to rerun the current gtest case from
 * such a path in a child process and judges the test by that child's result.
 */
#include "support/unit_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;

namespace {

// Both checks call the real generators, so the answer matches what the commands would accept. The
// config path given is fixed and needs no quoting.
bool unit_and_entry_can_hold(const std::string& path) {
  return setup::systemd::generate(path, "/config.toml").has_value() &&
         setup::menu::entry_text(path).has_value();
}

}  // namespace

std::string place_program(const std::string& program, const std::string& target) {
  fs::create_directories(fs::path(target).parent_path());
  std::error_code ec;
  // A hard link fails across file systems; copy_file then takes over and throws if it fails too.
  fs::create_hard_link(program, target, ec);
  if (ec) fs::copy_file(program, target);
  return target;
}

// canonical resolves links, so path_ equals what /proc/self/exe would report.
UnitProgram::UnitProgram(const std::string& program) : path_(fs::canonical(program).string()) {
  if (unit_and_entry_can_hold(path_)) return;
  const fs::path original(path_);
  dir_.emplace();
  const fs::path placed = place_program(path_, *dir_ / "bin/kestrune");
  // The program looks for packaged libraries in lib/ beside itself and in lib/kestrune/ under its
  // prefix: through links to the original's, it finds the same ones from here.
  const std::pair<fs::path, fs::path> libraries[] = {
      {original.parent_path() / "lib", placed.parent_path() / "lib"},
      {original.parent_path().parent_path() / "lib/kestrune", dir_->path() + "/lib/kestrune"}};
  for (const auto& [from, to] : libraries) {
    // Library folders that do not exist beside the original are skipped.
    if (!fs::is_directory(from)) continue;
    fs::create_directories(to.parent_path());
    fs::create_directory_symlink(from, to);
  }
  // The placed path is resolved again, since the program will report this form of it.
  path_ = fs::canonical(placed).string();
  if (!unit_and_entry_can_hold(path_))
    throw std::runtime_error("the program placed at " + path_ +
                             " still has a path that a unit or a desktop entry cannot hold");
}

std::vector<std::string> this_process_environment() {
  std::vector<std::string> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.emplace_back(*entry);
  return envp;
}

bool ran_again_through_a_unit_program() {
  const std::string self = fs::canonical("/proc/self/exe").string();
  const UnitProgram program(self);
  // An unchanged path means the current location already passes, and the test runs in this
  // process.
  if (program.path() == self) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter makes the child run only the current test.
  const std::string filter =
      "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name();
  const RunResult r = run_program({program.path(), filter}, this_process_environment());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A filter that matched nothing passes too: the test must have run.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  return true;
}

}  // namespace kestrune::testing
