// A checkout whose path holds characters that the shell or ninja take apart: the project's own
// build steps (the embedding of data/ and the compiles with their dependency files) build it once
// and then build only what changed. The project is a small one made of this checkout's cmake/
// folder, the embedded data's header and one source that reads the data; CMake, ninja and the
// compiler are the real ones.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProject = R"(cmake_minimum_required(VERSION 3.25)
project(tiny CXX)
set(CMAKE_CXX_STANDARD 23)
include(cmake/DependencyPaths.cmake)
add_library(kestrune_lib STATIC ${CMAKE_SOURCE_DIR}/src/one.cpp)
target_include_directories(kestrune_lib PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
include(cmake/Embed.cmake)
)";

constexpr const char* kSource = R"(#include "base/embedded.hpp"
int greeting_size() { return static_cast<int>(kestrune::embedded::file("greeting.txt")->size()); }
)";

// Logs each compile it is given and runs it, as ccache would.
constexpr const char* kLauncher = "#!/bin/sh\necho compile >>\"$0.log\"\nexec \"$@\"\n";

constexpr const char* kNothingToDo = "ninja: no work to do.";
constexpr const char* kSourceObject =
    "Building CXX object CMakeFiles/kestrune_lib.dir/src/one.cpp.o";
constexpr const char* kDataObject =
    "Building CXX object CMakeFiles/kestrune_lib.dir/generated/embedded_data.cpp.o";

struct PathCase {
  std::string name;
  std::string folder;     // the folder the checkout lies in
  bool launcher = false;  // the user's own compiler launcher given to CMake
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class CheckoutPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheckoutPath, BuildsOnceThenOnlyWhatChanged) {
  const PathCase& c = GetParam();
  TempDir dir;
  const fs::path root = fs::path(dir.path()) / c.folder / "k";
  fs::create_directories(root);
  fs::copy(source_dir() + "/cmake", root / "cmake", fs::copy_options::recursive);
  fs::create_directories(root / "src/base");
  fs::copy_file(source_dir() + "/src/base/embedded.hpp", root / "src/base/embedded.hpp");
  write_file(root / "src/one.cpp", kSource);
  write_file(root / "data/greeting.txt", "hello\n");
  write_file(root / "CMakeLists.txt", kProject);
  const std::string build = root / "build";
  const std::string launcher = dir / "launcher";
  write_file(launcher, kLauncher, 0755);

  TempHome home;
  RunOptions options;
  options.timeout_seconds = 180;
  std::vector<std::string> configure{"/usr/bin/cmake", "-S", root, "-B", build, "-G", "Ninja"};
  if (c.launcher) configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher);
  RunResult r = run_program(configure, home.envp(), options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> make{"/usr/bin/cmake", "--build", build};
  r = run_program(make, home.envp(), options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kSourceObject), std::string::npos) << r.out;

  r = run_program(make, home.envp(), options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kNothingToDo), std::string::npos) << r.out;

  // A header both objects include has changed: both are compiled again, and only they.
  fs::last_write_time(root / "src/base/embedded.hpp", fs::file_time_type::clock::now());
  r = run_program(make, home.envp(), options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kSourceObject), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kDataObject), std::string::npos) << r.out;
  r = run_program(make, home.envp(), options);
  EXPECT_NE(r.out.find(kNothingToDo), std::string::npos) << r.out;

  // The user's launcher still runs every compile.
  if (c.launcher) {
    EXPECT_EQ(read_file(launcher + ".log"), "compile\ncompile\ncompile\ncompile\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckoutPath,
                         ::testing::Values(PathCase{"ApostropheAndSpace", "it's a dir"},
                                           PathCase{"Ampersand", "salt & pepper"},
                                           PathCase{"ApostropheWithTheUsersLauncher", "it's mine",
                                                    true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
