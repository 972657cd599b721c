/*
 * These tests check runtime library discovery. `discover` takes library settings, the config
 * file's path and the process inputs (environment, executable, system directories). It returns a
 * LibraryPathReport holding the configured, environment, package, effective and missing directory
 * lists, the audio.cpp and OpenVINO files found, a loadable flag for each runtime, and remediation
 * lines. Each test builds a throwaway Tree and points the system directories into it, so results
 * depend only on the files the test creates. Later groups render the report with `to_value`, feed
 * a BackendConfig instead of LibrarySettings, resolve OpenVINO paths from a report, and limit the
 * search with LibraryNeeds.
 */
#include <gtest/gtest.h>

#include "runtime/discovery.hpp"
#include "tree.hpp"

namespace kestrune::runtime {
namespace {

using test::Tree;

// Inputs with nothing set, no executable and the tree's own "system" directories.
ProcessInputs bare(const Tree& t) {
  // Replaces whatever system directories a default ProcessInputs holds with two inside the tree,
  // keeping the host's real libraries out of every search.
  ProcessInputs in;
  in.system_library_dirs = {t / "sys/lib", t / "sys/usr/lib"};
  return in;
}

// Alphabetical, which is the order in which `runtime_loadable` yields its names, as
// NothingAnywhere checks.
const std::vector<std::string> kAllRuntimes = {"cuda", "default", "hip", "openvino", "vulkan"};

// Keeps only the runtimes flagged loadable, in report order, so an empty result means nothing can
// load.
std::vector<std::string> loadable(const LibraryPathReport& r) {
  std::vector<std::string> out;
  for (const auto& [name, ok] : r.runtime_loadable) {
    if (ok) out.push_back(name);
  }
  return out;
}

// The two general remediation lines given when no provider, or no OpenVINO library, is found at
// all. NothingAnywhere expects both of them, provider line first.
const std::string kAudiocppLine =
    "select a complete audio.cpp provider; Kestrune does not install optional vendor runtimes";
const std::string kOpenvinoLine =
    "select a complete OpenVINO installation; Kestrune does not install OpenVINO";

// An empty tree with no settings gives every list empty and every library absent. All five
// runtimes are still reported, each one unloadable.
TEST(Discover, NothingAnywhere) {
  Tree t;
  LibraryPathReport r =
      discover(LibrarySettings{}, t / "home/.config/kestrune/config.toml", bare(t));
  EXPECT_TRUE(r.configured_library_dirs.empty());
  EXPECT_TRUE(r.environment_library_dirs.empty());
  EXPECT_TRUE(r.package_library_dirs.empty());
  EXPECT_TRUE(r.effective_library_dirs.empty());
  EXPECT_TRUE(r.missing_library_dirs.empty());
  EXPECT_FALSE(r.audiocpp_library);
  EXPECT_FALSE(r.openvino_library);
  EXPECT_FALSE(r.openvino_plugins);
  std::vector<std::string> names;
  for (const auto& [name, ok] : r.runtime_loadable) names.push_back(name);
  EXPECT_EQ(names, kAllRuntimes);
  EXPECT_TRUE(loadable(r).empty());
  EXPECT_EQ(r.remediation, (std::vector<std::string>{kAudiocppLine, kOpenvinoLine}));
}

// The relative entry "libs" resolves against the config file's directory, to
// home/.config/kestrune/libs. That directory does not exist, so it is also reported missing, and
// no runtime is loadable even though the provider is found in sys/lib.
TEST(Discover, RelativeConfiguredDirectoryCountsFromTheConfigFile) {
  Tree t;
  fs::path config = t / "home/.config/kestrune/config.toml";
  t.file("sys/lib/libaudiocpp.so");
  LibraryPathReport r = discover(LibrarySettings{.library_dirs = {"libs"}}, config, bare(t));
  fs::path libs = t / "home/.config/kestrune/libs";
  EXPECT_EQ(r.configured_library_dirs, std::vector<fs::path>{libs});
  EXPECT_EQ(r.missing_library_dirs, std::vector<fs::path>{libs});
  EXPECT_TRUE(r.audiocpp_library);
  EXPECT_TRUE(loadable(r).empty());
  // The missing-directory line comes first among the three. `remediation_for` gives a per-runtime
  // line that also names both places the directory may have come from.
  ASSERT_EQ(r.remediation.size(), 3u);
  EXPECT_EQ(r.remediation[0], "correct missing native-provider directories: " + libs.string());
  EXPECT_EQ(r.remediation_for("cuda"),
            "correct missing native-provider directories in backend.library_dirs or "
            "KESTRUNE_LIBRARY_PATH: " +
                libs.string());
}

TEST(Discover, LibraryPathVariable) {
  Tree t;
  t.dir("opt/a");
  t.dir("opt/b");
  ProcessInputs in = bare(t);

  // An empty value yields no directories at all, unlike an empty entry inside a non-empty value
  // (see below).
  in.environment["KESTRUNE_LIBRARY_PATH"] = "";
  LibraryPathReport empty = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_TRUE(empty.environment_library_dirs.empty());
  EXPECT_TRUE(empty.missing_library_dirs.empty());

  in.environment["KESTRUNE_LIBRARY_PATH"] = (t / "opt/a").string() + ":" + (t / "opt/b").string();
  LibraryPathReport two = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_EQ(two.environment_library_dirs, (std::vector<fs::path>{t / "opt/a", t / "opt/b"}));
  EXPECT_EQ(two.effective_library_dirs, (std::vector<fs::path>{t / "opt/a", t / "opt/b"}));

  t.file("opt/a/libaudiocpp.so");
  // The trailing colon adds an empty entry "". It counts as missing and so blocks every runtime,
  // although the provider in opt/a is found and opt/a alone stays effective. The remediation line
  // then ends in an empty name.
  in.environment["KESTRUNE_LIBRARY_PATH"] = (t / "opt/a").string() + ":";
  LibraryPathReport trailing = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_EQ(trailing.environment_library_dirs, (std::vector<fs::path>{t / "opt/a", ""}));
  EXPECT_EQ(trailing.missing_library_dirs, std::vector<fs::path>{""});
  EXPECT_EQ(trailing.effective_library_dirs, std::vector<fs::path>{t / "opt/a"});
  EXPECT_EQ(trailing.audiocpp_library, t / "opt/a/libaudiocpp.so");
  EXPECT_TRUE(loadable(trailing).empty());
  EXPECT_EQ(trailing.remediation[0], "correct missing native-provider directories: ");

  // A leading colon gives an empty first entry. The missing entries are joined with ", ", which
  // produces ": , " followed by the gone path.
  in.environment["KESTRUNE_LIBRARY_PATH"] = ":" + (t / "gone").string();
  LibraryPathReport leading = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_EQ(leading.missing_library_dirs, (std::vector<fs::path>{"", t / "gone"}));
  EXPECT_EQ(leading.remediation[0],
            "correct missing native-provider directories: , " + (t / "gone").string());
}

// Each entry is resolved through links and loses its trailing slash. The configured list keeps all
// three resolved entries, while the effective list holds opt/real only once.
TEST(Discover, SymlinkedAndRepeatedConfiguredDirectories) {
  Tree t;
  t.dir("opt/real");
  t.link("opt/link", "opt/real");
  LibraryPathReport r =
      discover(LibrarySettings{.library_dirs = {t / "opt/link", t / "opt/real/", t / "opt/link"}},
               t / "config.toml", bare(t));
  EXPECT_EQ(r.configured_library_dirs,
            (std::vector<fs::path>{t / "opt/real", t / "opt/real", t / "opt/real"}));
  EXPECT_EQ(r.effective_library_dirs, std::vector<fs::path>{t / "opt/real"});
  EXPECT_TRUE(r.missing_library_dirs.empty());
}

// The configured library file is absent, so the search goes on and finds the versioned
// sys/usr/lib/libaudiocpp.so.2. The absent file's parent opt/ac still becomes an effective
// directory. Only OpenVINO is unloadable, and its line is the only remediation.
TEST(Discover, MissingConfiguredLibraryFallsBackToTheSearch) {
  Tree t;
  t.file("sys/usr/lib/libaudiocpp.so.2");
  t.dir("opt/ac");
  LibraryPathReport r =
      discover(LibrarySettings{.library = t / "opt/ac/libaudiocpp.so"}, t / "config.toml", bare(t));
  EXPECT_EQ(r.audiocpp_library, t / "sys/usr/lib/libaudiocpp.so.2");
  EXPECT_EQ(r.effective_library_dirs, std::vector<fs::path>{t / "opt/ac"});
  EXPECT_EQ(loadable(r), (std::vector<std::string>{"cuda", "default", "hip", "vulkan"}));
  EXPECT_EQ(r.remediation, std::vector<std::string>{kOpenvinoLine});
}

TEST(Discover, ConfiguredLibraryThatExistsIsUsed) {
  Tree t;
  t.file("sys/usr/lib/libaudiocpp.so");
  t.file("mine/custom-provider.so");
  t.dir("etc");
  LibraryPathReport r = discover(LibrarySettings{.library = "../mine/custom-provider.so"},
                                 t / "etc/config.toml", bare(t));
  EXPECT_EQ(r.audiocpp_library, t / "mine/custom-provider.so");
}

// Both a relative value and an empty value stop the library search, although sys/usr/lib holds a
// library that is found without the variable. The plugins file is still found in the system
// openvino directory, and openvino is reported unloadable.
TEST(Discover, UnusableOpenvinoVariableStopsTheSearch) {
  for (std::string value : {"relative/libopenvino_c.so", ""}) {
    SCOPED_TRACE(value);
    Tree t;
    t.file("sys/usr/lib/libopenvino_c.so");
    t.file("sys/usr/lib/openvino/plugins.xml");
    ProcessInputs in = bare(t);
    EXPECT_TRUE(discover(LibrarySettings{}, t / "config.toml", in).openvino_library);
    in.environment["KESTRUNE_OPENVINO_LIBRARY"] = value;
    LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", in);
    EXPECT_FALSE(r.openvino_library);
    EXPECT_EQ(r.openvino_plugins, t / "sys/usr/lib/openvino/plugins.xml");
    EXPECT_FALSE(r.runtime_loadable.at("openvino"));
    EXPECT_EQ(r.remediation.back(), kOpenvinoLine);
    // The variable's relative parent is an effective directory, but it never reaches a loader
    // path.
    EXPECT_EQ(*augmented_loader_path_with(r, std::nullopt), std::nullopt);
  }
}

// A bare file name in the variable leaves no library to resolve. `resolve_openvino_runtime` fails
// with a message naming both the setting and the variable, although a library of that name sits in
// sys/usr/lib.
TEST(Discover, RelativeOpenvinoVariableIsNotFoundWhenResolving) {
  Tree t;
  t.file("sys/usr/lib/libopenvino_c.so");
  t.file("sys/usr/lib/plugins.xml");
  ProcessInputs in = bare(t);
  in.environment["KESTRUNE_OPENVINO_LIBRARY"] = "libopenvino_c.so";
  LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", in);
  Result<OpenvinoRuntimePaths> paths =
      resolve_openvino_runtime(LibrarySettings{}, t / "config.toml", r);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().render(),
            "OpenVINO C library was not found; set backend.openvino_library or "
            "KESTRUNE_OPENVINO_LIBRARY");
}

// The configured library beats the variable. The plugins still come from the variable, since no
// configured plugins path is given. Both parents become effective, the configured one first.
TEST(Discover, ConfiguredOpenvinoLibraryWinsOverTheVariable) {
  Tree t;
  t.file("cfg/libopenvino_c.so");
  t.file("env/libopenvino_c.so");
  t.file("env/plugins.xml");
  ProcessInputs in = bare(t);
  in.environment["KESTRUNE_OPENVINO_LIBRARY"] = (t / "env/libopenvino_c.so").string();
  in.environment["KESTRUNE_OPENVINO_PLUGINS"] = (t / "env/plugins.xml").string();
  LibraryPathReport r = discover(LibrarySettings{.openvino_library = t / "cfg/libopenvino_c.so"},
                                 t / "config.toml", in);
  EXPECT_EQ(r.openvino_library, t / "cfg/libopenvino_c.so");
  EXPECT_EQ(r.openvino_plugins, t / "env/plugins.xml");
  EXPECT_EQ(r.effective_library_dirs, (std::vector<fs::path>{t / "cfg", t / "env"}));
  EXPECT_TRUE(r.runtime_loadable.at("openvino"));
  EXPECT_FALSE(r.remediation_for("openvino"));
}

// With the executable in bin, lib/kestrune counts as a package directory because it holds a
// versioned provider, and the default runtime becomes loadable from it.
TEST(Discover, PackageDirectoriesBesideTheExecutable) {
  Tree t;
  t.file("bin/kestrune");
  t.file("lib/kestrune/libaudiocpp.so.1");
  ProcessInputs in = bare(t);
  in.executable = t / "bin/kestrune";
  LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_EQ(r.package_library_dirs, std::vector<fs::path>{t / "lib/kestrune"});
  EXPECT_EQ(r.effective_library_dirs, std::vector<fs::path>{t / "lib/kestrune"});
  EXPECT_EQ(r.audiocpp_library, t / "lib/kestrune/libaudiocpp.so.1");
  EXPECT_TRUE(r.runtime_loadable.at("default"));

  // A candidate that exists but holds neither library does not count; one holding the OpenVINO
  // library does, and comes first.
  t.dir("bin/lib");
  EXPECT_EQ(discover(LibrarySettings{}, t / "config.toml", in).package_library_dirs,
            std::vector<fs::path>{t / "lib/kestrune"});
  t.file("bin/lib/libopenvino_c.so.2025.1.0");
  EXPECT_EQ(discover(LibrarySettings{}, t / "config.toml", in).package_library_dirs,
            (std::vector<fs::path>{t / "bin/lib", t / "lib/kestrune"}));
}

// Every library is found in sys/lib, yet one missing configured directory makes all five runtimes
// unloadable. Without that directory, every runtime is loadable and no remediation is given.
TEST(Discover, MissingDirectoriesMakeNothingLoadable) {
  Tree t;
  t.file("sys/lib/libaudiocpp.so");
  t.file("sys/lib/libopenvino_c.so");
  t.file("sys/lib/plugins.xml");
  LibraryPathReport r =
      discover(LibrarySettings{.library_dirs = {t / "gone"}}, t / "config.toml", bare(t));
  EXPECT_TRUE(r.audiocpp_library && r.openvino_library && r.openvino_plugins);
  EXPECT_TRUE(loadable(r).empty());
  LibraryPathReport ok = discover(LibrarySettings{}, t / "config.toml", bare(t));
  EXPECT_EQ(loadable(ok), kAllRuntimes);
  EXPECT_TRUE(ok.remediation.empty());
}

TEST(Discover, LoaderPathDirectoriesAreSearchedBeforeTheSystem) {
  Tree t;
  t.file("sys/lib/libaudiocpp.so.9");
  t.file("ld/libaudiocpp.so.1");
  ProcessInputs in = bare(t);
  in.environment["LD_LIBRARY_PATH"] = ":" + (t / "nope").string() + ":" + (t / "ld").string();
  LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_EQ(r.audiocpp_library, t / "ld/libaudiocpp.so.1");
  EXPECT_TRUE(r.effective_library_dirs.empty());
}

struct RemediationCase {
  std::string runtime;
  std::string line;
};

// When nothing is found, each audio.cpp runtime's line names backend.library and
// KESTRUNE_LIBRARY_PATH, and only `default` offers the packaged CPU provider. OpenVINO names both
// its setting pair and its variable pair.
TEST(Discover, RemediationPerRuntime) {
  Tree t;
  LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", bare(t));
  const std::vector<RemediationCase> cases = {
      {"default",
       "install the packaged audio.cpp CPU provider or select a complete audio.cpp installation "
       "with backend.library or KESTRUNE_LIBRARY_PATH"},
      {"vulkan",
       "select a complete vulkan-enabled audio.cpp installation with backend.library or "
       "KESTRUNE_LIBRARY_PATH"},
      {"cuda",
       "select a complete cuda-enabled audio.cpp installation with backend.library or "
       "KESTRUNE_LIBRARY_PATH"},
      {"hip",
       "select a complete hip-enabled audio.cpp installation with backend.library or "
       "KESTRUNE_LIBRARY_PATH"},
      {"openvino",
       "select a complete OpenVINO installation with backend.openvino_library and "
       "backend.openvino_plugins, or KESTRUNE_OPENVINO_LIBRARY and KESTRUNE_OPENVINO_PLUGINS"},
  };
  for (const RemediationCase& c : cases) EXPECT_EQ(r.remediation_for(c.runtime), c.line);
}

}  // namespace
}  // namespace kestrune::runtime

namespace kestrune::runtime {
namespace {

// Every member is written under sorted keys. Empty lists become [], absent files become null, and
// `runtime_loadable` becomes an object keyed by runtime name.
TEST(ReportValue, SortedMembersNullsAndLoadableObject) {
  LibraryPathReport r;
  r.configured_library_dirs = {"/opt/a"};
  r.effective_library_dirs = {"/opt/a", "/opt/b"};
  r.audiocpp_library = "/opt/a/libaudiocpp.so.1";
  r.runtime_loadable = {
      {"cuda", true}, {"default", true}, {"hip", true}, {"openvino", false}, {"vulkan", true}};
  r.remediation = {"select a complete OpenVINO installation; Kestrune does not install OpenVINO"};
  Result<json::Value> v = r.to_value();
  ASSERT_TRUE(v) << v.error().render();
  EXPECT_EQ(
      json::write_compact(*v),
      R"({"audiocpp_library":"/opt/a/libaudiocpp.so.1","configured_library_dirs":["/opt/a"],)"
      R"("effective_library_dirs":["/opt/a","/opt/b"],"environment_library_dirs":[],)"
      R"("missing_library_dirs":[],"openvino_library":null,"openvino_plugins":null,)"
      R"("package_library_dirs":[],"remediation":["select a complete OpenVINO installation; )"
      R"(Kestrune does not install OpenVINO"],"runtime_loadable":{"cuda":true,"default":true,)"
      R"("hip":true,"openvino":false,"vulkan":true}})");
}

// A path byte that is not valid UTF-8 makes `to_value` fail instead of writing the report.
TEST(ReportValue, PathThatIsNotUtf8CannotBeWritten) {
  LibraryPathReport r;
  r.missing_library_dirs = {"/opt/\xff"};
  Result<json::Value> v = r.to_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().render(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrune::runtime

namespace kestrune::runtime {
namespace {

// The BackendConfig overload resolves relative library_dirs and openvino_library against conf, the
// config file's directory, and takes the absolute plugins path as it is. `remediation_for` also
// accepts a `backend::Runtime` value, and resolving with the same config returns those plugins.
TEST(Discover, FromTheBackendSection) {
  Tree t;
  t.file("conf/libs/libaudiocpp.so");
  t.file("conf/ov/libopenvino_c.so");
  t.file("conf/ov/plugins.xml");
  backend::BackendConfig b;
  b.library_dirs = {"libs"};
  b.openvino_library = "ov/libopenvino_c.so";
  b.openvino_plugins = (t / "conf/ov/plugins.xml").string();
  ProcessInputs in;
  LibraryPathReport r = discover(b, t / "conf/config.toml", in);
  EXPECT_EQ(r.configured_library_dirs, std::vector<fs::path>{t / "conf/libs"});
  EXPECT_EQ(r.effective_library_dirs, (std::vector<fs::path>{t / "conf/libs", t / "conf/ov"}));
  EXPECT_EQ(r.audiocpp_library, t / "conf/libs/libaudiocpp.so");
  EXPECT_EQ(r.openvino_library, t / "conf/ov/libopenvino_c.so");
  EXPECT_FALSE(r.remediation_for(backend::Runtime::Hip));
  Result<OpenvinoRuntimePaths> ov = resolve_openvino_runtime(b, t / "conf/config.toml", r);
  ASSERT_TRUE(ov) << ov.error().render();
  EXPECT_EQ(ov->plugins, t / "conf/ov/plugins.xml");
}

}  // namespace
}  // namespace kestrune::runtime

namespace kestrune::runtime {
namespace {

// System directories reached twice through links (as /lib leads to /usr/lib on a merged
// system) are searched once; what is found and every reported list are as before.
TEST(Discover, LinkedSystemDirectoriesGiveTheSameReport) {
  // sys/lib links to sys/usr/lib and is listed twice more. Every file is still found in
  // sys/usr/lib, and nothing is added to the effective list.
  Tree t;
  t.file("sys/usr/lib/libaudiocpp.so.3");
  t.file("sys/usr/lib/libopenvino_c.so.2025.1");
  t.file("sys/usr/lib/openvino/plugins.xml");
  t.link("sys/lib", "sys/usr/lib");
  ProcessInputs linked;
  linked.system_library_dirs = {t / "sys/lib", t / "sys/usr/lib", t / "sys/lib"};
  const LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", linked);
  EXPECT_EQ(r.audiocpp_library, t / "sys/usr/lib/libaudiocpp.so.3");
  EXPECT_EQ(r.openvino_library, t / "sys/usr/lib/libopenvino_c.so.2025.1");
  EXPECT_EQ(r.openvino_plugins, t / "sys/usr/lib/openvino/plugins.xml");
  EXPECT_EQ(loadable(r), kAllRuntimes);
  EXPECT_TRUE(r.effective_library_dirs.empty());
  auto value = r.to_value();
  ASSERT_TRUE(value);
  ProcessInputs plain;
  plain.system_library_dirs = {t / "sys/usr/lib"};
  auto expected = discover(LibrarySettings{}, t / "config.toml", plain).to_value();
  ASSERT_TRUE(expected);
  // Comparing whole `to_value` results checks every reported list against a search of sys/usr/lib
  // alone.
  EXPECT_EQ(*value, *expected);
}

// The first directory that holds each library wins for that library alone, even when one pass
// looks for both.
TEST(Discover, EachLibraryComesFromTheFirstDirectoryHoldingIt) {
  // In this example, `first` holds only openvino_c.so.1, so the OpenVINO library comes from there.
  // The provider and the plugins come from `second`, whose openvino_c.so.9 is passed over.
  Tree t;
  t.file("first/libopenvino_c.so.1");
  t.file("second/libaudiocpp.so");
  t.file("second/libopenvino_c.so.9");
  t.file("second/plugins.xml");
  ProcessInputs in;
  in.system_library_dirs = {t / "first", t / "second"};
  const LibraryPathReport r = discover(LibrarySettings{}, t / "config.toml", in);
  EXPECT_EQ(r.audiocpp_library, t / "second/libaudiocpp.so");
  EXPECT_EQ(r.openvino_library, t / "first/libopenvino_c.so.1");
  EXPECT_EQ(r.openvino_plugins, t / "second/plugins.xml");
}

// A caller that needs OpenVINO alone gets its files and the same directory lists, without the
// audio.cpp provider being looked for.
TEST(Discover, OpenvinoAloneLeavesTheProviderUnsearched) {
  // The settings include the absent `gone`, so the missing lists compared below are non-empty.
  // With `openvino_only`, the provider stays unset although sys/usr/lib holds it.
  Tree t;
  t.file("sys/usr/lib/libaudiocpp.so");
  t.file("sys/usr/lib/libopenvino_c.so");
  t.file("sys/usr/lib/plugins.xml");
  t.dir("opt/ac");
  const LibrarySettings settings{.library_dirs = {t / "opt/ac", t / "gone"}};
  const LibraryPathReport all = discover(settings, t / "config.toml", bare(t));
  const LibraryPathReport openvino =
      discover(settings, t / "config.toml", bare(t), LibraryNeeds::openvino_only());
  EXPECT_EQ(all.audiocpp_library, t / "sys/usr/lib/libaudiocpp.so");
  EXPECT_FALSE(openvino.audiocpp_library);
  EXPECT_EQ(openvino.openvino_library, all.openvino_library);
  EXPECT_EQ(openvino.openvino_plugins, all.openvino_plugins);
  EXPECT_EQ(openvino.configured_library_dirs, all.configured_library_dirs);
  EXPECT_EQ(openvino.effective_library_dirs, all.effective_library_dirs);
  EXPECT_EQ(openvino.missing_library_dirs, all.missing_library_dirs);
}

}  // namespace
}  // namespace kestrune::runtime
