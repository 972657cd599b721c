// The Intel NPU compiled-model cache: when it applies, the fingerprint against an independent
// computation in Python, the blob listing, the manifest written and read, and every readiness
// answer.
#include "backends/supertonic/npu/cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "support/harness.hpp"
#include "support/openvino_support.hpp"
#include "unit/backends/supertonic/fixtures.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
namespace st = kestrune::supertonic;
using supertonic::TinyModel;

// ---- when the plan applies ------------------------------------------------------------------

struct PlanCase {
  const char* name;
  const char* kind;
  backend::Runtime runtime;
  const char* device;
  // Expected answer of uses_static_npu_shapes; a false case also drives the not-required state and
  // the fingerprint refusal checked below.
  bool uses;
};

// Each PlanCase sets only kind, runtime and device on an otherwise default Config.
class StaticNpuShapes : public ::testing::TestWithParam<PlanCase> {};

// Taken together the cases show the rule: kind must equal "supertonic" exactly ("Supertonic"
// fails), runtime must be Openvino, and device must be "npu" after trimming and ignoring case,
// while an indexed name such as "npu0" is not accepted.
TEST_P(StaticNpuShapes, OnlySupertonicOnOpenvinoNpu) {
  config::Config config;
  config.backend.kind = GetParam().kind;
  config.backend.runtime = GetParam().runtime;
  config.backend.device = GetParam().device;
  EXPECT_EQ(st::uses_static_npu_shapes(config), GetParam().uses);
  // Only the negative cases are checked further, since a config that does use static shapes would
  // need real model files for its state and fingerprint.
  if (!GetParam().uses) {
    // An empty AppPaths is passed; the not-required answer comes back regardless of paths.
    const st::NpuCacheState state = st::npu_cache_state(config, paths::AppPaths{});
    EXPECT_FALSE(state.required);
    EXPECT_TRUE(state.ready);
    EXPECT_EQ(state.detail, "static NPU cache is not required for this runtime/device");
    // For a config without static shapes the fingerprint is an error value rather than a hash, so
    // callers cannot prepare a cache for it.
    auto fingerprint = st::npu_cache_fingerprint(config, paths::AppPaths{});
    ASSERT_FALSE(fingerprint);
    EXPECT_EQ(fingerprint.error().render(),
              "Intel NPU cache preparation requires runtime=openvino and device=npu");
  }
}

// Besides plain and upper-case devices, NoBreakSpace surrounds "npu" with U+00A0 and U+2003, so
// the trim must cover Unicode whitespace and not just ASCII blanks.
INSTANTIATE_TEST_SUITE_P(
    Configurations, StaticNpuShapes,
    ::testing::Values(
        PlanCase{"UpperCaseWithBlanks", "supertonic", backend::Runtime::Openvino, " NPU ", true},
        PlanCase{"LowerCase", "supertonic", backend::Runtime::Openvino, "npu", true},
        PlanCase{"CapitalKind", "Supertonic", backend::Runtime::Openvino, "npu", false},
        PlanCase{"DefaultRuntime", "supertonic", backend::Runtime::Default, "npu", false},
        PlanCase{"Gpu", "supertonic", backend::Runtime::Openvino, "gpu", false},
        PlanCase{"IndexedNpu", "supertonic", backend::Runtime::Openvino, "npu0", false},
        PlanCase{"NoBreakSpace", "supertonic", backend::Runtime::Openvino, "\u00a0npu\u2003",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A default Config gives the not-required state; its JSON form uses two-space indentation, has no
// trailing newline, writes null for fingerprint and directory and an empty blobs array.
TEST(NpuCacheState, NotRequiredJsonForm) {
  config::Config config;
  EXPECT_EQ(st::npu_cache_state(config, paths::AppPaths{}).to_json(),
            "{\n  \"required\": false,\n  \"ready\": true,\n  \"fingerprint\": null,\n  "
            "\"directory\": null,\n  \"blobs\": [],\n  \"detail\": \"static NPU cache is not "
            "required for this runtime/device\"\n}");
}

// ---- fingerprint ------------------------------------------------------------------------------

// The ten steps again, written separately in Python from the same description.
constexpr const char* kPythonFingerprint = R"PY(
import hashlib, json, os, struct, sys
a = json.loads(sys.argv[1])
h = hashlib.sha256()
h.update(b"0.1.0")
h.update(struct.pack("<I", 1))
for v in (320, 32, 64, 128, 256):
    h.update(struct.pack("<Q", v))
h.update(a["name"].encode())
h.update(json.dumps(a["options"], sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode())
def contents(path):
    h.update(path.encode())
    with open(path, "rb") as f:
        while True:
            piece = f.read(131072)
            if not piece:
                break
            h.update(piece)
d = a["dir"]
for f in a["files"]:
    contents(os.path.join(d, f))
s = os.path.join(d, a["style"])
for v in ["M1", "M2", "M3", "M4", "M5", "F1", "F2", "F3", "F4", "F5"]:
    contents(os.path.join(s, v + ".json"))
if a["catalog"] is not None:
    h.update(a["catalog"]["revision"].encode())
    for f in a["catalog"]["files"]:
        h.update(f["path"].encode())
        h.update(struct.pack("<Q", f["size"]))
        h.update(f["sha256"].encode())
for p in (a["library"], a["plugins"]):
    if p is None:
        continue
    contents(p)
    if os.path.basename(p) == "plugins.xml":
        plugin = os.path.join(os.path.dirname(p), "libopenvino_intel_npu_plugin.so")
        if os.path.isfile(plugin):
            contents(plugin)
print(h.hexdigest())
)PY";

// Computes the same fingerprint twice, through npu_cache_fingerprint and through the Python
// script, and the tests require the two hex digests to be equal.
class NpuFingerprint : public ::testing::Test {
 protected:
  // The two variables are cleared so a value inherited from the environment cannot add OpenVINO
  // files to the C++ hash while library_ and plugins_ stay empty and make the Python side skip
  // them.
  void SetUp() override {
    ::unsetenv("KESTRUNE_OPENVINO_LIBRARY");
    ::unsetenv("KESTRUNE_OPENVINO_PLUGINS");
    model_.config.backend.kind = "supertonic";
    model_.config.backend.runtime = backend::Runtime::Openvino;
    model_.config.backend.device = "npu";
    model_.config.model.name = "tiny-supertonic";
  }
  // Cleared again so the settings made by use_openvino do not leak into later tests in the same
  // process.
  void TearDown() override {
    ::unsetenv("KESTRUNE_OPENVINO_LIBRARY");
    ::unsetenv("KESTRUNE_OPENVINO_PLUGINS");
  }
  // Sets both variables and records the canonical paths, because the hash takes in each path's
  // text and the Python side must hash exactly the resolved form.
  void use_openvino(const std::string& dir) {
    ::setenv("KESTRUNE_OPENVINO_LIBRARY", (dir + "/libopenvino_c.so").c_str(), 1);
    ::setenv("KESTRUNE_OPENVINO_PLUGINS", (dir + "/plugins.xml").c_str(), 1);
    library_ = fs::canonical(dir + "/libopenvino_c.so").string();
    plugins_ = fs::canonical(dir + "/plugins.xml").string();
  }

  // Serialises the fixture's config into the JSON argument the script reads as sys.argv[1], runs
  // python3 with a minimal PATH, and returns the first line of its output.
  std::string python() const {
    const config::ModelConfig& m = model_.config.model;
    nlohmann::json args;
    args["name"] = m.name;
    // Passed as a JSON object; the script re-dumps it with sorted keys, compact separators and raw
    // UTF-8, so the C++ side must encode options the same way.
    args["options"] = model_.config.backend.options;
    args["dir"] = m.directory;
    // The order here is the hashing order, so it must match the order in which the C++ code reads
    // the six model files.
    args["files"] = {m.supertonic.duration_predictor, m.supertonic.text_encoder,
                     m.supertonic.vector_estimator,   m.supertonic.vocoder,
                     m.supertonic.tts_json,           m.supertonic.unicode_indexer};
    args["style"] = m.supertonic.voice_style;
    // Null unless the catalog knows the model name; for a catalog model the revision and each
    // file's path, size (packed as little-endian u64) and sha256 text are added.
    args["catalog"] = nullptr;
    if (const catalog::ModelSpec* spec = catalog::model(m.name)) {
      args["catalog"]["revision"] = spec->source_revision;
      args["catalog"]["files"] = nlohmann::json::array();
      for (const catalog::ModelFile& f : spec->files)
        args["catalog"]["files"].push_back(
            {{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    }
    // An empty path becomes JSON null, which the script skips, mirroring the unset environment
    // variables.
    args["library"] = library_.empty() ? nlohmann::json(nullptr) : nlohmann::json(library_);
    args["plugins"] = plugins_.empty() ? nlohmann::json(nullptr) : nlohmann::json(plugins_);
    // A nonzero status is reported with the script's stderr instead of silently yielding a wrong
    // digest.
    const RunResult r = run_program({"/usr/bin/python3", "-c", kPythonFingerprint, args.dump()},
                                    {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    // print ends the digest with a newline, which is cut off here; if there were none, find
    // returns npos and substr keeps the whole output.
    return r.out.substr(0, r.out.find('\n'));
  }
  // On failure the error is recorded as a test failure and an empty string is returned, so later
  // comparisons fail without dereferencing an error.
  std::string ours() const {
    auto fingerprint = st::npu_cache_fingerprint(model_.config, model_.paths);
    EXPECT_TRUE(fingerprint) << fingerprint.error().render();
    return fingerprint ? *fingerprint : "";
  }

  TinyModel model_;
  std::string library_, plugins_;
};

// The model is absent from the catalog, so the catalog step is skipped on both sides; 64 is the
// hex length of a 32-byte SHA-256 digest.
TEST_F(NpuFingerprint, EmptyOptionsAndAModelTheCatalogLacks) {
  ASSERT_EQ(catalog::model("tiny-supertonic"), nullptr);
  EXPECT_EQ(ours(), python());
  EXPECT_EQ(ours().size(), 64u);
}

TEST_F(NpuFingerprint, OptionsAreHashedSortedByKey) {
  // Keys "b" and "a" arrive out of order and one key holds a quote while its value is non-ASCII,
  // so matching Python needs sorted keys, an escaped quote and the raw UTF-8 bytes of é.
  model_.config.backend.options = {{"b", "1"}, {"a", "2"}, {"q\"uote", "\u00e9"}};
  EXPECT_EQ(ours(), python());
}

// The same model files are hashed under a catalog name, so the only difference is the added
// revision and file pins.
TEST_F(NpuFingerprint, CatalogModelAddsItsPins) {
  const std::string without = ours();
  model_.config.model.name = "supertonic-3-openvino";
  ASSERT_NE(catalog::model("supertonic-3-openvino"), nullptr);
  EXPECT_EQ(ours(), python());
  EXPECT_NE(ours(), without);
}

// With plugins.xml as the plugins path, the NPU plugin library in the same directory is hashed
// right after it.
TEST_F(NpuFingerprint, OpenvinoFilesWithTheNpuPluginBesideThem) {
  use_openvino(openvino_fake_dir());
  ASSERT_TRUE(fs::is_regular_file(openvino_fake_dir() + "/libopenvino_intel_npu_plugin.so"));
  EXPECT_EQ(ours(), python());
}

// Only the library and plugins.xml are copied; writing the plugin file afterwards changes the
// digest, so its presence is looked up on every computation.
TEST_F(NpuFingerprint, OpenvinoFilesWithoutTheNpuPlugin) {
  TempDir dir;
  fs::copy_file(openvino_fake_dir() + "/libopenvino_c.so", dir / "libopenvino_c.so");
  fs::copy_file(openvino_fake_dir() + "/plugins.xml", dir / "plugins.xml");
  use_openvino(dir.path());
  const std::string without_plugin = ours();
  EXPECT_EQ(without_plugin, python());
  write_file(dir / "libopenvino_intel_npu_plugin.so", "plugin");
  EXPECT_NE(ours(), without_plugin);
  EXPECT_EQ(ours(), python());
}

// Each model file's full path is hashed, so the same bytes under a new directory name give a
// different digest.
TEST_F(NpuFingerprint, MovingTheModelDirectoryChangesIt) {
  const std::string before = ours();
  const std::string moved = model_.root() + "-moved";
  fs::rename(model_.root(), moved);
  model_.config.model.directory = moved;
  const std::string after = ours();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, python());
  // Renamed back so the model's original root exists again for the rest of the fixture.
  fs::rename(moved, model_.root());
}

// A FIFO in a model file's place would stall the hash for ever.
TEST_F(NpuFingerprint, AStyleFileThatIsNotRegularFailsWithItsPath) {
  // The FIFO takes the exact path of a style file the hash must read.
  model_.remove("voice_styles/F3.json");
  const std::string path = model_.root() + "/voice_styles/F3.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fingerprint = st::npu_cache_fingerprint(model_.config, model_.paths);
  ASSERT_FALSE(fingerprint);
  // The file type is checked before reading, so the error names the path instead of the read
  // blocking on the FIFO.
  EXPECT_EQ(fingerprint.error().render(), "open " + path + ": not a regular file");
}

// A missing style file fails with the path and the OS message; the state then reports required but
// not ready, carries neither fingerprint nor directory, and uses the same text as detail.
TEST_F(NpuFingerprint, MissingStyleFileFailsWithItsPath) {
  model_.remove("voice_styles/F3.json");
  auto fingerprint = st::npu_cache_fingerprint(model_.config, model_.paths);
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(
      fingerprint.error().render(),
      "open " + model_.root() + "/voice_styles/F3.json: No such file or directory (os error 2)");
  const st::NpuCacheState state = st::npu_cache_state(model_.config, model_.paths);
  EXPECT_TRUE(state.required);
  EXPECT_FALSE(state.ready);
  EXPECT_FALSE(state.fingerprint);
  EXPECT_FALSE(state.directory);
  EXPECT_EQ(state.detail, fingerprint.error().render());
}

// ---- blob listing -------------------------------------------------------------------------------

TEST(CacheBlobs, EveryBlobAtAnyDepthSortedByComponents) {
  // Only names ending in lower-case ".blob" count, so UPPER.BLOB, x.blob.tmp and the manifest are
  // left out; sorting by components puts "a/..." before "a.b/...", whereas plain string order
  // would reverse them because '.' sorts below '/'.
  TempDir dir;
  for (const char* f : {"b.blob", "a/z.blob", "a/b/c.blob", "a.b/x.blob", "UPPER.BLOB",
                        "x.blob.tmp", "kestrune-npu-cache.json"})
    write_file(dir / f, "x");
  // Paths come back relative to the listed directory.
  auto blobs = st::cache_blobs(dir.path());
  ASSERT_TRUE(blobs) << blobs.error().render();
  EXPECT_EQ(*blobs, (std::vector<fs::path>{"a/b/c.blob", "a/z.blob", "a.b/x.blob", "b.blob"}));
}

// Neither a missing directory nor a path that is a regular file is an error; both list no blobs.
TEST(CacheBlobs, MissingDirectoryOrAFileIsEmpty) {
  TempDir dir;
  write_file(dir / "file.blob", "x");
  EXPECT_EQ(st::cache_blobs(dir / "absent").value(), std::vector<fs::path>{});
  EXPECT_EQ(st::cache_blobs(dir / "file.blob").value(), std::vector<fs::path>{});
}

// A linked directory is entered and its blob is listed under the link's name; a link pointing back
// to an ancestor makes the walk fail with ELOOP, naming the link path.
TEST(CacheBlobs, LinkedDirectoriesAreFollowedButACycleFails) {
  TempDir dir;
  write_file(dir / "other/x.blob", "x");
  fs::create_directories(dir / "cache/sub");
  fs::create_directory_symlink(dir / "other", dir / "cache/linked");
  EXPECT_EQ(st::cache_blobs(dir / "cache").value(), std::vector<fs::path>{"linked/x.blob"});
  fs::create_directory_symlink(dir / "cache", dir / "cache/sub/loop");
  auto blobs = st::cache_blobs(dir / "cache");
  ASSERT_FALSE(blobs);
  EXPECT_EQ(blobs.error().render(), "read OpenVINO cache " + (dir / "cache/sub/loop") +
                                        ": Too many levels of symbolic links (os error 40)");
}

// ---- manifest
// -------------------------------------------------------------------------------------

const std::string kFingerprint(64, 'a');

// Builds a manifest whose fields other than blobs hold the same values the Python fingerprint
// script packs (320, then 32 to 256), with 10 compiled models.
std::string manifest_text(const std::vector<std::string>& blobs) {
  st::NpuCacheManifest m;
  m.schema = 1;
  m.fingerprint = kFingerprint;
  m.text_bucket = 320;
  m.latent_buckets = {32, 64, 128, 256};
  m.compiled_models = 10;
  m.blobs = blobs;
  return m.to_json();
}

// Keys come out in declaration order, pretty-printed with two spaces, and there is no newline
// after the closing brace.
TEST(NpuCacheManifest, WrittenPrettyWithoutTrailingNewline) {
  EXPECT_EQ(
      manifest_text({"a.blob", "b/c.blob"}),
      "{\n  \"schema\": 1,\n  \"fingerprint\": \"" + kFingerprint +
          "\",\n  \"text_bucket\": 320,\n  \"latent_buckets\": [\n    32,\n    64,\n    "
          "128,\n    256\n  ],\n  \"compiled_models\": 10,\n  \"blobs\": [\n    \"a.blob\",\n "
          "   \"b/c.blob\"\n  ]\n}");
}

struct ReadCase {
  const char* name;
  std::string text;
  // A prefix is used because the reader's message goes on past this text, for example with a
  // position.
  std::string error;  // "" when accepted; else the start of the reader's message
};

class ManifestReading : public ::testing::TestWithParam<ReadCase> {};

// Every accepted text carries fingerprint "f" and the single blob "x.blob", so only those fields
// are compared.
TEST_P(ManifestReading, FollowsTheStrictReader) {
  auto m = st::NpuCacheManifest::parse(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(m) << m.error().render();
    EXPECT_EQ(m->fingerprint, "f");
    EXPECT_EQ(m->blobs, std::vector<std::string>{"x.blob"});
  } else {
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().render().starts_with(GetParam().error)) << m.error().render();
  }
}

// Every required field except blobs, so cases can put blobs before or after these fields, repeat a
// field, or leave blobs out.
const std::string kFields =
    R"("schema":1,"fingerprint":"f","text_bucket":320,"latent_buckets":[32],"compiled_models":10)";

// Unknown keys are skipped even when nested and key order is free, while a missing field, a
// repeated field, text after the object and a negative schema are rejected; NegativeSchema fails
// on the value before any missing field is reported.
INSTANTIATE_TEST_SUITE_P(
    Texts, ManifestReading,
    ::testing::Values(
        ReadCase{"Plain", "{" + kFields + R"(,"blobs":["x.blob"]})", ""},
        ReadCase{"ExtraKey", R"({"extra":{"a":[1]},)" + kFields + R"(,"blobs":["x.blob"]})", ""},
        ReadCase{"OtherOrder", R"({"blobs":["x.blob"],)" + kFields + "}", ""},
        ReadCase{"MissingBlobs", "{" + kFields + "}", "missing field `blobs`"},
        ReadCase{"RepeatedKey", "{" + kFields + R"(,"schema":1,"blobs":["x.blob"]})",
                 "duplicate field `schema`"},
        ReadCase{"TrailingText", "{" + kFields + R"(,"blobs":["x.blob"]} x)",
                 "trailing characters"},
        ReadCase{"NegativeSchema", R"({"schema":-1})", "invalid value: integer `-1`"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the readiness check over a prepared directory
// -------------------------------------------------

class NpuCacheReadiness : public ::testing::Test {
 public:
  // Builds a prepared cache: the directory comes from the same config and paths that state() later
  // uses, ten non-empty blobs are written, and the manifest writer returns the blob list it
  // recorded.
  void SetUp() override {
    ::unsetenv("KESTRUNE_OPENVINO_LIBRARY");
    ::unsetenv("KESTRUNE_OPENVINO_PLUGINS");
    model_.config.backend.kind = "supertonic";
    model_.config.backend.runtime = backend::Runtime::Openvino;
    // Upper-case "NPU" is used here, which the plan accepts as shown by the StaticNpuShapes cases.
    model_.config.backend.device = "NPU";
    model_.config.model.name = "tiny-supertonic";
    dir_ = st::npu_cache_directory(model_.config, model_.paths).value();
    // Ten blobs are written because the writer refuses any other count, as
    // WriterRefusesTheWrongCountOrAnEmptyBlob shows.
    for (int i = 0; i < 10; ++i) write_file(blob(i), "compiled " + std::to_string(i));
    blobs_ = st::write_npu_cache_manifest(model_.config, model_.paths, dir_).value();
  }
  // Indexes 0 to 4 go under "a" and 5 to 9 under "b"; for example blob(7) is dir_/b/m7.blob.
  std::string blob(int i) const {
    return (dir_ / (i < 5 ? "a" : "b") / ("m" + std::to_string(i) + ".blob")).string();
  }
  fs::path manifest() const { return dir_ / "kestrune-npu-cache.json"; }
  // Rewrites one member of the manifest.
  void edit(const std::string& key, const nlohmann::json& value) {
    // ordered_json keeps the file's key order, so after dump(2) only the edited member differs
    // from the writer's output.
    auto m = nlohmann::ordered_json::parse(read_file(manifest()));
    m[key] = value;
    write_file(manifest(), m.dump(2));
  }
  st::NpuCacheState state() const { return st::npu_cache_state(model_.config, model_.paths); }
  // Relative blob names as strings, ready to be edited and written back into the manifest's blobs
  // array.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const fs::path& p : blobs_) out.push_back(p.string());
    return out;
  }

 protected:
  TinyModel model_;

 public:
  // Public so that the Damage lambdas, which receive NpuCacheReadiness&, can reach the directory.
  fs::path dir_;
  std::vector<fs::path> blobs_;
};

// The returned list is relative and sorted, while the state lists absolute paths; the fingerprint
// equals the cache directory's name, which sits under cache_dir/openvino/npu/static-v1.
TEST_F(NpuCacheReadiness, PreparedDirectoryIsReady) {
  EXPECT_EQ(blobs_.size(), 10u);
  EXPECT_EQ(blobs_.front(), fs::path("a/m0.blob"));
  // The writer leaves no temporary manifest behind once it succeeds.
  EXPECT_FALSE(fs::exists(dir_ / "kestrune-npu-cache.json.tmp"));
  const st::NpuCacheState s = state();
  EXPECT_TRUE(s.required);
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.detail, "10 prepared OpenVINO cache blobs");
  EXPECT_EQ(s.directory, dir_);
  EXPECT_EQ(s.fingerprint, dir_.filename().string());
  EXPECT_EQ(dir_.parent_path(), fs::path(model_.paths.cache_dir) / "openvino/npu/static-v1");
  ASSERT_EQ(s.blobs.size(), 10u);
  EXPECT_EQ(s.blobs[9], dir_ / "b/m9.blob");
  // An upper-case extension is not a blob, so it changes nothing.
  write_file(dir_ / "b/extra.BLOB", "x");
  EXPECT_TRUE(state().ready);
}

// One way to spoil the prepared cache and the detail text that must result.
struct Damage {
  const char* name;
  std::function<void(NpuCacheReadiness&)> apply;
  // Either the literal detail or a placeholder expanded in the test, because the manifest path is
  // known only at run time.
  std::string detail;
};

// Combines the prepared-directory fixture with a Damage parameter, so every case starts from a
// ready cache.
class NpuCacheDamage : public NpuCacheReadiness, public ::testing::WithParamInterface<Damage> {};

// Whatever the damage, fingerprint and directory still come from the active config, while the blob
// list is empty whenever the cache is not ready.
TEST_P(NpuCacheDamage, IsNotReadyWithItsDetail) {
  GetParam().apply(*this);
  const st::NpuCacheState s = state();
  EXPECT_TRUE(s.required);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.fingerprint, dir_.filename().string());
  EXPECT_EQ(s.directory, dir_);
  EXPECT_TRUE(s.blobs.empty());
  std::string expected = GetParam().detail;
  if (expected == "<no manifest>")
    expected = "read NPU cache manifest " + manifest().string() +
               ": No such file or directory (os error 2)";
  if (expected == "<not regular>")
    expected = "read NPU cache manifest " + manifest().string() + ": not a regular file";
  EXPECT_EQ(s.detail, expected);
}

// Reported for any header field that differs from what the active config expects.
const std::string kMismatch =
    "NPU cache manifest does not match the active runtime, model, and shape plan";
const std::string kMissing = "NPU cache manifest references missing or empty compiled-model blobs";
const std::string kNotExact =
    "NPU cache directory does not exactly match its compiled-model manifest";

// The cases damage the manifest file itself, its header fields, its blob list, and the blobs on
// disk in turn.
INSTANTIATE_TEST_SUITE_P(
    Damages, NpuCacheDamage,
    ::testing::Values(
        Damage{"NoManifest", [](auto& t) { fs::remove(t.manifest()); }, "<no manifest>"},
        // The manifest is ours: a FIFO or a link in its place is refused, never waited on.
        Damage{"FifoManifest",
               [](auto& t) {
                 // The manifest is replaced by a FIFO at the same path.
                 fs::remove(t.manifest());
                 ASSERT_EQ(::mkfifo(t.manifest().c_str(), 0600), 0);
               },
               "<not regular>"},
        Damage{"ManifestLinkedToDevZero",
               [](auto& t) {
                 fs::remove(t.manifest());
                 // Reading /dev/zero would never reach end of file, so the type check on the
                 // manifest must come before reading.
                 fs::create_symlink("/dev/zero", t.manifest());
               },
               "<not regular>"},
        Damage{"Schema", [](auto& t) { t.edit("schema", 2); }, kMismatch},
        Damage{"FingerprintCase",
               [](auto& t) {
                 // Only the letter case changes, so the fingerprint comparison is case-sensitive.
                 t.edit("fingerprint", text::to_ascii_upper(t.dir_.filename().string()));
               },
               kMismatch},
        Damage{"TextBucket", [](auto& t) { t.edit("text_bucket", 256); }, kMismatch},
        Damage{"Buckets",
               [](auto& t) {
                 // One bucket fewer than the expected four.
                 t.edit("latent_buckets", {32, 64, 128});
               },
               kMismatch},
        Damage{"CompiledModels", [](auto& t) { t.edit("compiled_models", 9); }, kMismatch},
        Damage{"NineBlobs",
               [](auto& t) {
                 auto n = t.names();
                 // Nine entries fail on the count before any name is checked.
                 n.pop_back();
                 t.edit("blobs", n);
               },
               "NPU cache manifest records 9 compiled-model blobs; expected 10"},
        Damage{"ParentComponent",
               [](auto& t) {
                 auto n = t.names();
                 // The path still names the same file, yet a parent component alone is refused.
                 n[0] = "a/../a/m0.blob";
                 t.edit("blobs", n);
               },
               "NPU cache manifest contains an unsafe compiled-model path"},
        Damage{"Absolute",
               [](auto& t) {
                 auto n = t.names();
                 // An absolute path is refused even though it points inside the cache directory.
                 n[0] = (t.dir_ / "a/m0.blob").string();
                 t.edit("blobs", n);
               },
               "NPU cache manifest contains an unsafe compiled-model path"},
        Damage{"Duplicate",
               [](auto& t) {
                 auto n = t.names();
                 // Two entries name the same blob, keeping the count at ten.
                 n[1] = n[0];
                 t.edit("blobs", n);
               },
               "NPU cache manifest contains duplicate compiled-model blobs"},
        Damage{"CurrentDirectoryComponent",
               [](auto& t) {
                 auto n = t.names();
                 // "./a/m0.blob" passes the safety check but is not normalised, so it no longer
                 // matches the listed "a/m0.blob" and the directory is not an exact match.
                 n[0] = "./" + n[0];
                 t.edit("blobs", n);
               },
               kNotExact},
        Damage{"RemovedBlob", [](auto& t) { fs::remove(t.blob(4)); }, kMissing},
        Damage{"EmptyBlob", [](auto& t) { write_file(t.blob(4), ""); }, kMissing},
        Damage{"EleventhBlob", [](auto& t) { write_file(t.dir_ / "c/d/extra.blob", "x"); },
               kNotExact},
        Damage{"TrailingText",
               [](auto& t) { write_file(t.manifest(), read_file(t.manifest()) + "x"); },
               "trailing characters at line 24 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// The count is checked first: with blob 9 removed only nine files exist; once it is back but
// empty, the writer refuses it as an empty blob.
TEST_F(NpuCacheReadiness, WriterRefusesTheWrongCountOrAnEmptyBlob) {
  fs::remove(blob(9));
  auto nine = st::write_npu_cache_manifest(model_.config, model_.paths, dir_);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().render(),
            "OpenVINO NPU preparation created 9 .blob files in " + dir_.string() + "; expected 10");
  write_file(blob(9), "");
  auto empty = st::write_npu_cache_manifest(model_.config, model_.paths, dir_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().render(),
            "OpenVINO NPU preparation created an empty compiled-model blob");
}

// Keys appear in a fixed order, directory is a plain string, and ready output starts with required
// then ready in the two-space layout.
TEST_F(NpuCacheReadiness, ReadyJsonForm) {
  const std::string json = state().to_json();
  const auto value = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"required", "ready", "fingerprint", "directory",
                                            "blobs", "detail"}));
  EXPECT_EQ(value["directory"], dir_.string());
  EXPECT_EQ(value["blobs"].size(), 10u);
  EXPECT_TRUE(json.starts_with("{\n  \"required\": true,\n  \"ready\": true,\n"));
}

}  // namespace
}  // namespace kestrune::testing
