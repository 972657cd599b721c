// `setup model --verify` on an installed model that the test then spoils in one way at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

// Replaces the first `from` after `anchor` in the file at `path`.
void edit(const std::string& path, const std::string& from, const std::string& to,
          const std::string& anchor = "") {
  std::string text = read_file(path);
  // With the default empty anchor the search starts at 0; an anchor that is not found yields npos,
  // so `from` is not found either and the assertion fails.
  const size_t at = text.find(from, text.find(anchor));
  // A fatal assertion here returns only from this helper, and the test body then continues with
  // the file left unedited.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_file(path, text);
}

// One way of spoiling an installed model, and the first error that --verify must report for it.
struct Spoil {
  const char* name;
  bool accepted_row;  // the row requires licence acceptance
  // Spoils the model directory; `manifest` is the manifest's path.
  std::function<void(const std::string& dir, const std::string& manifest)> apply;
  const char* message;  // "" when it still verifies; "{dir}" stands for the model directory
};

void PrintTo(const Spoil& s, std::ostream* os) { *os << s.name; }

// Each case installs its model in a fresh InstallHome, so no spoil affects another case.
class VerifyTest : public ::testing::TestWithParam<Spoil> {};

TEST_P(VerifyTest, ReportsTheFirstProblem) {
  const Spoil& s = GetParam();
  InstallHome h;
  // The size 1500 is the one the symlinked_file case expects in its error message.
  const std::string body = bytes_of(1500, 9);
  const std::string source = h.home.root() + "/model.bin";
  write_file(source, body);
  Row row;
  row.license = "Test-1.0";
  row.requires_acceptance = s.accepted_row;
  row.files = {pin("model.bin", body, "https://127.0.0.1:9/ok/model.bin")};
  h.set_catalog({row});
  std::vector<std::string> args = {"setup",         "model",    "--download", "tiny",
                                   "--no-activate", "--source", source};
  // A row that requires acceptance refuses the install unless the row's exact licence name is
  // accepted.
  if (s.accepted_row) args.insert(args.end(), {"--accept-license", "Test-1.0"});
  ASSERT_EQ(h.run(args).status, 0);

  const std::string dir = h.model_dir();
  // The spoil runs after a successful install and before verification, so the manifest it edits is
  // the one the installer wrote.
  s.apply(dir, dir + "/.kestrune-model.json");
  RunResult r = h.run({"setup", "model", "--verify", "tiny"});
  std::string message = s.message;
  // Every `{dir}` is replaced, five characters at a time, by the model directory's path.
  for (size_t at; (at = message.find("{dir}")) != std::string::npos;) message.replace(at, 5, dir);
  // An empty message means the spoil must still verify, which prints the directory on standard
  // output.
  if (message.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "verified: " + dir + "\n");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrune: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// untouched, leftover_file and compact_manifest must still verify: a stray file in the directory
// and a change of manifest formatting alone are not problems.
INSTANTIATE_TEST_SUITE_P(
    Spoils, VerifyTest,
    ::testing::Values(
        Spoil{"untouched", true, [](auto&, auto&) {}, ""},
        Spoil{"leftover_file", false, [](auto& dir, auto&) { write_file(dir + "/notes.txt", "x"); },
              ""},
        Spoil{"compact_manifest", true,
              [](auto&, auto& m) {
                // Python reloads the manifest and writes it back with no whitespace, so only the
                // formatting changes and the values stay the same.
                RunResult r = run_program({"/usr/bin/python3", "-c",
                                           "import json,sys\np=sys.argv[1]\nv=json.load(open(p))\n"
                                           "open(p,'w').write(json.dumps(v,separators=(',',':')))",
                                           m},
                                          {"LANG=C.UTF-8"});
                ASSERT_EQ(r.status, 0) << r.err;
              },
              ""},
        Spoil{"symlinked_file", false,
              [](auto& dir, auto&) {
                // The file's data moves to real.bin, and model.bin becomes a relative link that
                // resolves inside the model directory.
                ASSERT_EQ(::rename((dir + "/model.bin").c_str(), (dir + "/real.bin").c_str()), 0);
                // The expected error reports 8 bytes, the length of the target name "real.bin", so
                // the size is taken from the link itself and not from the file it points to.
                ASSERT_EQ(::symlink("real.bin", (dir + "/model.bin").c_str()), 0);
              },
              "model asset has wrong size: {dir}/model.bin: expected 1500 bytes, found 8"},
        Spoil{"fifth_member", false,
              [](auto&, auto& m) { edit(m, "\"schema\": 1", "\"schema\": 1,\n  \"extra\": 0"); },
              "model manifest has unexpected top-level fields: {dir}/.kestrune-model.json"},
        Spoil{"schema_2", false, [](auto&, auto& m) { edit(m, "\"schema\": 1", "\"schema\": 2"); },
              "model manifest has an unsupported schema: {dir}/.kestrune-model.json"},
        Spoil{"schema_1_0", false,
              [](auto&, auto& m) { edit(m, "\"schema\": 1", "\"schema\": 1.0"); },
              "model manifest has an unsupported schema: {dir}/.kestrune-model.json"},
        Spoil{"older_row", false,
              [](auto&, auto& m) {
                // The second call rewrites the next remaining "rev-1", since the first occurrence
                // is already "rev-0"; both must exist or the edit asserts.
                edit(m, "\"source_revision\": \"rev-1\"", "\"source_revision\": \"rev-0\"");
                edit(m, "\"source_revision\": \"rev-1\"", "\"source_revision\": \"rev-0\"");
              },
              "model manifest catalog does not match the active pinned catalog"},
        Spoil{"empty_source_path", false,
              [](auto&, auto& m) {
                std::string text = read_file(m);
                // The key together with its opening quote is 16 characters long, so the search
                // from at + 16 finds the quote that closes the value.
                const size_t at = text.find("\"source_path\": \"");
                const size_t end = text.find('"', at + 16);
                // The whole key and value, closing quote included, is replaced by the same key
                // with an empty string.
                text.replace(at, end + 1 - at, "\"source_path\": \"\"");
                write_file(m, text);
              },
              "model manifest source and source_path are inconsistent"},
        Spoil{"negative_acceptance_time", true,
              [](auto&, auto& m) {
                std::string text = read_file(m);
                // The key, its colon and one space are 28 characters long, so `at` points at the
                // first character of the number.
                const size_t at = text.find("\"accepted_at_unix_seconds\": ") + 28;
                // Everything up to the next comma is the number, which is replaced by -1; this
                // assumes another field follows.
                text.replace(at, text.find(',', at) - at, "-1");
                write_file(m, text);
              },
              "model manifest license acceptance does not match the catalog"},
        Spoil{"fractional_acceptance_time", true,
              [](auto&, auto& m) {
                std::string text = read_file(m);
                const size_t at = text.find("\"accepted_at_unix_seconds\": ") + 28;
                // A fractional value is refused just as a negative one is, with the same message.
                text.replace(at, text.find(',', at) - at, "1.5");
                write_file(m, text);
              },
              "model manifest license acceptance does not match the catalog"},
        Spoil{"unexpected_acceptance", false,
              [](auto&, auto& m) {
                // The row does not require acceptance, so any acceptance object, even an empty
                // one, is an error.
                edit(m, "\"license_acceptance\": null", "\"license_acceptance\": {}");
              },
              "model manifest records unexpected license acceptance"},
        Spoil{"missing_manifest", false, [](auto&, auto& m) { ASSERT_EQ(::unlink(m.c_str()), 0); },
              "read model manifest {dir}/.kestrune-model.json: No such file or directory (os "
              "error 2)"},
        Spoil{"fifo_manifest", false,
              [](auto&, auto& m) {
                ASSERT_EQ(::unlink(m.c_str()), 0);
                // A FIFO at the manifest's path gives "not a regular file" instead of manifest
                // content errors, so the file type is checked.
                ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0);
              },
              "read model manifest {dir}/.kestrune-model.json: not a regular file"},
        Spoil{"manifest_linked_to_dev_zero", false,
              [](auto&, auto& m) {
                ASSERT_EQ(::unlink(m.c_str()), 0);
                // Through the link the manifest would be an endless device; it is refused with the
                // same message as the FIFO.
                ASSERT_EQ(::symlink("/dev/zero", m.c_str()), 0);
              },
              "read model manifest {dir}/.kestrune-model.json: not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
