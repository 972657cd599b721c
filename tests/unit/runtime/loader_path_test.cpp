/*
 * Tests how the loader search path for a re-executed process is worked out.
 * augmented_loader_path_with merges the effective library directories of a LibraryPathReport with
 * a current LD_LIBRARY_PATH value. reexec_loader_path reads that value and the
 * KESTRUNE_LIBRARY_PATH_READY guard from ProcessInputs. A nullopt result means the current value
 * already covers every needed directory and nothing has to change. The last test covers
 * resolve_openvino_runtime, which chooses configured or discovered OpenVINO library and plugin
 * files and reports each missing or invalid choice by message.
 */
#include <gtest/gtest.h>

#include "runtime/discovery.hpp"
#include "tree.hpp"

namespace kestrune::runtime {
namespace {

using test::Tree;

// Builds a report with only the effective directories set, leaving every other field
// default-constructed.
LibraryPathReport with_effective(std::vector<fs::path> dirs) {
  LibraryPathReport r;
  r.effective_library_dirs = std::move(dirs);
  return r;
}

struct LoaderCase {
  std::string name;
  std::vector<std::string> effective;   // relative to the tree ("" stays empty)
  std::optional<std::string> current;   // "T" is replaced by the tree's root
  std::optional<std::string> expected;  // the same; nothing for "no value"
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

// Every 'T' is replaced, not only a leading one, so a row may name several tree paths:
// "T/opt/a:T/opt/b" expands both entries. A path in a row must therefore contain no other capital
// T.
std::string expand(std::string s, const Tree& t) {
  std::string out;
  for (char c : s) {
    if (c == 'T') {
      out += t.root().string();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class LoaderPath : public ::testing::TestWithParam<LoaderCase> {};

// Every directory the rows name under the tree exists, and opt/link points at opt/a, so entries in
// either list can reach the same directory through a link or a different spelling.
TEST_P(LoaderPath, Value) {
  const LoaderCase& c = GetParam();
  Tree t;
  for (const char* d : {"opt/ov/lib", "opt/ac", "opt/a/lib", "opt/b", "usr/x"}) t.dir(d);
  t.link("opt/link", "opt/a");
  std::vector<fs::path> effective;
  for (const std::string& e : c.effective) effective.push_back(expand(e, t));
  std::optional<std::string> current;
  if (c.current) current = expand(*c.current, t);
  // No row supplies missing directories or unrepresentable names, so each must succeed, and the
  // rendered error is printed if one does not.
  Result<std::optional<std::string>> value =
      augmented_loader_path_with(with_effective(effective), current);
  ASSERT_TRUE(value) << value.error().render();
  if (c.expected) {
    EXPECT_EQ(*value, expand(*c.expected, t));
  } else {
    EXPECT_EQ(*value, std::nullopt);
  }
}

// Effective directories come first, in order, followed by the current entries not already covered;
// each current entry is canonicalized and deduplicated. For example, "program_directories_first"
// turns T/usr/x:T/opt/a into T/opt/a:T/opt/b:T/usr/x. When every effective directory is already
// present, even through a link, or none is needed, the result is nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderPath,
    ::testing::Values(
        LoaderCase{"nothing_needed", {}, std::nullopt, std::nullopt},
        LoaderCase{"unset", {"T/opt/ov/lib", "T/opt/ac"}, std::nullopt, "T/opt/ov/lib:T/opt/ac"},
        LoaderCase{"empty", {"T/opt/ov/lib", "T/opt/ac"}, "", "T/opt/ov/lib:T/opt/ac"},
        LoaderCase{"program_directories_first",
                   {"T/opt/a", "T/opt/b"},
                   "T/usr/x:T/opt/a",
                   "T/opt/a:T/opt/b:T/usr/x"},
        LoaderCase{
            "already_there", {"T/opt/a", "T/opt/b"}, "T/opt/b:T/usr/x:T/opt/a", std::nullopt},
        LoaderCase{"link_in_current_names_target", {"T/opt/a"}, "T/opt/link", std::nullopt},
        LoaderCase{"effective_through_link", {"T/opt/link/lib"}, "T/opt/a/lib", std::nullopt},
        LoaderCase{"current_entries_canonical_and_deduplicated",
                   {"T/opt/ac"},
                   "T/opt/link:T/opt/a/:T/opt/b/../b",
                   "T/opt/ac:T/opt/a:T/opt/b"},
        // A relative or empty directory would make the loader search the working directory.
        LoaderCase{"relative_and_empty_effective_left_out",
                   {"", "rel/lib", "T/opt/b"},
                   std::nullopt,
                   "T/opt/b"},
        LoaderCase{"only_relative_effective", {"", "rel"}, std::nullopt, std::nullopt},
        LoaderCase{"relative_and_empty_current_dropped",
                   {"T/opt/b"},
                   "::rel:T/usr/x:",
                   "T/opt/b:T/usr/x"}),
    [](const auto& info) { return info.param.name; });

// Any missing configured directory fails the whole computation. The error lists each one as given,
// relative ones included, joined with ", ".
TEST(LoaderPath, MissingDirectoriesFail) {
  LibraryPathReport r = with_effective({"/opt/a"});
  r.missing_library_dirs = {"/gone/one", "rel"};
  Result<std::optional<std::string>> value = augmented_loader_path_with(r, std::nullopt);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().render(),
            "configured native library directories do not exist: /gone/one, rel");
}

// LD_LIBRARY_PATH separates its entries with colons, so a directory whose name contains one cannot
// be listed and the call fails instead.
TEST(LoaderPath, ColonInADirectoryCannotBeRepresented) {
  Tree t;
  t.dir("odd:dir");
  Result<std::optional<std::string>> value =
      augmented_loader_path_with(with_effective({t / "odd:dir"}), std::nullopt);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().outermost(),
            "native library path cannot be represented by LD_LIBRARY_PATH");
}

// When ready is set, the guard variable is given an empty value, so the guard reacts to the
// variable being present, not to its content.
struct GuardCase {
  std::string name;
  std::vector<std::string> effective;
  std::optional<std::string> current;
  bool ready;
  std::optional<std::string> expected;  // value; "!" for the guard's error
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class ReadyGuard : public ::testing::TestWithParam<GuardCase> {};

// reexec_loader_path takes the current loader path and the guard only from in.environment, which
// this test fills explicitly.
TEST_P(ReadyGuard, Outcome) {
  const GuardCase& c = GetParam();
  Tree t;
  t.dir("opt/a");
  ProcessInputs in;
  if (c.current) in.environment["LD_LIBRARY_PATH"] = expand(*c.current, t);
  if (c.ready) in.environment["KESTRUNE_LIBRARY_PATH_READY"] = "";
  std::vector<fs::path> effective;
  for (const std::string& e : c.effective) effective.push_back(expand(e, t));
  Result<std::optional<std::string>> value = reexec_loader_path(with_effective(effective), in);
  if (c.expected == "!") {
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().render(),
              "KESTRUNE_LIBRARY_PATH_READY is set but native provider directories are absent "
              "from LD_LIBRARY_PATH");
    return;
  }
  ASSERT_TRUE(value) << value.error().render();
  if (c.expected) {
    EXPECT_EQ(*value, expand(*c.expected, t));
  } else {
    EXPECT_EQ(*value, std::nullopt);
  }
}

// Without the guard, a needed change is returned. With the guard set, the directories must already
// be present, which gives nullopt, or the call fails; that failure is what ends a repeated
// re-execution. When nothing is needed, the guard makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyGuard,
    ::testing::Values(GuardCase{"nothing_needed", {}, std::nullopt, false, std::nullopt},
                      GuardCase{"nothing_needed_ready", {}, std::nullopt, true, std::nullopt},
                      GuardCase{"needed", {"T/opt/a"}, std::nullopt, false, "T/opt/a"},
                      GuardCase{"present_ready", {"T/opt/a"}, "T/opt/a", true, std::nullopt},
                      GuardCase{"absent_ready", {"T/opt/a"}, std::nullopt, true, "!"}),
    [](const auto& info) { return info.param.name; });

// Configured settings take precedence over the discovered report. A relative configured name is
// looked up beside the configuration file. A configured value that is not an existing absolute
// file is rejected even when discovery found one.
TEST(ResolveOpenvino, Outcomes) {
  Tree t;
  fs::path config = t / "conf/config.toml";
  t.file("conf/libopenvino_c.so");
  t.file("conf/plugins.xml");
  t.file("found/libopenvino_c.so.1");
  t.file("found/plugins.xml");
  t.dir("adir");
  LibraryPathReport found;
  found.openvino_library = t / "found/libopenvino_c.so.1";
  found.openvino_plugins = t / "found/plugins.xml";

  // Configured relative names beside the configuration file are accepted.
  auto paths = resolve_openvino_runtime(
      LibrarySettings{.openvino_library = "libopenvino_c.so", .openvino_plugins = "plugins.xml"},
      config, found);
  ASSERT_TRUE(paths) << paths.error().render();
  EXPECT_EQ(paths->library, t / "conf/libopenvino_c.so");
  EXPECT_EQ(paths->plugins, t / "conf/plugins.xml");

  // With nothing configured, the discovered library is used.
  paths = resolve_openvino_runtime(LibrarySettings{}, config, found);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->library, t / "found/libopenvino_c.so.1");

  auto message = [&](const LibrarySettings& s, const LibraryPathReport& r) {
    auto p = resolve_openvino_runtime(s, config, r);
    return p ? std::string("ok") : p.error().render();
  };
  // With neither settings nor discovery, the library is reported first; once a library is known,
  // the plugins message appears instead.
  EXPECT_EQ(message({}, {}),
            "OpenVINO C library was not found; set backend.openvino_library or "
            "KESTRUNE_OPENVINO_LIBRARY");
  LibraryPathReport only_library;
  only_library.openvino_library = found.openvino_library;
  EXPECT_EQ(message({}, only_library),
            "OpenVINO plugins.xml was not found; set backend.openvino_plugins or "
            "KESTRUNE_OPENVINO_PLUGINS");
  EXPECT_EQ(message({.openvino_library = t / "nope.so"}, found),
            "OpenVINO C library must be an absolute existing file: " + (t / "nope.so").string());
  EXPECT_EQ(message({.openvino_plugins = t / "adir"}, found),
            "OpenVINO plugins.xml must be an absolute existing file: " + (t / "adir").string());
  // An explicitly empty setting counts as configured rather than unset, so it fails instead of
  // falling back to the discovered file.
  EXPECT_EQ(message({.openvino_library = ""}, found),
            "OpenVINO C library must be an absolute existing file: ");
  // Missing configured directories fail resolution even though both files were discovered.
  LibraryPathReport missing = found;
  missing.missing_library_dirs = {t / "x", t / "y"};
  EXPECT_EQ(message({}, missing), "configured native library directories do not exist: " +
                                      (t / "x").string() + ", " + (t / "y").string());
}

}  // namespace
}  // namespace kestrune::runtime
