/*
 * Exercises Config saving end to end: the written text is compared with a golden fixture and read
 * back through Config::load, and a save must create missing directories and replace the target.
 * The tests pin temporary_path naming and check that a failed write, rename or directory creation
 * leaves the existing file alone with a precise error. They also check that non-UTF-8 text is
 * refused before anything is written, that links at the temporary name are replaced, and that a
 * held directory lock times out. Concurrent saves must never mix their texts. tricky_config fills
 * every string field with quoting edge cases, and two readers check them back: Config::load and
 * Python's tomllib, compared as hex dumps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "support/harness.hpp"

namespace kestrune::config {
namespace {

using testing::TempDir;

// Pins the exact bytes of the default configuration, then reloads them to check that the layout
// parses back to a Config equal to the default.
TEST(ConfigSave, DefaultConfigurationMatchesTheGoldenFile) {
  TempDir dir;
  std::string path = dir / "config.toml";
  ASSERT_TRUE(Config{}.save(path));
  EXPECT_EQ(
      testing::read_file(path),
      testing::read_file(testing::source_dir() + "/tests/fixtures/config/default_config.toml"));
  auto back = Config::load(path);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, Config{});
}

// The first save must create a/b. The second must replace the file it wrote, and the leftover
// check shows that the temporary file beside the target is gone after a successful save.
TEST(ConfigSave, CreatesMissingDirectoriesAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "a/b/config.toml";
  Config c;
  c.audio.device = "pipewire:first";
  ASSERT_TRUE(c.save(path));
  c.audio.device = "pipewire:second";
  ASSERT_TRUE(c.save(path));
  auto back = Config::load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->audio.device, "pipewire:second");
  EXPECT_FALSE(testing::exists(dir / "a/b/config.toml.tmp"));
}

// Expected results of temporary_path: the last extension of the file name becomes .toml.tmp, and
// .toml.tmp is appended when there is none. A dot in a directory name (x.d) or a leading dot
// (.hidden) does not count as an extension, so a.b.c loses only .c and gives a.b.toml.tmp.
TEST(ConfigSave, TemporaryFileNameReplacesTheExtension) {
  struct Case {
    std::string path, temp;
  };
  for (const Case& c : std::vector<Case>{
           {"/x/config.toml", "/x/config.toml.tmp"},
           {"/x/settings.conf", "/x/settings.toml.tmp"},
           {"/x/config", "/x/config.toml.tmp"},
           {"/x.d/config", "/x.d/config.toml.tmp"},
           {"/x/.hidden", "/x/.hidden.toml.tmp"},
           {"/x/a.b.c", "/x/a.b.toml.tmp"},
           {"config.toml", "config.toml.tmp"},
       }) {
    EXPECT_EQ(temporary_path(c.path), c.temp) << c.path;
  }
}

TEST(ConfigSave, ListsAndAbsentPathsFollowTheLayout) {
  Config c;
  c.backend.library_dirs = {"/opt/one"};
  auto one = c.to_toml();
  ASSERT_TRUE(one);
  // A one-element list stays on one line. The match continues into the blank line and the
  // [backend.options] header, so with openvino_plugins unset nothing follows library_dirs in the
  // backend table.
  EXPECT_NE(one->find("\nlibrary_dirs = [\"/opt/one\"]\n\n[backend.options]\n"), std::string::npos);

  c.backend.library_dirs = {"/opt/one", "/opt/two"};
  c.backend.openvino_plugins = "/p/plugins.xml";
  // Keys are set in the order b, a.b but expected as a.b then b, in sorted key order. a.b is
  // quoted because a bare dotted key would mean a nested table.
  c.backend.options = {{"b", "2"}, {"a.b", "1"}};
  c.model.voice = voices::VoiceSelection::name("F2");
  auto two = c.to_toml();
  ASSERT_TRUE(two);
  EXPECT_NE(two->find("\nlibrary_dirs = [\n    \"/opt/one\",\n    \"/opt/two\",\n]\n"
                      "openvino_plugins = \"/p/plugins.xml\"\n\n"
                      "[backend.options]\n\"a.b\" = \"1\"\nb = \"2\"\n\n[model]\n"),
            std::string::npos)
      << *two;
  EXPECT_NE(two->find("\nvoice = \"F2\"\n"), std::string::npos);
  // library is never set in this test, so no "library =" line may appear: an absent optional path
  // is left out, not written as an empty string.
  EXPECT_EQ(two->find("library ="), std::string::npos);
}

// A path field holding a byte that is not valid UTF-8 gets the path-specific message. Neither the
// target nor its .tmp name may exist afterwards, so the check runs before anything is written.
TEST(ConfigSave, NonUtf8PathFailsBeforeAnythingIsWritten) {
  TempDir dir;
  std::string path = dir / "config.toml";
  Config c;
  c.backend.library = "/lib/\xff.so";
  auto saved = c.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().render(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(testing::exists(path));
  EXPECT_FALSE(testing::exists(path + ".tmp"));
}

// A plain text field with the same kind of byte fails with a different message that names the
// configuration rather than a path.
TEST(ConfigSave, NonUtf8TextIsNotWritten) {
  TempDir dir;
  std::string path = dir / "config.toml";
  Config c;
  c.audio.device = "pipewire:\xff";
  auto saved = c.save(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().render(), "configuration contains invalid UTF-8 characters");
  EXPECT_FALSE(testing::exists(path));
}

TEST(ConfigSave, FailedWriteLeavesTheOriginalUntouched) {
  TempDir dir;
  std::string path = dir / "settings.conf";
  std::string original = "# hand written\n[audio]\ndevice = \"mine\"\n";
  testing::write_file(path, original);
  // A directory where the temporary file should go makes the write fail, even for root.
  std::string temp = dir / "settings.toml.tmp";
  ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
  auto saved = Config{}.save(path);
  ASSERT_FALSE(saved);
  // The error carries the temporary path and the OS error text with its number. The target keeps
  // its hand-written bytes because the failure came before any rename.
  EXPECT_EQ(saved.error().render(),
            "write temporary config " + temp + ": Is a directory (os error 21)");
  EXPECT_EQ(testing::read_file(path), original);
}

TEST(ConfigSave, FailedRenameKeepsTheTemporaryFile) {
  TempDir dir;
  std::string path = dir / "config.toml";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  testing::write_file(path + "/keep", "x");
  auto saved = Config{}.save(path);
  ASSERT_FALSE(saved);
  // The target is a directory, so the final rename fails. The outermost error context names the
  // install step, and the complete default text stays at the temporary name.
  EXPECT_EQ(saved.error().outermost(), "install config " + path);
  EXPECT_EQ(
      testing::read_file(path + ".tmp"),
      testing::read_file(testing::source_dir() + "/tests/fixtures/config/default_config.toml"));
}

TEST(ConfigSave, ParentThatIsAFileFailsToCreateTheDirectory) {
  TempDir dir;
  testing::write_file(dir / "file", "");
  auto saved = Config{}.save(dir / "file/sub/config.toml");
  ASSERT_FALSE(saved);
  // A regular file where a parent directory should be stops directory creation. The error names
  // the config file's own parent (file/sub), not the file that blocks it.
  EXPECT_EQ(saved.error().outermost(), "create config directory " + (dir / "file/sub"));
}

// A link left at the temporary name is replaced, never written through: the file it points at
// keeps its bytes and config.toml does not become a link to it.
TEST(ConfigSave, LinksAtTheTemporaryNameAreNotFollowed) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::string victim = dir / "victim";
  // Runs once with a symbolic link and once with a hard link to victim at the temporary name.
  for (const bool hard : {false, true}) {
    testing::write_file(victim, "precious");
    const std::string temp = temporary_path(path);
    ::unlink(temp.c_str());
    ASSERT_EQ(hard ? ::link(victim.c_str(), temp.c_str()) : ::symlink(victim.c_str(), temp.c_str()),
              0);
    Config c;
    c.model.language = "fr";
    ASSERT_TRUE(c.save(path));
    // victim keeps its bytes, so the save replaced the link rather than opening the file through
    // it.
    EXPECT_EQ(testing::read_file(victim), "precious") << hard;
    struct stat st {};
    // lstat does not follow links, so S_ISREG confirms that config.toml itself is a regular file
    // and not a symbolic link.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << hard;
    EXPECT_EQ(Config::load(path)->model.language, "fr");
  }
}

TEST(ConfigSave, ADirectoryLockedByAnotherProcessFailsNamingTheFile) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  testing::write_file(path, "[audio]\n");
  // flock locks belong to the open file description, so this separate open of the directory
  // conflicts with save_config's lock even within the same process.
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto saved = save_config(Config{}, path, std::chrono::milliseconds(50));
  ::close(held);
  ASSERT_FALSE(saved);
  EXPECT_EQ(
      saved.error().render(),
      "timed out waiting for another process to release the lock on the directory of " + path);
  EXPECT_EQ(testing::read_file(path), "[audio]\n");
}

// Saves of two sizes at once, hundreds of rounds: none fails, and the file always holds one
// save's whole text (a lost save is fine: the later one wins).
TEST(ConfigSave, ConcurrentSavesNeverInterleaveNorFail) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  // Even indices store a 4001-byte value ("A" times 4000 plus "x") and odd ones a 1-byte "x", each
  // under its own key k0 to k3. An interleaved or torn write would therefore match none of the
  // four configs.
  std::vector<Config> configs(4);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::string value(i % 2 == 0 ? 4000 : 0, 'A');
    configs[i].model.options["k" + std::to_string(i)] = value + "x";
  }
  for (int round = 0; round < 200; ++round) {
    // The latch releases all four threads at once, so their saves overlap as closely as possible.
    std::latch start(static_cast<std::ptrdiff_t>(configs.size()));
    std::vector<std::string> errors(configs.size());
    std::vector<std::thread> savers;
    for (std::size_t i = 0; i < configs.size(); ++i) {
      savers.emplace_back([&, i] {
        start.arrive_and_wait();
        // The 60-second timeout is far beyond any expected wait, so a lock timeout cannot be
        // mistaken for contention.
        auto saved = save_config(configs[i], path, std::chrono::seconds(60));
        if (!saved) errors[i] = saved.error().render();
      });
    }
    for (std::thread& t : savers) t.join();
    // Each thread records its error string, and the strings are checked here after join rather
    // than asserting inside the threads.
    for (const std::string& e : errors) ASSERT_EQ(e, "") << "round " << round;
    auto loaded = Config::load(path);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().render();
    // The loaded file must equal exactly one of the four configs, whichever save finished last.
    ASSERT_NE(std::find(configs.begin(), configs.end(), *loaded), configs.end())
        << "round " << round;
  }
}

// Strings that exercise every branch of the quoting cascade.
const std::vector<std::string> kTricky = {
    "",
    "plain",
    "he said \"hi\"",
    "back\\slash",
    "it's",
    "''' triple single",
    "\"\"\" triple double",
    "both ' and \"",
    "line one\nline two",
    "\nleading newline",
    "trailing newline\n",
    "ends with quote'",
    "ends with quotes''",
    "''' and\nnewline",
    "quote\" and\nnewline\\",
    "carriage\rreturn",
    "crlf\r\nline",
    "tab\there",
    "del\x7f",
    "bell\x07",
    "next line \xc2\x85 here",
    "unicode \xc3\xa9\xe2\x82\xac",
    "x\\",
};

// Keys covering the bare-key case, the empty key, dotted, spaced and quoted keys, control
// characters, non-ASCII bytes and a backslash.
const std::vector<std::string> kTrickyKeys = {
    "",        "bare-key_1", "a.b",      "with space", "quote\"key",  "it's",
    "both'\"", "ctl\x01",    "tab\tkey", "\xc3\xa9",   "back\\slash",
};

// Builds one configuration that places the tricky strings in option keys and values, a list, the
// optional library path, plain string fields and a variant voice name.
Config tricky_config() {
  Config c;
  // With 11 keys and 23 strings, the modulo just pairs each key with the string of the same index.
  for (std::size_t i = 0; i < kTrickyKeys.size(); ++i)
    c.model.options[kTrickyKeys[i]] = kTricky[i % kTricky.size()];
  for (std::size_t i = 0; i < kTricky.size(); ++i)
    c.backend.options["k" + std::to_string(100 + i)] = kTricky[i];
  // The list takes a string with double quotes, a multi-line one and one with a carriage return.
  // library, kind, name and voice get triple quotes, a leading newline and a quote plus newline
  // plus trailing backslash.
  c.backend.library_dirs = {kTricky[2], kTricky[8], kTricky[15]};
  c.backend.library = kTricky[5];
  c.backend.kind = kTricky[13];
  c.model.name = kTricky[9];
  c.model.voice = voices::VoiceSelection::name(kTricky[6]);
  c.audio.device = kTricky[14];
  // The largest 64-bit unsigned value, which must be written and read back without loss.
  c.daemon.max_text_bytes = 18446744073709551615u;
  return c;
}

// A multi-element list and, below, a single-element list take different layouts, so each is
// checked with a string that contains a newline.
TEST(ConfigSave, TrickyStringsReadBackIdentically) {
  TempDir dir;
  std::string path = dir / "config.toml";
  Config c = tricky_config();
  ASSERT_TRUE(c.save(path));
  auto back = Config::load(path);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, c);

  Config one_dir;
  one_dir.backend.library_dirs = {kTricky[8]};
  ASSERT_TRUE(one_dir.save(path));
  back = Config::load(path);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, one_dir);
}

// Renders bytes as two lowercase hex digits each, high nibble first, the same form as Python's
// bytes.hex(). For example, 0x41 gives "41".
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above from sign-extending before the shift.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An independent reader: Python's tomllib prints every string of interest in hex.
TEST(ConfigSave, TrickyStringsReadBackIdenticallyByPythonTomllib) {
  // The script prints each option table in sorted key order, then every string field, all encoded
  // as UTF-8 hex. The integer is printed in decimal, so it also checks that tomllib reads the full
  // 64-bit value.
  const std::string script = R"PY(
import sys, tomllib
with open(sys.argv[1], 'rb') as f:
    d = tomllib.load(f)
h = lambda s: s.encode('utf-8', 'surrogatepass').hex()
for table in ('backend', 'model'):
    for k, v in sorted(d[table]['options'].items()):
        print(table, h(k), h(v))
print('dirs', *[h(x) for x in d['backend']['library_dirs']])
print('library', h(d['backend']['library']))
print('kind', h(d['backend']['kind']))
print('name', h(d['model']['name']))
print('voice', h(d['model']['voice']))
print('device', h(d['audio']['device']))
print('max', d['daemon']['max_text_bytes'])
)PY";
  Config several = tricky_config();
  Config one = tricky_config();
  // The second run checks the one-line single-element layout with the backslash string.
  one.backend.library_dirs = {kTricky[3]};
  for (const Config& c : {several, one}) {
    TempDir dir;
    std::string path = dir / "config.toml";
    ASSERT_TRUE(c.save(path));
    auto run = testing::run_program({"/usr/bin/python3", "-c", script, path}, {"LC_ALL=C.UTF-8"});
    ASSERT_EQ(run.status, 0) << run.err;

    // The expected text assumes the maps iterate in the same order as Python's sorted(), with the
    // tables in the order the script prints them.
    std::string expected;
    for (const auto& [k, v] : c.backend.options)
      expected += "backend " + hex(k) + " " + hex(v) + "\n";
    for (const auto& [k, v] : c.model.options) expected += "model " + hex(k) + " " + hex(v) + "\n";
    expected += "dirs";
    for (const auto& d : c.backend.library_dirs) expected += " " + hex(d);
    // library is set by tricky_config, so the optional can be dereferenced here.
    expected += "\nlibrary " + hex(*c.backend.library) + "\nkind " + hex(c.backend.kind) +
                "\nname " + hex(c.model.name) + "\nvoice " + hex(c.model.voice.name_value()) +
                "\ndevice " + hex(c.audio.device) + "\nmax 18446744073709551615\n";
    EXPECT_EQ(run.out, expected);
  }
}

}  // namespace
}  // namespace kestrune::config
