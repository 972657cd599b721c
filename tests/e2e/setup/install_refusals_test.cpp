// Installations refused before anything is placed, sources of every shape, and `--verify`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kDownload = {"setup", "model", "--download", "tiny",
                                            "--no-activate"};

// Takes `args` by value, so appending to a shared list such as `kDownload` returns an extended
// copy and leaves the original unchanged.
std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Test fixture whose one-file and two-file rows share the fixture's body bytes, so a source
// written from `body_` or `second_` matches its pin.
class InstallRefusalTest : public ::testing::Test {
 protected:
  // A one-file model pinned at an address nothing listens on: the refusals never get that far.
  Row one_file() const {
    Row r;
    r.files = {pin("model.bin", body_, "https://127.0.0.1:9/ok/model.bin")};
    return r;
  }
  // Keeps model.bin first in the pin list, which fixes the order that `--verify` checks files in
  // below.
  Row two_files() const {
    Row r = one_file();
    r.files.push_back(pin("extra/second.bin", second_, "https://127.0.0.1:9/ok/second.bin"));
    return r;
  }
  // A refusal must leave nothing behind: no model directory and no names containing .part-,
  // .install- or .old- anywhere under the data directory.
  void expect_refused(const std::vector<std::string>& args, const std::string& message) {
    RunResult r = h_.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrune: " + message + "\n");
    EXPECT_FALSE(exists(h_.model_dir()));
    EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
  }

  InstallHome h_;
  // 2000 bytes with seed 3 and 500 bytes with seed 4; the 2000 reappears in the wrong-size message
  // below.
  const std::string body_ = bytes_of(2000, 3);
  const std::string second_ = bytes_of(500, 4);
};

// `name` is both the printed parameter and the test-name suffix; `extra` is appended to the
// command line; `accepted` picks success or the exact refusal.
struct Acceptance {
  const char* name;
  std::vector<std::string> extra;
  bool accepted;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Acceptance& a, std::ostream* os) { *os << a.name; }

class InstallAcceptanceTest : public InstallRefusalTest,
                              public ::testing::WithParamInterface<Acceptance> {};

TEST_P(InstallAcceptanceTest, OnlyTheExactLicenceNameIsAcceptance) {
  Row row = one_file();
  row.license = "Test-Licence-1.0";
  row.requires_acceptance = true;
  h_.set_catalog({row});
  const std::string source = h_.home.root() + "/model.bin";
  // A local source avoids the network, so only the licence check decides the outcome.
  write_file(source, body_);
  const auto args = with(with(kDownload, {"--source", source}), GetParam().extra);
  if (GetParam().accepted) {
    RunResult r = h_.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  } else {
    // The URL in the message is `Row`'s default `license_url`; the licence name appears twice,
    // once as the requirement and once as the argument to pass.
    expect_refused(args,
                   "installing tiny requires acceptance of Test-Licence-1.0; review "
                   "https://127.0.0.1:9/licence and rerun with --accept-license Test-Licence-1.0");
  }
}

// Matching is case-sensitive: "test-licence-1.0" is refused as if nothing had been given, and only
// the exact spelling is accepted.
INSTANTIATE_TEST_SUITE_P(
    Licence, InstallAcceptanceTest,
    ::testing::Values(Acceptance{"missing", {}, false},
                      Acceptance{"other_case", {"--accept-license", "test-licence-1.0"}, false},
                      Acceptance{"exact", {"--accept-license", "Test-Licence-1.0"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallRefusalTest, AUserSuppliedOnlyModelNeedsASource) {
  Row row = one_file();
  row.downloadable = false;
  h_.set_catalog({row});
  // The reason quoted is the row's `license_status` default, "MIT (test weights)".
  expect_refused(kDownload,
                 "tiny is user-supplied only because its model terms are MIT (test weights); "
                 "provide its pinned files with --source");
  // A downloadable row whose only file has an empty URL is refused with the same message as a
  // non-downloadable one.
  row.downloadable = true;
  row.files[0].url = "";
  h_.set_catalog({row});
  expect_refused(kDownload,
                 "tiny is user-supplied only because its model terms are MIT (test weights); "
                 "provide its pinned files with --source");
}

TEST_F(InstallRefusalTest, UnknownAndInvalidIds) {
  Row row = one_file();
  row.id = "bad id";
  h_.set_catalog({row});
  // "nope" is absent from the catalog, and both `--download` and `--verify` report it with the
  // same hint.
  expect_refused({"setup", "model", "--download", "nope", "--no-activate"},
                 "unknown model nope; run `kestrune setup model --list`");
  expect_refused({"setup", "model", "--verify", "nope"},
                 "unknown model nope; run `kestrune setup model --list`");
  // "bad id" is in the catalog but contains a space, so it is refused as an invalid ID rather than
  // as unknown.
  expect_refused({"setup", "model", "--download", "bad id", "--no-activate"},
                 "invalid model profile ID");
}

TEST_F(InstallRefusalTest, AnUnsafePinnedPathIsRefused) {
  // Covers parent traversal, an absolute path, a leading "./" and ".." inside the path; each is
  // echoed back verbatim in the error.
  for (const char* path : {"../model.bin", "/model.bin", "./model.bin", "a/../model.bin"}) {
    Row row = one_file();
    row.files[0].path = path;
    h_.set_catalog({row});
    expect_refused(kDownload, std::string("prepare verified model installation: model asset has "
                                          "unsafe path ") +
                                  path);
  }
}

TEST_F(InstallRefusalTest, SizesThatOverflowOrDoNotFitAreRefused) {
  Row row = one_file();
  // Two files of 2^63 bytes each add up to 2^64, which does not fit in 64 bits.
  row.files[0].size = 1ull << 63;
  row.files.push_back(row.files[0]);
  row.files[1].path = "other.bin";
  h_.set_catalog({row});
  expect_refused(kDownload, "installation size overflow");

  row.files.pop_back();
  // With one 2^62-byte file the need is 2 × 2^62 + 16 MiB = 9223372036854775808 + 16777216 =
  // 9223372036871553024. The file is counted twice because the download cache and the placed model
  // share a filesystem.
  row.files[0].size = 1ull << 62;
  h_.set_catalog({row});
  // The file is to be downloaded and placed, both on the same filesystem.
  RunResult r = h_.run(kDownload);
  EXPECT_EQ(r.status, 1);
  const std::string head = "kestrune: insufficient disk space at " + h_.models_dir() +
                           ": need 9223372036871553024 additional bytes (including 16 MiB "
                           "metadata reserve), have ";
  // The free space reported depends on the machine, so only the start and end of the message are
  // compared.
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with("; active model retained\n")) << r.err;
}

TEST_F(InstallRefusalTest, SourcesOfEveryShape) {
  const std::string dir = h_.home.root() + "/supplied";
  write_file(dir + "/model.bin", body_);
  write_file(dir + "/extra/second.bin", second_);
  const std::string single = h_.home.root() + "/any-name.weights";
  write_file(single, body_);
  const std::string link = h_.home.root() + "/link.bin";
  // The link points to a file with the right contents; it exists to show how a link source is
  // measured.
  ASSERT_EQ(::symlink(single.c_str(), link.c_str()), 0);
  const std::string missing = h_.home.root() + "/missing";

  h_.set_catalog({two_files()});
  // A file cannot be a source for a two-file model; it needs a directory laid out like the catalog
  // paths.
  expect_refused(with(kDownload, {"--source", single}),
                 "prepare verified model installation: tiny contains 2 files; --source must "
                 "point to a directory with the catalog layout");
  expect_refused(with(kDownload, {"--source", missing}),
                 "prepare verified model installation: model source does not exist: " + missing);

  h_.set_catalog({one_file()});
  // A symbolic link's own size is the length of its target path, so "found" equals
  // `single.size()`. This shows that the link is measured itself and not followed to the 2000-byte
  // file.
  expect_refused(with(kDownload, {"--source", link}),
                 "prepare verified model installation: model asset has wrong size: " + link +
                     ": expected 2000 bytes, found " + std::to_string(single.size()));

  // For a one-file model a plain file is accepted whatever its name, and it is placed as the
  // pinned model.bin.
  RunResult r = h_.run(with(kDownload, {"--source", single}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h_.snapshot(h_.model_dir()).at("model.bin"), body_);

  h_.set_catalog({two_files()});
  // Reinstalls tiny, this time from the directory, and reports each pinned file on standard error
  // in catalog order.
  r = h_.run(with(kDownload, {"--source", dir}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "source-file: tiny (model.bin)\nsource-file: tiny (extra/second.bin)\ninstalled: tiny\n");
  EXPECT_EQ(h_.snapshot(h_.model_dir()).at("extra/second.bin"), second_);
}

// `--verify` stops at the first pinned file that fails, in catalog order, and reports only that
// file.
TEST_F(InstallRefusalTest, VerifyReportsTheFirstProblem) {
  h_.set_catalog({two_files()});
  const std::string dir = h_.home.root() + "/supplied";
  write_file(dir + "/model.bin", body_);
  write_file(dir + "/extra/second.bin", second_);
  ASSERT_EQ(h_.run(with(kDownload, {"--source", dir})).status, 0);
  const std::vector<std::string> verify = {"setup", "model", "--verify", "tiny"};
  RunResult ok = h_.run(verify);
  EXPECT_EQ(ok.out, "verified: " + h_.model_dir() + "\n");

  // A file that is not pinned changes nothing.
  write_file(h_.model_dir() + "/notes.txt", "left here");
  EXPECT_EQ(h_.run(verify).status, 0);

  std::string changed = second_;
  // Flipping the lowest bit of the first byte keeps the size at 500 while changing the digest, so
  // the checksum check is what catches it.
  changed[0] = static_cast<char>(changed[0] ^ 1);
  write_file(h_.model_dir() + "/extra/second.bin", changed);
  RunResult bad = h_.run(verify);
  EXPECT_EQ(bad.status, 1);
  // `pin` is reused only to compute the SHA-256 of the changed bytes for the expected "found"
  // value.
  EXPECT_EQ(bad.err, "kestrune: model asset checksum mismatch: " + h_.model_dir() +
                         "/extra/second.bin: expected " + two_files().files[1].sha256 + ", found " +
                         pin("x", changed, "").sha256 + "\n");
  EXPECT_EQ(bad.out, "");

  // extra/second.bin is still corrupt, yet the missing model.bin is what gets reported, because it
  // comes first in the pin list.
  ASSERT_EQ(::unlink((h_.model_dir() + "/model.bin").c_str()), 0);
  bad = h_.run(verify);
  EXPECT_EQ(bad.err, "kestrune: model asset is missing: " + h_.model_dir() +
                         "/model.bin: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kestrune::testing
