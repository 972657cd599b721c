/*
 * Tests the configuration operations used by setup: parsing runtime names, clearing provider
 * settings, validating a runtime through injected hooks, and snapshotting and restoring files for
 * rollback. A FileSnapshot records what stood at a path: nothing, a regular file's bytes and mode,
 * a link's target (flagged when it leads to a FIFO), or a FIFO. restore_snapshot puts that state
 * back through a temporary name derived from the path and an extension, and its errors always name
 * the paths they concern. file_snapshot reads users' unit and launcher files under stricter
 * FileRules.
 */
#include "setup/config_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/harness.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using backend::Runtime;
using testing::TempDir;

// One parse case; an empty runtime means the text must be rejected.
struct RuntimeName {
  std::string text;
  std::optional<Runtime> runtime;
};

class ParseRuntime : public ::testing::TestWithParam<RuntimeName> {};

// Matching ignores case, and "ROCm" is another name for Hip. Leading or trailing spaces, the empty
// string and "cpu" are all rejected with the same message.
TEST_P(ParseRuntime, IgnoresAsciiCaseWithoutTrimming) {
  auto r = parse_runtime(GetParam().text);
  if (GetParam().runtime) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, *GetParam().runtime);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "backend runtime must be default, cuda, vulkan, hip, or openvino");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRuntime,
    ::testing::Values(RuntimeName{"default", Runtime::Default},
                      RuntimeName{"OpenVINO", Runtime::Openvino},
                      RuntimeName{"CUDA", Runtime::Cuda}, RuntimeName{"Vulkan", Runtime::Vulkan},
                      RuntimeName{"hip", Runtime::Hip}, RuntimeName{"ROCm", Runtime::Hip},
                      RuntimeName{" cuda", std::nullopt}, RuntimeName{"cuda ", std::nullopt},
                      RuntimeName{"", std::nullopt}, RuntimeName{"cpu", std::nullopt}));

// Clearing resets device_id to 0 and empties library paths, OpenVINO paths and options. kind,
// runtime, device, threads and fallback stay as they were.
TEST(ClearRuntimeProviderConfiguration, KeepsRuntimeDeviceAndCommonSettings) {
  backend::BackendConfig b;
  b.kind = "supertonic";
  b.runtime = Runtime::Cuda;
  b.device = "gpu";
  b.device_id = 1;
  b.threads = 7;
  b.fallback = backend::Fallback::Cpu;
  b.library_dirs = {"/x"};
  b.library = "/x/libaudiocpp.so";
  b.openvino_library = "/x/libopenvino_c.so";
  b.openvino_plugins = "/x/plugins.xml";
  b.options = {{"k", "v"}};
  backend::BackendConfig expected = b;
  expected.device_id = 0;
  expected.library_dirs.clear();
  expected.library.reset();
  expected.openvino_library.reset();
  expected.openvino_plugins.reset();
  expected.options.clear();
  clear_runtime_provider_configuration(b);
  EXPECT_EQ(b, expected);
}

// Inputs with nothing on any search path: no environment, no executable, no system directories.
RuntimeCheckHooks nothing_installed() {
  // Emptying these inputs makes any successful resolution depend on what the config itself names.
  RuntimeCheckHooks hooks;
  hooks.inputs.environment.clear();
  hooks.inputs.executable.reset();
  hooks.inputs.system_library_dirs.clear();
  // audio.cpp validation must resolve library files without probing, so any probe call fails the
  // test.
  hooks.probe = [](const backend::BackendConfig&, const fs::path&) -> runtime_inventory::Probe {
    ADD_FAILURE() << "no probe may run for audio.cpp";
    return {};
  };
  return hooks;
}

// A default Config with no library and no library directories is refused before anything starts.
TEST(ValidateRuntimeConfiguration, AudioCppWithoutProviderStartsNothing) {
  TempDir dir;
  auto r =
      validate_runtime_configuration(config::Config{}, dir / "config.toml", nothing_installed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "audio.cpp provider is not configured");
}

TEST(ValidateRuntimeConfiguration, AudioCppWithProviderInAConfiguredDirectory) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  // An empty file passes, so validation only needs the file to be present in the named directory.
  testing::write_file(dir / "lib/libaudiocpp.so", "");
  config::Config c;
  c.backend.library_dirs = {dir / "lib"};
  EXPECT_TRUE(validate_runtime_configuration(c, dir / "config.toml", nothing_installed()));
}

TEST(ValidateRuntimeConfiguration, AudioCppLibraryThatCannotBeResolvedIsReturned) {
  TempDir dir;
  config::Config c;
  c.backend.library = "missing.so";
  auto r = validate_runtime_configuration(c, dir / "config.toml", nothing_installed());
  ASSERT_FALSE(r);
  // The error names the backend.library key whose value did not resolve.
  EXPECT_NE(r.error().render().find("backend.library"), std::string::npos) << r.error().render();
}

// Other kinds call the probe exactly once with the configured runtime. Probe errors are joined
// with "; " after a fixed prefix. Neither a rejection nor an acceptance writes the config file.
TEST(ValidateRuntimeConfiguration, OtherKindsGoThroughTheProbe) {
  TempDir dir;
  config::Config c;
  c.backend.kind = "supertonic";
  c.backend.runtime = Runtime::Openvino;
  RuntimeCheckHooks hooks = nothing_installed();
  int calls = 0;
  hooks.probe = [&](const backend::BackendConfig& b, const fs::path&) {
    ++calls;
    EXPECT_EQ(b.runtime, Runtime::Openvino);
    runtime_inventory::Probe p;
    p.errors = {"OpenVINO was not found", "device NPU is not available"};
    return p;
  };
  auto r = validate_runtime_configuration(c, dir / "config.toml", hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "runtime candidate rejected; config unchanged: OpenVINO was not found; device NPU is "
            "not available");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(testing::exists(dir / "config.toml"));

  hooks.probe = [](const backend::BackendConfig&, const fs::path&) {
    runtime_inventory::Probe p;
    p.loadable = p.ready = true;
    return p;
  };
  EXPECT_TRUE(validate_runtime_configuration(c, dir / "config.toml", hooks));
  EXPECT_FALSE(testing::exists(dir / "config.toml"));
}

TEST(ConfigSnapshot, ReadsBytesOrNone) {
  TempDir dir;
  // A missing file gives the missing snapshot rather than an error.
  EXPECT_EQ(config_snapshot(dir / "config.toml").value(), FileSnapshot::missing());
  // The embedded NUL shows the bytes are kept whole rather than read as a C string.
  testing::write_file(dir / "config.toml", std::string("a\0b\n", 4), 0640);
  EXPECT_EQ(config_snapshot(dir / "config.toml").value(),
            FileSnapshot::regular(std::string("a\0b\n", 4), 0640));
  fs::create_directories(dir / "d.toml");
  auto r = config_snapshot(dir / "d.toml");
  ASSERT_FALSE(r);
  // Reading a directory fails, and the outermost error context names the step and the path.
  EXPECT_EQ(r.error().outermost(), "read config snapshot " + (dir / "d.toml"));
}

TEST(ConfigSnapshot, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  // A link to a device is refused, whereas a link to a regular file is recorded as a link, as
  // shown further down.
  ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  auto r = config_snapshot(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "read config snapshot " + path + ": not a regular file");
}

// The bytes put back never go through a link left at the temporary name.
TEST(RestoreSnapshot, LinksAtTheTemporaryNameAreNotFollowed) {
  // For each extension, a link to a victim file is planted at the temporary name. The restore must
  // replace that link instead of writing through it.
  for (const char* extension : {"toml.tmp", "tmp"}) {
    TempDir dir;
    const std::string path = dir / "kestrune.desktop";
    const std::string victim = dir / "victim";
    testing::write_file(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), snapshot_temporary_path(path, extension).c_str()), 0);
    ASSERT_TRUE(restore_snapshot(path, FileSnapshot::regular("restored", 0644), extension));
    EXPECT_EQ(testing::read_file(victim), "precious") << extension;
    EXPECT_EQ(testing::read_file(path), "restored") << extension;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << extension;
  }
}

// Missing parent directories are created, and the temporary file is gone afterwards; a restore
// over an existing file works the same way.
TEST(RestoreSnapshot, PutsBytesBackThroughATemporaryFile) {
  TempDir dir;
  const std::string path = dir / "deep/er/config.toml";
  ASSERT_TRUE(restore_snapshot(path, FileSnapshot::regular("old\n", 0644), "toml.tmp"));
  EXPECT_EQ(testing::read_file(path), "old\n");
  EXPECT_FALSE(testing::exists(dir / "deep/er/config.toml.tmp"));
  testing::write_file(path, "new\n");
  ASSERT_TRUE(restore_snapshot(path, FileSnapshot::regular("old\n", 0644), "toml.tmp"));
  EXPECT_EQ(testing::read_file(path), "old\n");
}

TEST(RestoreSnapshot, LauncherUsesItsOwnExtension) {
  TempDir dir;
  const std::string path = dir / "kestrune.desktop";
  // The extension replaces the path's own: kestrune.desktop with "tmp" gives kestrune.tmp, and
  // config.toml with "toml.tmp" gives config.toml.tmp.
  EXPECT_EQ(snapshot_temporary_path(path, "tmp"), dir / "kestrune.tmp");
  EXPECT_EQ(snapshot_temporary_path(dir / "config.toml", "toml.tmp"), dir / "config.toml.tmp");
  testing::write_file(path, "changed");
  ASSERT_TRUE(restore_snapshot(path, FileSnapshot::regular("[Desktop Entry]\n", 0644), "tmp"));
  EXPECT_EQ(testing::read_file(path), "[Desktop Entry]\n");
  EXPECT_FALSE(testing::exists(dir / "kestrune.tmp"));
}

TEST(RestoreSnapshot, NoneRemovesWhatWasCreatedSince) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  // Taken while no file exists, so restoring it has to remove whatever appears later.
  const auto before = config_snapshot(path).value();
  testing::write_file(path, "[model]\n");
  testing::write_file(dir / "config.toml.tmp", "partial");
  ASSERT_TRUE(restore_snapshot(path, before, "toml.tmp"));
  EXPECT_FALSE(testing::exists(path));
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));
  // Nothing to remove is no failure either.
  EXPECT_TRUE(restore_snapshot(path, before, "toml.tmp"));
}

// Each failure names the file it concerns, so that "Is a directory" never comes alone.
struct RestoreFailure {
  // Shows up as the test name suffix and in failure output.
  std::string name;
  // Prints only the name, since the std::function member has no printer.
  friend void PrintTo(const RestoreFailure& c, std::ostream* os) { *os << c.name; }
  // Prepares the obstacle inside the temporary directory before the restore runs.
  std::function<void(const std::string& dir)> place;
  std::string path;  // relative to the directory
  FileSnapshot snapshot;
  std::string expected;  // with <dir> for the directory
};

class RestoreSnapshotFailure : public ::testing::TestWithParam<RestoreFailure> {};

TEST_P(RestoreSnapshotFailure, NamesThePath) {
  const RestoreFailure& c = GetParam();
  TempDir dir;
  c.place(dir.path());
  auto r = restore_snapshot(dir / c.path, c.snapshot, "toml.tmp");
  ASSERT_FALSE(r);
  std::string expected = c.expected;
  // Replaces every "<dir>" (five characters) with the temporary directory's path.
  for (size_t at; (at = expected.find("<dir>")) != std::string::npos;)
    expected.replace(at, 5, dir.path());
  EXPECT_EQ(r.error().render(), expected);
}

// The inner entry keeps the directory non-empty, so it can be neither written as a file, replaced
// by a rename nor unlinked.
const auto kMakeDirectory = [](std::string rel) {
  return [rel](const std::string& dir) { fs::create_directories(dir + "/" + rel + "/inner"); };
};

// Each error names its step (create directory, write, rename, remove), the paths involved and the
// system error with its number. A link snapshot also goes through the temporary name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreSnapshotFailure,
    ::testing::Values(
        RestoreFailure{"ParentIsAFile",
                       [](const std::string& dir) { testing::write_file(dir + "/file", ""); },
                       "file/config.toml", FileSnapshot::regular("x", 0600),
                       "create directory <dir>/file: Not a directory (os error 20)"},
        RestoreFailure{"TemporaryNameIsADirectory", kMakeDirectory("config.toml.tmp"),
                       "config.toml", FileSnapshot::regular("x", 0600),
                       "write <dir>/config.toml.tmp: Is a directory (os error 21)"},
        RestoreFailure{"LinkAtATemporaryNameThatIsADirectory", kMakeDirectory("config.toml.tmp"),
                       "config.toml", FileSnapshot::link("elsewhere.toml"),
                       "write <dir>/config.toml.tmp: Is a directory (os error 21)"},
        RestoreFailure{"TargetIsADirectory", kMakeDirectory("config.toml"), "config.toml",
                       FileSnapshot::regular("x", 0600),
                       "rename <dir>/config.toml.tmp to <dir>/config.toml: Is a directory (os "
                       "error 21)"},
        RestoreFailure{"RemovingADirectory", kMakeDirectory("config.toml"), "config.toml",
                       FileSnapshot::missing(),
                       "remove <dir>/config.toml: Is a directory (os error 21)"}),
    [](const auto& info) { return info.param.name; });

// What stood at the path comes back as it was: a link as the same link, a file with its mode,
// whatever the umask.
TEST(RestoreSnapshot, PutsBackALinkAsTheSameLinkAndAFileWithItsMode) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::string target = dir / "dotfiles/config.toml";
  testing::write_file(target, "[audio]\n", 0640);
  // The target is relative and must be put back exactly as written, not resolved.
  ASSERT_EQ(::symlink("dotfiles/config.toml", path.c_str()), 0);
  const FileSnapshot link = config_snapshot(path).value();
  EXPECT_EQ(link, FileSnapshot::link("dotfiles/config.toml"));
  // A save replaces the link by a file; the rollback puts the link back, its target untouched.
  fs::remove(path);
  testing::write_file(path, "saved\n");
  ASSERT_TRUE(restore_snapshot(path, link, "toml.tmp"));
  EXPECT_EQ(fs::read_symlink(path), "dotfiles/config.toml");
  EXPECT_EQ(testing::read_file(target), "[audio]\n");
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));

  for (const unsigned mode : {0600u, 0640u, 0755u}) {
    fs::remove(path);
    testing::write_file(path, "mine\n", static_cast<int>(mode));
    // chmod sets the exact mode, whatever umask write_file was subject to.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const FileSnapshot file = config_snapshot(path).value();
    EXPECT_EQ(file, FileSnapshot::regular("mine\n", mode));
    fs::remove(path);
    testing::write_file(path, "saved\n", 0666);
    // umask can only be read by setting it, so it is set to 0 and immediately put back.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    ASSERT_TRUE(restore_snapshot(path, file, "toml.tmp"));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode must match exactly, so the restore sets it explicitly instead of relying on the
    // process umask.
    EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mode;
    EXPECT_EQ(testing::read_file(path), "mine\n");
  }
}

// A FIFO given as the configuration is looked at without opening it, and never restored: a
// reader would consume what its writer sends once. Its restore fails, naming the path once in a
// rollback's record, and leaves what the save put there.
TEST(ConfigSnapshot, AFifoIsNeitherReadNorRestored) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The snapshot is taken without opening the FIFO.
  const FileSnapshot fifo = config_snapshot(path).value();
  EXPECT_EQ(fifo, FileSnapshot::fifo());
  fs::remove(path);
  testing::write_file(path, "saved\n");
  Result<void> restored = restore_snapshot(path, fifo, "toml.tmp");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().render(), path + ": a FIFO is not put back");
  // The error already starts with the path, and restore_failure prefixes only the step, so the
  // path appears once.
  EXPECT_EQ(restore_failure("restore prior config", path, restored.error()),
            "restore prior config " + path + ": a FIFO is not put back");
  EXPECT_EQ(testing::read_file(path), "saved\n");
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));
}

// A link to a FIFO is put back as the same link, but what the FIFO's writer sent is gone: the
// restore says so, as for a FIFO, so that no rollback claims the configuration is back.
TEST(ConfigSnapshot, ALinkToAFifoIsPutBackButNotClaimedRestored) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::string fifo = dir / "generated.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
  const FileSnapshot link = config_snapshot(path).value();
  // The second argument marks that the link's target is a FIFO.
  EXPECT_EQ(link, FileSnapshot::link(fifo, true));
  fs::remove(path);
  testing::write_file(path, "saved\n");
  // The link itself is recreated, yet the call still fails, as the check below shows.
  Result<void> restored = restore_snapshot(path, link, "toml.tmp");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restore_failure("restore previous config", path, restored.error()),
            "restore previous config " + path + ": a FIFO is not put back");
  EXPECT_EQ(fs::read_symlink(path).string(), fifo);
  EXPECT_FALSE(testing::exists(dir / "config.toml.tmp"));
}

// The unit and the launcher are the user's files read with their own rules: nothing that is
// not a regular file, followed through links; the error says what was read.
struct SnapshotRefusal {
  std::string name;
  friend void PrintTo(const SnapshotRefusal& c, std::ostream* os) { *os << c.name; }
  std::function<void(const std::string& path)> place;
};

class UserFileSnapshot : public ::testing::TestWithParam<SnapshotRefusal> {};

TEST_P(UserFileSnapshot, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string path = dir / "kestrune.service";
  GetParam().place(path);
  // FileRules::user(1024) follows links and accepts only regular files up to 1024 bytes; the third
  // argument prefixes every error.
  auto r = file_snapshot(path, FileRules::user(1024), "read systemd unit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "read systemd unit " + path + ": not a regular file");
}

// A FIFO, a link to a FIFO, a link to a device and a directory are all refused with the same
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserFileSnapshot,
    ::testing::Values(
        SnapshotRefusal{
            "Fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        SnapshotRefusal{"LinkToAFifo",
                        [](const std::string& path) {
                          ASSERT_EQ(::mkfifo((path + ".fifo").c_str(), 0600), 0);
                          ASSERT_EQ(::symlink((path + ".fifo").c_str(), path.c_str()), 0);
                        }},
        SnapshotRefusal{
            "LinkToADevice",
            [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }},
        SnapshotRefusal{"Directory",
                        [](const std::string& path) { fs::create_directories(path); }}),
    [](const auto& info) { return info.param.name; });

TEST(UserFileSnapshot, TooLargeIsRefused) {
  TempDir dir;
  const std::string path = dir / "kestrune-settings.desktop";
  // 1025 bytes is one more than the limit allows.
  testing::write_file(path, std::string(1025, 'x'));
  auto r = file_snapshot(path, FileRules::user(1024), "read desktop launcher");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "read desktop launcher " + path + ": larger than 1024 bytes");
}

TEST(IsInteractiveTerminal, FalseWithoutATerminal) {
  // ctest runs tests with standard input and output redirected.
  if (::isatty(0) && ::isatty(1)) GTEST_SKIP() << "run from a terminal";
  // With stdin or stdout not a terminal, the answer must be false.
  EXPECT_FALSE(is_interactive_terminal());
}

}  // namespace
}  // namespace kestrune::setup
