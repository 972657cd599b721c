/*
 * Tests the checks that decide whether an installed model matches its pins: normalising a catalog
 * file path, matching one file's size and SHA-256, and reading and matching the
 * .kestrune-model.json manifest of a directory. Every failure is compared by its full rendered
 * message, so these tests also fix the wording a user sees. PinnedFileTest writes one file of
 * known bytes. ManifestTest builds a matching catalog row and model.bin and writes a manifest
 * through manifest_text. It then edits the manifest text to spoil one field per case before
 * verify_directory reads it.
 */
#include "setup/install/model_verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/sha256.hpp"
#include "support/harness.hpp"
#include "support/library_substitute.hpp"

namespace kestrune::setup::model {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A path as a catalog might list it, with the normalised form safe_relative_path should return.
struct PathCase {
  const char* path;
  const char* clean;  // nullptr when refused
};

class SafePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafePathTest, AcceptsOnlyPlainRelativePaths) {
  const std::optional<std::string> clean = safe_relative_path(GetParam().path);
  if (GetParam().clean == nullptr) {
    // gtest evaluates the streamed message only when the expectation fails, that is when clean has
    // a value, so the dereference always has something to read.
    EXPECT_FALSE(clean.has_value()) << *clean;
  } else {
    EXPECT_EQ(clean, std::optional<std::string>(GetParam().clean));
  }
}

// Inner "." segments, repeated slashes and a trailing slash are dropped, and names beginning with
// a dot are kept. A path that is empty, absolute, begins with "./", is only "." or "..", or holds
// a ".." segment anywhere is refused.
INSTANTIATE_TEST_SUITE_P(
    Paths, SafePathTest,
    ::testing::Values(PathCase{"vocoder.onnx", "vocoder.onnx"},
                      PathCase{"onnx/./vocoder.onnx", "onnx/vocoder.onnx"},
                      PathCase{"onnx//vocoder.onnx", "onnx/vocoder.onnx"},
                      PathCase{"onnx/", "onnx"}, PathCase{".hidden/a", ".hidden/a"},
                      PathCase{"", nullptr}, PathCase{"./vocoder.onnx", nullptr},
                      PathCase{"/vocoder.onnx", nullptr}, PathCase{"onnx/../vocoder.onnx", nullptr},
                      PathCase{"..", nullptr}, PathCase{".", nullptr}));

class PinnedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(path_, bytes_); }
  TempDir dir_;
  // Members initialise in declaration order, so dir_ already exists when this path is formed from
  // it.
  const std::string path_ = dir_ / "file.bin";
  // Its length, 200003, appears literally in the expected messages below.
  const std::string bytes_ = std::string(200000, 'q') + "end";
  const std::string digest_ = sha256::hex_digest(bytes_).value();
};

TEST_F(PinnedFileTest, AFileThatMatchesItsPinVerifies) {
  EXPECT_TRUE(verify_pinned_file(path_, bytes_.size(), digest_).has_value());
}

TEST_F(PinnedFileTest, EachMismatchHasItsMessage) {
  const std::string link = dir_ / "link.bin";
  // The link points at the good file, yet its expected size is the length of the target path
  // string. That is the size of the link itself, so verify_pinned_file does not follow links.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  // The correct digest in upper case still counts as a mismatch, so the pinned string is compared
  // exactly.
  const std::string upper = [&] {
    std::string u = digest_;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const std::string other = std::string(64, '0');
  const std::uint64_t size = bytes_.size();
  // For a directory given as the file, the expected size is the directory's own lstat size.
  struct stat dir_stat {};
  ASSERT_EQ(::lstat(dir_.path().c_str(), &dir_stat), 0);
  const auto dir_size = static_cast<std::uint64_t>(dir_stat.st_size);
  struct Case {
    std::string path;
    std::uint64_t size;
    std::string digest;
    std::string message;
  };
  // A missing file's message carries the operating system's error text with its number.
  const std::vector<Case> cases = {
      {dir_ / "missing", size, digest_,
       "model asset is missing: " + (dir_ / "missing") +
           ": No such file or directory (os error 2)"},
      {link, size, digest_,
       "model asset has wrong size: " + link + ": expected 200003 bytes, found " +
           std::to_string(path_.size())},
      {dir_.path(), size, digest_,
       "model asset has wrong size: " + dir_.path() + ": expected 200003 bytes, found " +
           std::to_string(dir_size)},
      {path_, size + 1, digest_,
       "model asset has wrong size: " + path_ + ": expected 200004 bytes, found 200003"},
      {path_, size, upper,
       "model asset checksum mismatch: " + path_ + ": expected " + upper + ", found " + digest_},
      {path_, size, other,
       "model asset checksum mismatch: " + path_ + ": expected " + other + ", found " + digest_},
  };
  for (const Case& c : cases) {
    Result<void> r = verify_pinned_file(c.path, c.size, c.digest);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().render(), c.message);
  }
}

TEST_F(PinnedFileTest, WithoutLibcryptoTheCheckFailsNamingIt) {
  // With libcrypto.so.3 resolving to a library that does not exist, the check fails with the
  // loader's own message rather than passing unhashed.
  testing::LibrarySubstitute absent("libcrypto.so.3", testing::kAbsentLibrary);
  Result<void> r = verify_pinned_file(path_, bytes_.size(), digest_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "cannot load libcrypto.so.3: libkestrune-absent.so.1: cannot open shared object file: "
            "No such file or directory");
}

// A row with one pinned file and an installed directory that verifies, built through the
// manifest writer; each case then spoils one thing.
class ManifestTest : public ::testing::Test {
 protected:
  // Every catalog and provenance field is set, so the written manifest has a value for each one
  // the verifier compares.
  void SetUp() override {
    model_.id = "tiny";
    model_.license = "Test-1.0";
    model_.license_url = "https://licence.invalid/";
    model_.license_file = "MODEL-LICENSE";
    model_.license_sha256 = std::string(64, 'c');
    model_.source_revision = "rev";
    model_.artifact_source = "https://hub.invalid/a";
    model_.artifact_revision = "arev";
    model_.original_model_source = "https://hub.invalid/o";
    model_.original_model_revision = "orev";
    model_.files = {
        {"model.bin", "https://hub.invalid/model.bin", 5, sha256::hex_digest("hello").value()}};
    testing::write_file(dir_ / "model.bin", "hello");
  }
  // source is a user-supplied path; nullopt writes a "catalog-download" source with a null
  // source_path. accept records acceptance of the model's license at a fixed time.
  std::string manifest(bool accept, std::optional<std::string> source = std::nullopt) {
    std::optional<Acceptance> a;
    if (accept) a = Acceptance{model_.license, 1700000000};
    return *manifest_text(model_, Provenance{std::move(source)}, a);
  }
  // Writes text as the manifest and returns "ok" or the rendered error, so the cases compare plain
  // strings.
  std::string check(const std::string& text) {
    testing::write_file(dir_ / ".kestrune-model.json", text);
    Result<void> r = verify_directory(dir_.path(), model_);
    return r ? "ok" : r.error().render();
  }
  // Replaces the first `from` after `anchor`.
  static std::string replace(std::string text, const std::string& from, const std::string& to,
                             const std::string& anchor = "") {
    // An empty anchor is found at 0. A missing anchor gives npos, which makes the second find fail
    // too, so the EXPECT_NE catches a wrong anchor as well as a wrong from.
    const size_t at = text.find(from, text.find(anchor));
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  TempDir dir_;
  catalog::ModelSpec model_;
};

TEST_F(ManifestTest, WrittenManifestsVerifyWhateverTheirLayout) {
  EXPECT_EQ(check(manifest(false)), "ok");
  EXPECT_EQ(check(manifest(false, "/some/where")), "ok");
  // Key order and whitespace do not matter.
  const json::Value v = *json::parse(manifest(false));
  // Rewritten compactly by the JSON writer, the same values still verify, so verification works on
  // parsed values.
  EXPECT_EQ(check(*json::write_compact(v)), "ok");
  // Once the catalog row demands acceptance, a manifest that records it verifies.
  model_.requires_acceptance = true;
  EXPECT_EQ(check(manifest(true)), "ok");
  // A file that is not pinned is ignored.
  testing::write_file(dir_ / "extra.txt", "x");
  EXPECT_EQ(check(manifest(true)), "ok");
}

TEST_F(ManifestTest, TheWrittenBytesAreSortedPrettyAndUnterminated) {
  const std::string text = manifest(false);
  // Keys are sorted, catalog first and artifact_revision first inside it, indented by two spaces,
  // with schema last and no newline after the closing brace.
  EXPECT_TRUE(text.starts_with("{\n  \"catalog\": {\n    \"artifact_revision\": \"arev\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  },\n  \"schema\": 1\n}")) << text;
}

TEST_F(ManifestTest, EachSpoiledManifestHasItsMessage) {
  const std::string path = dir_ / ".kestrune-model.json";
  const std::string plain = manifest(false);
  struct Case {
    std::string text;
    std::string message;
  };
  // A schema of 1.0 is refused like 2, so the schema must be the integer 1. The
  // original_model_revision edit is anchored at "provenance" because the same key pair appears
  // first under the sorted catalog object. In the last three, four unknown keys are reported as an
  // unsupported schema, an array as unexpected fields, and broken JSON by the parser's position.
  const std::vector<Case> cases = {
      {replace(plain, "\"schema\": 1", "\"schema\": 1,\n  \"zzz\": 0"),
       "model manifest has unexpected top-level fields: " + path},
      {replace(plain, "\"schema\": 1", "\"schema\": 2"),
       "model manifest has an unsupported schema: " + path},
      {replace(plain, "\"schema\": 1", "\"schema\": 1.0"),
       "model manifest has an unsupported schema: " + path},
      {replace(plain, "\"source_revision\": \"rev\"", "\"source_revision\": \"old\""),
       "model manifest catalog does not match the active pinned catalog"},
      {replace(plain, "\"source\": \"catalog-download\"", "\"source\": \"user-supplied\""),
       "model manifest source and source_path are inconsistent"},
      {replace(manifest(false, "/x"), "\"source_path\": \"/x\"", "\"source_path\": \"\""),
       "model manifest source and source_path are inconsistent"},
      {replace(plain, "\"source\": \"catalog-download\"", "\"source\": 1"),
       "model manifest is missing its source kind"},
      {replace(plain, "\"source_path\": null", "\"source_pat\": null"),
       "model manifest is missing source_path"},
      {replace(plain, "\"modified\": false", "\"modified\": true"),
       "model manifest provenance field modified does not match the catalog"},
      {replace(plain, "\"original_model_revision\": \"orev\",\n    \"original_model_source",
               "\"original_model_revision\": \"x\",\n    \"original_model_source",
               "\"provenance\""),
       "model manifest provenance field original_model_revision does not match the catalog"},
      {replace(plain, "\"license_acceptance\": null", "\"license_acceptance\": {}"),
       "model manifest records unexpected license acceptance"},
      {replace(plain, "\"license_acceptance\": null", "\"license_acceptanc\": null"),
       "model manifest is missing license_acceptance"},
      {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4}", "model manifest has an unsupported schema: " + path},
      {"[]", "model manifest has unexpected top-level fields: " + path},
      {"{", "parse model manifest " + path + ": EOF while parsing an object at line 1 column 1"},
  };
  // Streaming the text shows which spoiled manifest failed.
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.message) << c.text;
}

TEST_F(ManifestTest, AcceptanceMustMatchTheCatalog) {
  model_.requires_acceptance = true;
  const std::string accepted = manifest(true);
  const std::string mismatch = "model manifest license acceptance does not match the catalog";
  // A negative or fractional acceptance time is refused.
  EXPECT_EQ(check(replace(accepted, "1700000000", "-1")), mismatch);
  EXPECT_EQ(check(replace(accepted, "1700000000", "1.5")), mismatch);
  // The license name is compared case-sensitively; the anchor picks the copy under
  // license_acceptance rather than the one in the catalog object.
  EXPECT_EQ(check(replace(accepted, "\"license\": \"Test-1.0\"", "\"license\": \"test-1.0\"",
                          "\"license_acceptance\"")),
            mismatch);
  EXPECT_EQ(check(manifest(false)), "model manifest is missing required license acceptance");
}

TEST_F(ManifestTest, AMissingManifestIsNamed) {
  // model.bin from SetUp is present; only the manifest is absent, and the error names its read
  // with the operating system's message.
  EXPECT_EQ(verify_directory(dir_.path(), model_).error().render(),
            "read model manifest " + (dir_ / ".kestrune-model.json") +
                ": No such file or directory (os error 2)");
}

// The manifest is ours: what stands in its place (a FIFO nobody writes, a link to a device or to
// another file, something of megabytes) is refused at once, never waited on or read without end.
TEST_F(ManifestTest, WhatIsNotOurManifestFileIsRefusedWithoutReadingIt) {
  const std::string path = dir_ / ".kestrune-model.json";
  const std::string copy = dir_ / "copy.json";
  testing::write_file(copy, manifest(false));
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string message;
  };
  // Even a link to a valid copy of the manifest is refused, so the manifest must be a regular file
  // at its own path. The oversized case is a good manifest padded with 1 << 20 spaces, which puts
  // it over the 1048576-byte limit the message names.
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "read model manifest " + path + ": not a regular file"},
      {"link_to_dev_zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "read model manifest " + path + ": not a regular file"},
      {"link_to_a_good_manifest", [&] { ASSERT_EQ(::symlink("copy.json", path.c_str()), 0); },
       "read model manifest " + path + ": not a regular file"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "read model manifest " + path + ": not a regular file"},
      {"oversized", [&] { testing::write_file(path, manifest(false) + std::string(1 << 20, ' ')); },
       "read model manifest " + path + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // remove_all clears whatever the previous case left at the path, whether file, FIFO, link or
    // directory, and removes a link without touching copy.json behind it.
    fs::remove_all(path);
    c.place();
    Result<void> r = verify_directory(dir_.path(), model_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().render(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::setup::model
