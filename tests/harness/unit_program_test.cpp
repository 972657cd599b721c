// The program that the tests of unit- and launcher-writing commands run, at a path a unit can hold
// although the built one lies where a unit cannot name it: it finds the packaged libraries that
// the built one finds beside itself.
#include "support/unit_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageLine = "Package native library directories: ";

// The line of `setup runtime`'s report that names the packaged library folders `program` found.
std::string package_line(const TempHome& home, const std::string& program) {
  const RunResult r = run_program({program, "setup", "runtime"}, home.envp());
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kPackageLine)) return line;
  }
  return "no such line (status " + std::to_string(r.status) + "): " + r.out + r.err;
}

TEST(UnitProgram, FindsThePackagedLibrariesOfTheProgramItStandsFor) {
  TempDir dir;
  const std::string prefix = dir / "it's a prefix";
  const std::string built = place_program(kestrune_binary(), prefix + "/bin/kestrune");
  for (const std::string& lib : {prefix + "/bin/lib", prefix + "/lib/kestrune"})
    place_program(fakes_build_dir() + "/audiocpp/libaudiocpp.so", lib + "/libaudiocpp.so");
  const UnitProgram program(built);
  ASSERT_EQ(program.path().find(prefix), std::string::npos) << program.path();

  TempHome home;
  home.prepend_path(fakes_dir() + "/bin");
  home.env["FAKE_PW_DUMP_EXIT"] = "1";
  const std::string expected = package_line(home, built);
  EXPECT_NE(expected.find(prefix + "/bin/lib"), std::string::npos) << expected;
  EXPECT_NE(expected.find(prefix + "/lib/kestrune"), std::string::npos) << expected;
  EXPECT_EQ(package_line(home, program.path()), expected);
}

}  // namespace
}  // namespace kestrune::testing
