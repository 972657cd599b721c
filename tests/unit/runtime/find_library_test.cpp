/*
 * Checks the library-discovery helpers from runtime/discovery.hpp against directory trees built
 * with Tree: how find_versioned_library picks among versioned file names across ordered
 * directories, where find_openvino_plugins looks, and what canonical_or and display_paths return.
 * The parameterized cases create empty files, pass the search directories in a given order, and
 * compare the result with an expected path under the same tree. Expected paths are built from the
 * tree's own root, so the comparisons do not depend on where the tree lives.
 */
#include <gtest/gtest.h>

#include "runtime/discovery.hpp"
#include "tree.hpp"

namespace kestrune::runtime {
namespace {

using test::Tree;

// One table row: the files are created empty, so each case tests name matching alone, and the dirs
// order is the order in which directories are searched.
struct FindCase {
  std::string name;
  std::vector<std::string> files;  // created empty, relative to the tree
  std::vector<std::string> dirs;   // searched in this order, relative to the tree
  std::string expected;            // relative to the tree, "" for nothing
};

// Lets GoogleTest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindVersionedLibrary : public ::testing::TestWithParam<FindCase> {};

// Directories that were never created, such as "missing", are still passed to the finder, so a
// search directory that does not exist must simply yield no candidate.
TEST_P(FindVersionedLibrary, PicksTheRightFile) {
  const FindCase& c = GetParam();
  Tree t;
  for (const std::string& f : c.files) t.file(f);
  std::vector<fs::path> dirs;
  for (const std::string& d : c.dirs) dirs.push_back(t / d);
  std::optional<fs::path> found = find_versioned_library(dirs, "libaudiocpp.so");
  if (c.expected.empty()) {
    // The streamed *found is only evaluated when the expectation fails, which happens only when
    // found holds a value, so it shows the unexpected path.
    EXPECT_FALSE(found) << *found;
  } else {
    // ASSERT ends the test here, so the dereference below never touches an empty optional.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, t / c.expected);
  }
}

// The rows trace the ranking. 1.10 beats 1.9 because the pieces compare as numbers. The exact name
// beats any versioned one. The first directory with a candidate wins over a higher version later
// on. A leading plus is accepted, and .+2 outranks .1. A piece that overflows 64 bits disqualifies
// its file, so .3 wins. 1.0 outranks its prefix 1. Names with letters, empty pieces or another
// stem give nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindVersionedLibrary,
    ::testing::Values(FindCase{"numeric_not_textual_order",
                               {"a/libaudiocpp.so.1.9", "a/libaudiocpp.so.1.10"},
                               {"a"},
                               "a/libaudiocpp.so.1.10"},
                      FindCase{"exact_name_wins",
                               {"a/libaudiocpp.so", "a/libaudiocpp.so.3"},
                               {"a"},
                               "a/libaudiocpp.so"},
                      FindCase{"first_directory_wins",
                               {"a/libaudiocpp.so.1", "b/libaudiocpp.so.9"},
                               {"a", "b"},
                               "a/libaudiocpp.so.1"},
                      FindCase{"later_directory_when_first_is_empty",
                               {"b/libaudiocpp.so.9"},
                               {"missing", "a", "b"},
                               "b/libaudiocpp.so.9"},
                      FindCase{"plus_sign_accepted",
                               {"a/libaudiocpp.so.+2", "a/libaudiocpp.so.1"},
                               {"a"},
                               "a/libaudiocpp.so.+2"},
                      FindCase{"piece_beyond_64_bits_ignored",
                               {"a/libaudiocpp.so.18446744073709551616", "a/libaudiocpp.so.3"},
                               {"a"},
                               "a/libaudiocpp.so.3"},
                      FindCase{"largest_64_bit_piece_counts",
                               {"a/libaudiocpp.so.18446744073709551615", "a/libaudiocpp.so.3"},
                               {"a"},
                               "a/libaudiocpp.so.18446744073709551615"},
                      FindCase{
                          "prefix_version_is_lower",
                          {"a/libaudiocpp.so.1", "a/libaudiocpp.so.1.0", "a/libaudiocpp.so.0.9"},
                          {"a"},
                          "a/libaudiocpp.so.1.0"},
                      FindCase{"letters_are_not_a_version", {"a/libaudiocpp.so.1.x"}, {"a"}, ""},
                      FindCase{"empty_piece_is_not_a_version",
                               {"a/libaudiocpp.so..1", "a/libaudiocpp.so.", "a/libaudiocpp.so.1."},
                               {"a"},
                               ""},
                      FindCase{"other_library_is_not_a_candidate",
                               {"a/libaudiocpp.sox.1", "a/libfoo.so.1"},
                               {"a"},
                               ""},
                      FindCase{"nothing_anywhere", {}, {"a", "b"}, ""}),
    [](const auto& info) { return info.param.name; });

// A directory named as version 5 would outrank the file at version 2, so getting .2 shows that
// directories are never candidates.
TEST(FindVersionedLibrary, DirectoryWithAVersionedNameIsNotACandidate) {
  Tree t;
  t.dir("a/libaudiocpp.so.5");
  t.file("a/libaudiocpp.so.2");
  EXPECT_EQ(find_versioned_library({t / "a"}, "libaudiocpp.so"), t / "a/libaudiocpp.so.2");
}

// Both a symlinked library name and a symlinked search directory resolve to the real file, so
// callers get the link target rather than the name they searched under.
TEST(FindVersionedLibrary, ResultIsCanonical) {
  Tree t;
  t.file("real/libaudiocpp.so.1");
  t.link("a/libaudiocpp.so", "real/libaudiocpp.so.1");
  t.link("b", "real");
  EXPECT_EQ(find_versioned_library({t / "a"}, "libaudiocpp.so"), t / "real/libaudiocpp.so.1");
  EXPECT_EQ(find_versioned_library({t / "b"}, "libaudiocpp.so"), t / "real/libaudiocpp.so.1");
}

// The first directory holding either plugins.xml or openvino/plugins.xml wins. Within a single
// directory, the direct file beats the nested one, as the "both" case shows.
TEST(FindOpenvinoPlugins, NestedAndDirectLocations) {
  Tree t;
  t.file("usr/lib/openvino/plugins.xml");
  EXPECT_EQ(find_openvino_plugins({t / "nothing", t / "usr/lib"}),
            t / "usr/lib/openvino/plugins.xml");
  t.file("first/plugins.xml");
  EXPECT_EQ(find_openvino_plugins({t / "first", t / "usr/lib"}), t / "first/plugins.xml");
  t.file("both/plugins.xml");
  t.file("both/openvino/plugins.xml");
  EXPECT_EQ(find_openvino_plugins({t / "both"}), t / "both/plugins.xml");
  EXPECT_FALSE(find_openvino_plugins({t / "nothing"}));
}

// canonical_or resolves the link, the dot and the trailing slash when the path exists. Otherwise
// it returns its argument unchanged, and the empty path stays empty. display_paths joins its
// entries with ", ".
TEST(RuntimePaths, CanonicalOrAndDisplay) {
  Tree t;
  t.dir("real");
  t.link("link", "real");
  EXPECT_EQ(canonical_or(t / "link/./"), t / "real");
  EXPECT_EQ(canonical_or("/does/not/exist/.."), fs::path("/does/not/exist/.."));
  EXPECT_EQ(canonical_or(""), fs::path());
  EXPECT_EQ(display_paths({"/a", "/b"}), "/a, /b");
  EXPECT_EQ(display_paths({}), "");
  // An empty path (from a stray ':' in a variable) keeps its place in the list.
  EXPECT_EQ(display_paths({"", "/b"}), ", /b");
  EXPECT_EQ(display_paths({"/a", "", "/b"}), "/a, , /b");
  // A byte that is not valid UTF-8 is replaced in the display text rather than making
  // display_paths fail.
  EXPECT_EQ(display_paths({fs::path("/x\xff")}), "/x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrune::runtime
