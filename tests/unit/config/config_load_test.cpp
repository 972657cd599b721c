/*
 * Tests Config::load on TOML files and Config::model_directory. A missing file or dangling link
 * gives defaults without creating anything. A path that is not a regular file or FIFO is a read
 * error, as are a file larger than 4194304 bytes and content that is not valid UTF-8. Parse errors
 * form a two-entry chain: an outer "parse config <path>" entry and an inner TOML message with
 * line, column, source excerpt and caret marker. Values are checked for type and range only, and
 * save writes them back so load returns an equal Config.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/harness.hpp"

namespace kestrune::config {
namespace {

using testing::TempDir;
using testing::write_file;

// Writes text to config.toml in dir and loads it. Each call overwrites the same path, so loops can
// reuse one directory.
Result<Config> load_text(const TempDir& dir, const std::string& text) {
  std::string path = dir / "config.toml";
  write_file(path, text);
  return Config::load(path);
}

// Neither the file nor its parent directory exists; load must return defaults and create neither.
TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  std::string path = dir / "sub/config.toml";
  auto c = Config::load(path);
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(*c, Config{});
  EXPECT_FALSE(testing::exists(path));
  EXPECT_FALSE(testing::exists(dir / "sub"));
}

TEST(ConfigLoad, DanglingLinkGivesDefaults) {
  TempDir dir;
  std::string path = dir / "config.toml";
  // The link target does not exist, and load treats that like a missing file rather than a read
  // error.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), path.c_str()), 0);
  auto c = Config::load(path);
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(*c, Config{});
}

TEST(ConfigLoad, EmptyOrCommentOnlyFileGivesDefaults) {
  TempDir dir;
  // Blank lines and comments alone parse to an empty document, which means all defaults.
  for (std::string text : {"", "# nothing here\n\n   # still nothing\n"}) {
    auto c = load_text(dir, text);
    ASSERT_TRUE(c) << c.error().render();
    EXPECT_EQ(*c, Config{});
  }
}

TEST(ConfigLoad, AbsentKeysTakeTheirDefaults) {
  TempDir dir;
  // A section header with no keys, here [daemon], keeps that section's defaults.
  auto c = load_text(dir, "[audio]\ndevice = \"pipewire:sink\"\n\n[daemon]\n");
  ASSERT_TRUE(c) << c.error().render();
  Config expected;
  expected.audio.device = "pipewire:sink";
  EXPECT_EQ(*c, expected);

  c = load_text(dir, "[model]\nname = \"kokoro-82m-gguf\"\n");
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(c->model.family, "supertonic");
  EXPECT_EQ(c->model.file, "supertonic-3-orig.gguf");
  EXPECT_EQ(c->model.name, "kokoro-82m-gguf");
}

// TOML spells the same tables three ways; sections, inline tables and dotted keys must all load to
// an equal Config.
TEST(ConfigLoad, InlineTablesAndDottedKeysReadLikeSections) {
  TempDir dir;
  // The section form is the reference the other two spellings are compared against.
  auto section = load_text(dir,
                           "[audio]\ndevice = \"x\"\n[daemon]\nmax_text_bytes = 7\n"
                           "[model]\nvoice = \"F2\"\n[model.options]\nseed = \"42\"\n");
  ASSERT_TRUE(section) << section.error().render();
  for (std::string text : {
           "audio = { device = \"x\" }\ndaemon = { max_text_bytes = 7 }\n"
           "model = { voice = \"F2\", options = { seed = \"42\" } }\n",
           "audio.device = \"x\"\ndaemon.max_text_bytes = 7\nmodel.voice = \"F2\"\n"
           "model.options.seed = \"42\"\n",
       }) {
    auto c = load_text(dir, text);
    ASSERT_TRUE(c) << c.error().render();
    EXPECT_EQ(*c, *section) << text;
  }
}

// Only type and range are checked. An unknown kind, surrounding spaces, zero threads, the u32
// maximum 4294967295, negative steps and an empty language are all kept as written.
TEST(ConfigLoad, ValuesAreReadAsWrittenWithoutValidation) {
  TempDir dir;
  auto c = load_text(dir,
                     "[backend]\nkind = \"anything\"\nruntime = \"cuda\"\ndevice = \" GPU \"\n"
                     "threads = 0\nfallback = \"cpu\"\ndevice_id = 4294967295\n"
                     "library_dirs = [\"/a\", \"b\"]\nlibrary = \"/lib/x.so\"\n"
                     "[model]\nsteps = -1\nvoice = \"3\"\nlanguage = \"\"\n"
                     "[daemon]\nmax_text_bytes = 0\n");
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(c->backend.kind, "anything");
  // Lowercase "cuda" maps to Runtime::Cuda; the rejection cases below show "CUDA" is refused.
  EXPECT_EQ(c->backend.runtime, backend::Runtime::Cuda);
  EXPECT_EQ(c->backend.device, " GPU ");
  EXPECT_EQ(c->backend.threads, 0);
  EXPECT_EQ(c->backend.fallback, backend::Fallback::Cpu);
  EXPECT_EQ(c->backend.device_id, 4294967295u);
  EXPECT_EQ(c->backend.library_dirs, (std::vector<std::string>{"/a", "b"}));
  EXPECT_EQ(c->backend.library, "/lib/x.so");
  // A key absent from the file stays nullopt.
  EXPECT_EQ(c->backend.openvino_library, std::nullopt);
  EXPECT_EQ(c->model.steps, -1);
  EXPECT_EQ(c->model.voice, voices::VoiceSelection::name("3"));
  EXPECT_EQ(c->daemon.max_text_bytes, 0u);
}

// 9223372036854775808 is one past the largest signed 64-bit value. Hex, octal, a plus sign and
// underscores must also reach the full unsigned range, and each spelling shown here except
// 9223372036854775807 gives 2^64 - 1.
TEST(ConfigLoad, MaxTextBytesHoldsTheWholeUnsignedRange) {
  TempDir dir;
  struct Case {
    std::string literal;
    std::uint64_t value;
  };
  for (const Case& c : std::vector<Case>{
           {"18446744073709551615", 18446744073709551615u},
           {"9223372036854775808", 9223372036854775808u},
           {"0xffff_ffff_ffff_ffff", 18446744073709551615u},
           {"+18_446_744_073_709_551_615", 18446744073709551615u},
           {"0o1777777777777777777777", 18446744073709551615u},
           {"9223372036854775807", 9223372036854775807u},
       }) {
    auto loaded = load_text(dir, "[daemon]\nmax_text_bytes = " + c.literal + "\n");
    ASSERT_TRUE(loaded) << c.literal << ": " << loaded.error().render();
    EXPECT_EQ(loaded->daemon.max_text_bytes, c.value) << c.literal;
  }
  // The inline-table form must reach the same range as the section form.
  auto inline_form = load_text(dir, "daemon = { max_text_bytes = 18446744073709551615 }\n");
  ASSERT_TRUE(inline_form) << inline_form.error().render();
  EXPECT_EQ(inline_form->daemon.max_text_bytes, 18446744073709551615u);
}

// save must write 2^64 - 1 as a plain decimal line under its section, and loading that file must
// give an equal Config.
TEST(ConfigLoad, MaxTextBytesSavesBackUnchanged) {
  TempDir dir;
  std::string path = dir / "config.toml";
  Config c;
  c.daemon.max_text_bytes = 18446744073709551615u;
  ASSERT_TRUE(c.save(path));
  EXPECT_NE(testing::read_file(path).find("\nmax_text_bytes = 18446744073709551615\n"),
            std::string::npos);
  auto back = Config::load(path);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, c);
}

// Whatever stands at the path instead of a file is refused by what it is, never read without
// end: the program neither hangs nor runs out of memory.
TEST(ConfigLoad, WhatIsNotARegularFileIsAReadError) {
  // A directory stands at the expected file path.
  TempDir dir;
  const std::string directory = dir / "config.toml";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string zero_link = dir / "zero.toml";
  // The link points at /dev/zero; load follows it and refuses the target by its type, so it never
  // reads the endless stream.
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string large = dir / "large.toml";
  // "# " plus 4 MiB plus a newline is 4194307 bytes, 3 over the 4194304 limit. The size check
  // refuses it even though the content is only a valid comment.
  write_file(large, "# " + std::string(4 * 1024 * 1024, 'x') + "\n");
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {directory, "read config " + directory + ": not a regular file"},
           {"/dev/zero", "read config /dev/zero: not a regular file"},
           {zero_link, "read config " + zero_link + ": not a regular file"},
           {"/dev/null", "read config /dev/null: not a regular file"},
           {large, "read config " + large + ": larger than 4194304 bytes"},
       }) {
    auto c = Config::load(path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().render(), message);
  }
}

// A dotfile manager's link and a FIFO given with --config are what the user asked for.
TEST(ConfigLoad, LinksAreFollowedAndAFifoIsRead) {
  TempDir dir;
  write_file(dir / "real.toml", "[audio]\ndevice = \"linked\"\n");
  const std::string link = dir / "config.toml";
  // A relative target resolves against the link's own directory, so "real.toml" finds the file
  // next to the link.
  ASSERT_EQ(::symlink("real.toml", link.c_str()), 0);
  auto linked = Config::load(link);
  ASSERT_TRUE(linked) << linked.error().render();
  EXPECT_EQ(linked->audio.device, "linked");

  const std::string fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until both a reader and a writer have it open, so the write must run on
  // another thread while load reads. The join comes after load returns.
  std::thread writer([&] { write_file(fifo, "[audio]\ndevice = \"piped\"\n"); });
  auto piped = Config::load(fifo);
  writer.join();
  ASSERT_TRUE(piped) << piped.error().render();
  EXPECT_EQ(piped->audio.device, "piped");
}

TEST(ConfigLoad, InvalidUtf8IsAReadErrorNotAParseError) {
  TempDir dir;
  // The byte 0xff can never appear in UTF-8.
  auto c = load_text(dir, "[audio]\ndevice = \"\xff\"\n");
  ASSERT_FALSE(c);
  // The UTF-8 failure is reported as "read config", not "parse config", so it happens before TOML
  // parsing.
  EXPECT_EQ(c.error().render(),
            "read config " + (dir / "config.toml") + ": stream did not contain valid UTF-8");
}

TEST(ConfigLoad, NonUtf8PathIsShownWithReplacementCharacters) {
  TempDir dir;
  std::string path = dir / "conf\xff.toml";
  // The unknown field volume makes this a parse error, so the outer message carries the path.
  write_file(path, "[audio]\nvolume = 1\n");
  auto c = Config::load(path);
  ASSERT_FALSE(c);
  // The invalid path byte is shown as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(c.error().outermost(), "parse config " + (dir / "conf\xEF\xBF\xBD.toml"));
}

// The inner message has a header, an empty gutter line, the source line prefixed by its number, a
// caret under the token and the description. In "max_text_bytes = -1" the minus sign is character
// 18, and two carets span "-1".
TEST(ConfigLoad, ErrorShowsPositionSourceLineAndMarker) {
  TempDir dir;
  auto c = load_text(dir, "[daemon]\nmax_text_bytes = -1\n");
  ASSERT_FALSE(c);
  // Unlike the JSON reader, the TOML column is that of the token's first character.
  EXPECT_EQ(c.error().render(), "parse config " + (dir / "config.toml") +
                                    ": TOML parse error at line 2, column 18\n"
                                    "  |\n"
                                    "2 | max_text_bytes = -1\n"
                                    "  |                  ^^\n"
                                    "invalid value: integer `-1`, expected usize");
}

// line and column are 1-based and give the expected start of the fault; description must be the
// last line of the inner message.
struct Rejection {
  std::string text;
  int line;
  int column;
  std::string description;
};

// Lets the test framework print a failing case as its TOML text.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.text; }

class ConfigRejection : public ::testing::TestWithParam<Rejection> {};

// Only the head and tail of the inner message are compared, so the source excerpt in between may
// vary.
TEST_P(ConfigRejection, NamesPositionAndFault) {
  const Rejection& r = GetParam();
  TempDir dir;
  auto c = load_text(dir, r.text);
  ASSERT_FALSE(c) << r.text;
  const Error& e = c.error();
  // Exactly two entries: the outer "parse config" context and the TOML message.
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.outermost(), "parse config " + (dir / "config.toml"));
  std::string message = e.innermost();
  std::string head = "TOML parse error at line " + std::to_string(r.line) + ", column " +
                     std::to_string(r.column) + "\n";
  EXPECT_EQ(message.substr(0, head.size()), head) << message;
  std::string tail = "\n" + r.description;
  // Guards substr below against a message shorter than the expected tail.
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

// Each key list appears in declaration order, the same order the JSON reader uses in its messages.
const std::string kTopLevel = "expected one of `backend`, `model`, `daemon`, `audio`";
const std::string kBackendKeys =
    "expected one of `kind`, `runtime`, `device`, `threads`, `fallback`, `device_id`, "
    "`library_dirs`, `library`, `openvino_library`, `openvino_plugins`, `options`";
const std::string kModelKeys =
    "expected one of `family`, `name`, `directory`, `file`, `duration_predictor`, "
    "`text_encoder`, `vector_estimator`, `vocoder`, `tts_json`, `unicode_indexer`, "
    "`voice_style`, `language`, `steps`, `voice`, `options`";

// Cases cover unknown and case-mismatched keys, type and range faults per field, and the integer
// limits. For example, 2^64 is reported "as u128" and -9223372036854775809 "as i128";
// 340282366920938463463374607431768211455, the u128 maximum, still parses but is out of range,
// while one more gives "integer number overflowed". The test names are the case indexes.
INSTANTIATE_TEST_SUITE_P(
    Mapping, ConfigRejection,
    ::testing::Values(
        Rejection{"[other]\n", 1, 2, "unknown field `other`, " + kTopLevel},
        Rejection{"top = 1\n", 1, 1, "unknown field `top`, " + kTopLevel},
        Rejection{"[Audio]\n", 1, 2, "unknown field `Audio`, " + kTopLevel},
        Rejection{"[audio]\nvolume = 3\n", 2, 1, "unknown field `volume`, expected `device`"},
        Rejection{"[daemon]\nmax = 1\n", 2, 1, "unknown field `max`, expected `max_text_bytes`"},
        Rejection{"daemon = 5\n", 1, 10, "invalid type: integer `5`, expected struct DaemonConfig"},
        Rejection{"audio = \"x\"\n", 1, 9,
                  "invalid type: string \"x\", expected struct AudioConfig"},
        Rejection{"backend = []\n", 1, 11, "invalid type: sequence, expected struct BackendConfig"},
        Rejection{"model = true\n", 1, 9,
                  "invalid type: boolean `true`, expected struct ModelConfig"},
        Rejection{"[audio]\ndevice = 1.5\n", 2, 10,
                  "invalid type: floating point `1.5`, expected a string"},
        Rejection{"[audio]\ndevice = 1979-05-27\n", 2, 10,
                  "invalid type: datetime `1979-05-27`, expected a string"},
        Rejection{"[audio]\ndevice = {}\n", 2, 10, "invalid type: map, expected a string"},
        Rejection{"[daemon]\nmax_text_bytes = \"5\"\n", 2, 18,
                  "invalid type: string \"5\", expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = 1.0\n", 2, 18,
                  "invalid type: floating point `1.0`, expected usize"},
        Rejection{
            "[daemon]\nmax_text_bytes = 1e300\n", 2, 18,
            "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = true\n", 2, 18,
                  "invalid type: boolean `true`, expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = -1\n", 2, 18,
                  "invalid value: integer `-1`, expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = 18446744073709551616\n", 2, 18,
                  "invalid value: integer `18446744073709551616` as u128, expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = 340282366920938463463374607431768211455\n", 2, 18,
                  "invalid value: integer `340282366920938463463374607431768211455` as u128, "
                  "expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = -9223372036854775809\n", 2, 18,
                  "invalid value: integer `-9223372036854775809` as i128, expected usize"},
        Rejection{"[daemon]\nmax_text_bytes = 340282366920938463463374607431768211456\n", 2, 18,
                  "integer number overflowed"},
        Rejection{"[daemon]\nmax_text_bytes = 99999999999999999999999999999999999999999999999\n", 2,
                  18, "integer number overflowed"},
        Rejection{"[backend]\nthread = 4\n", 2, 1, "unknown field `thread`, " + kBackendKeys},
        Rejection{"[backend]\nruntime = \"CUDA\"\n", 2, 11,
                  "unknown variant `CUDA`, expected one of `default`, `openvino`, `cuda`, "
                  "`vulkan`, `hip`"},
        Rejection{"[backend]\nruntime = \"rocm\"\n", 2, 11,
                  "unknown variant `rocm`, expected one of `default`, `openvino`, `cuda`, "
                  "`vulkan`, `hip`"},
        Rejection{"[backend]\nruntime = 1\n", 2, 11,
                  "invalid type: integer `1`, expected enum Runtime"},
        Rejection{"[backend]\nfallback = \"gpu\"\n", 2, 12,
                  "unknown variant `gpu`, expected `error` or `cpu`"},
        Rejection{"[backend]\nthreads = 70000\n", 2, 11,
                  "invalid value: integer `70000`, expected u16"},
        Rejection{"[backend]\nthreads = -1\n", 2, 11, "invalid value: integer `-1`, expected u16"},
        Rejection{"[backend]\nthreads = 18446744073709551616\n", 2, 11,
                  "invalid value: integer `18446744073709551616` as u128, expected u16"},
        Rejection{"[backend]\ndevice_id = 4294967296\n", 2, 13,
                  "invalid value: integer `4294967296`, expected u32"},
        Rejection{"[backend]\nlibrary_dirs = \"/lib\"\n", 2, 16,
                  "invalid type: string \"/lib\", expected a sequence"},
        Rejection{"[backend]\nlibrary_dirs = [\"/a\", 1]\n", 2, 23,
                  "invalid type: integer `1`, expected path string"},
        Rejection{"[backend]\nlibrary = 1\n", 2, 11,
                  "invalid type: integer `1`, expected path string"},
        Rejection{"[backend.options]\nx = 1\n", 2, 5,
                  "invalid type: integer `1`, expected a string"},
        Rejection{"[model]\nvoices = 1\n", 2, 1, "unknown field `voices`, " + kModelKeys},
        Rejection{"[model]\nsteps = 8.0\n", 2, 9,
                  "invalid type: floating point `8.0`, expected i32"},
        Rejection{"[model]\nsteps = \"8\"\n", 2, 9, "invalid type: string \"8\", expected i32"},
        Rejection{"[model]\nsteps = 2147483648\n", 2, 9,
                  "invalid value: integer `2147483648`, expected i32"},
        Rejection{"[model]\nvoice = 3.5\n", 2, 9,
                  "data did not match any variant of untagged enum VoiceSelection"},
        Rejection{"[model]\nvoice = 4294967296\n", 2, 9,
                  "data did not match any variant of untagged enum VoiceSelection"},
        Rejection{"[model]\nvoice = [3]\n", 2, 9,
                  "data did not match any variant of untagged enum VoiceSelection"},
        Rejection{"[model]\nfamily = 1\n", 2, 10, "invalid type: integer `1`, expected a string"},
        Rejection{"[model.options]\nseed = 42\n", 2, 8,
                  "invalid type: integer `42`, expected a string"},
        Rejection{"[model]\noptions = 1\n", 2, 11, "invalid type: integer `1`, expected a map"},
        // Faults are reported in document order, not in the parser's key order.
        Rejection{"[model]\nzz = 1\n\n[audio]\nbad = 2\n", 2, 1,
                  "unknown field `zz`, " + kModelKeys},
        Rejection{"[audio]\ndevice = \"ok\"\n[backend]\nzthreads = 1\nathreads = 2\n", 4, 1,
                  "unknown field `zthreads`, " + kBackendKeys}),
    [](const auto& info) { return std::to_string(info.index); });

// Faults in TOML syntax, including a key repeated in one table, still use the two-entry chain;
// only the prefix of the inner message is pinned.
TEST(ConfigLoad, SyntaxErrorsCarryAPosition) {
  TempDir dir;
  for (std::string text : {"[backend\n", "[audio]\ndevice = \"x\"\ndevice = \"y\"\n",
                           "[audio]\ndevice = \"unterminated\n", "= 1\n"}) {
    auto c = load_text(dir, text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().outermost(), "parse config " + (dir / "config.toml"));
    EXPECT_EQ(c.error().innermost().rfind("TOML parse error at line ", 0), 0u)
        << c.error().innermost();
  }
}

// A directory that is empty or only whitespace, including tab, newline and U+3000, means
// data_dir/models/<name>. Any other directory is used untrimmed and as written, even when
// relative. An absolute name with a blank directory is returned alone, without the data directory.
TEST(ModelDirectory, BlankMeansBelowTheDataDirectory) {
  paths::AppPaths paths;
  paths.data_dir = "/d/kestrune";
  struct Case {
    std::string directory, name, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", "supertonic-3-gguf", "/d/kestrune/models/supertonic-3-gguf"},
           {"   ", "m", "/d/kestrune/models/m"},
           {"\t\n\u3000", "m", "/d/kestrune/models/m"},
           {" /opt/model ", "m", " /opt/model "},
           {"rel", "m", "rel"},
           {"", "/abs/model", "/abs/model"},
       }) {
    Config config;
    config.model.directory = c.directory;
    config.model.name = c.name;
    EXPECT_EQ(config.model_directory(paths), c.expected) << "[" << c.directory << "]";
  }
}

}  // namespace
}  // namespace kestrune::config
