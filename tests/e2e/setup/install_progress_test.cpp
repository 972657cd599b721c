// `setup model --download ID --no-activate` through the hub stand-in: progress in both forms,
// the manifest and licence it writes, and a rerun that finds the model installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "catalog/catalog.hpp"
#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

class InstallProgressTest : public ::testing::Test {
 protected:
  // Sets the umask to 022 so that the 0644 and 0755 mode checks below do not depend on the umask
  // the test runner inherited.
  void SetUp() override {
    std::string why;
    if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
    ::umask(022);
  }
};

// Without --progress-format the human form is used: progress on standard error and only the "model
// ready" line on standard output.
const std::vector<std::string> kDownload = {"setup", "model", "--download", "tiny",
                                            "--no-activate"};

// Takes args by value and appends, so the shared kDownload is never changed.
std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(InstallProgressTest, HumanFormShowsEveryMebibyteThenTheDownloadedLine) {
  Hub hub;
  InstallHome h;
  // At 2.5 MiB, one item after each whole mebibyte and the final one make three: 40% at 1 MiB, 80%
  // at 2 MiB, then 100%.
  const std::string body = bytes_of(2621440);  // 2.5 MiB
  hub.put("model.bin", body);
  Row row;
  row.files = {pin("model.bin", body, hub.url("ok/model.bin"))};
  h.set_catalog({row});

  RunResult r = h.run(kDownload);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "model ready: " + h.model_dir() + "\n");
  const std::string head = "download-start: tiny (model.bin)\n";
  const std::string tail = "\ndownloaded: tiny (model.bin)\ninstalled: tiny\n";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  ASSERT_TRUE(r.err.ends_with(tail)) << r.err;
  // progress is the text between the download-start line and the downloaded line.
  const std::string progress = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  std::vector<std::string> items;
  // Every item must begin with a carriage return, and it runs up to the next one or to the end of
  // the text.
  for (size_t at = 0; at < progress.size();) {
    ASSERT_EQ(progress[at], '\r') << progress;
    const size_t next = progress.find('\r', at + 1);
    items.push_back(
        progress.substr(at + 1, (next == std::string::npos ? progress.size() : next) - at - 1));
    at = next == std::string::npos ? progress.size() : next;
  }
  ASSERT_EQ(items.size(), 3u) << progress;
  for (const std::string& item : items) {
    // All items have the width of the 100% item, so shorter percentages are padded to the same
    // length.
    ASSERT_EQ(item.size(), std::string("Downloading model.bin: 100%").size()) << item;
    EXPECT_TRUE(item.starts_with("Downloading model.bin: ")) << item;
    EXPECT_TRUE(item.ends_with("%")) << item;
  }
  EXPECT_EQ(items.back(), "Downloading model.bin: 100%");
  EXPECT_EQ(h.snapshot(h.model_dir()).at("model.bin"), body);
}

TEST_F(InstallProgressTest, JsonFormIsOneEventPerLineOnStandardOutput) {
  Hub hub;
  InstallHome h;
  const std::string body = bytes_of(1000);
  hub.put("model.bin", body);
  Row row;
  row.files = {pin("model.bin", body, hub.url("ok/model.bin"))};
  h.set_catalog({row});

  RunResult r = h.run(with(kDownload, {"--progress-format", "json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The model-ready event lists its keys alphabetically, while the download events start with
  // "event"; active is false because of --no-activate.
  EXPECT_EQ(r.out,
            "{\"event\":\"download-start\",\"model\":\"tiny\",\"file\":\"model.bin\",\"current\":0,"
            "\"total\":1000}\n"
            "{\"event\":\"download-progress\",\"model\":\"tiny\",\"file\":\"model.bin\","
            "\"current\":1000,\"total\":1000}\n"
            "{\"event\":\"downloaded\",\"model\":\"tiny\",\"file\":\"model.bin\",\"current\":1000,"
            "\"total\":1000}\n"
            "{\"event\":\"installed\",\"model\":\"tiny\"}\n"
            "{\"active\":false,\"event\":\"model-ready\",\"model\":\"tiny\",\"path\":\"" +
                h.model_dir() + "\"}\n");
}

TEST_F(InstallProgressTest, ARerunFindsTheModelInstalledWithoutAskingTheHub) {
  Hub hub;
  InstallHome h;
  const std::string body = bytes_of(1000);
  hub.put("model.bin", body);
  Row row;
  row.files = {pin("model.bin", body, hub.url("ok/model.bin"))};
  h.set_catalog({row});
  ASSERT_EQ(h.run(kDownload).status, 0);
  const size_t requests = hub.log().size();
  // Recorded after the first installation so that the rerun can be shown to have created or
  // removed nothing in the models directory.
  const fs::file_time_type models_changed = fs::last_write_time(h.models_dir());

  RunResult r = h.run(with(kDownload, {"--progress-format", "json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"already-installed\",\"model\":\"tiny\"}\n"
            "{\"active\":false,\"event\":\"model-ready\",\"model\":\"tiny\",\"path\":\"" +
                h.model_dir() + "\"}\n");
  EXPECT_EQ(hub.log().size(), requests);
  // No staging directory came and went in the models directory.
  EXPECT_EQ(fs::last_write_time(h.models_dir()), models_changed);

  // The human form of the same rerun says already-installed on standard error.
  RunResult human = h.run(kDownload);
  EXPECT_EQ(human.err, "already-installed: tiny\n");
  EXPECT_EQ(human.out, "model ready: " + h.model_dir() + "\n");
}

// The licensed row the manifest test installs: the OpenRAIL-M text pinned as the built-in rows
// pin it.
Row licensed_row(const Hub& hub, const std::string& body) {
  Row row;
  row.license = "OpenRAIL-M";
  row.requires_acceptance = true;
  for (const catalog::ModelSpec& m : catalog::build_models(catalog::Addresses::defaults())) {
    // Takes the hash from every built-in model with this licence, so the last match wins; if none
    // matches, the hash stays at its default.
    if (m.license == "OpenRAIL-M") row.license_sha256 = m.license_sha256;
  }
  row.files = {pin("voice/model.bin", body, hub.url("ok/model.bin"))};
  return row;
}

std::string python_pretty_sorted(const std::string& path) {
  RunResult r = run_program(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "text=open(sys.argv[1],encoding='utf-8').read()\n"
       "sys.stdout.write(json.dumps(json.loads(text),indent=2,sort_keys=True,ensure_ascii=False))",
       path},
      {"LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"});
  return r.out;
}

TEST_F(InstallProgressTest, ManifestAndLicenceAreWrittenAsPinned) {
  Hub hub;
  InstallHome h;
  const std::string body = bytes_of(4096);
  hub.put("model.bin", body);
  const Row row = licensed_row(hub, body);
  h.set_catalog({row});

  const std::time_t before = std::time(nullptr);
  RunResult r = h.run(with(kDownload, {"--accept-license", "OpenRAIL-M"}));
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string manifest_path = h.model_dir() + "/.kestrune-model.json";
  const std::string manifest = read_file(manifest_path);
  ASSERT_FALSE(manifest.empty());
  // Together with the next check, the manifest must be byte for byte the layout that Python's
  // sorted, two-space json.dumps gives, without a trailing newline.
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_EQ(manifest, python_pretty_sorted(manifest_path));

  const json::Value v = *json::parse(manifest);
  EXPECT_EQ(*v.find("schema"), json::Value(1));
  const json::Value& acceptance = *v.find("license_acceptance");
  EXPECT_EQ(*acceptance.find("license"), json::Value("OpenRAIL-M"));
  EXPECT_EQ(*acceptance.find("license_file"), json::Value("MODEL-LICENSE"));
  EXPECT_EQ(*acceptance.find("license_sha256"), json::Value(row.license_sha256));
  EXPECT_EQ(*acceptance.find("license_url"), json::Value(row.license_url));
  // The acceptance time has to fall between the clock readings taken just before and just after
  // the run.
  const std::uint64_t accepted = acceptance.find("accepted_at_unix_seconds")->as_u64();
  EXPECT_GE(accepted, static_cast<std::uint64_t>(before));
  EXPECT_LE(accepted, static_cast<std::uint64_t>(after));
  const json::Value& provenance = *v.find("provenance");
  EXPECT_EQ(*provenance.find("source"), json::Value("catalog-download"));
  EXPECT_TRUE(provenance.find("source_path")->is_null());
  EXPECT_EQ(*provenance.find("modified"), json::Value(false));

  const std::map<std::string, std::string> files = h.snapshot(h.model_dir());
  EXPECT_EQ(files.at("voice/model.bin"), body);
  EXPECT_EQ(sha256::hex_digest(files.at("MODEL-LICENSE")), row.license_sha256);
  for (const char* name : {"voice/model.bin", "MODEL-LICENSE", ".kestrune-model.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((h.model_dir() + "/" + name).c_str(), &st), 0) << name;
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so they too must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
  struct stat dir {};
  ASSERT_EQ(::stat(h.model_dir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);

  RunResult verified = h.run({"setup", "model", "--verify", "tiny"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified: " + h.model_dir() + "\n");
}

TEST_F(InstallProgressTest, UserSuppliedFilesAreRecordedWithTheirSource) {
  InstallHome h;
  const std::string body = bytes_of(3000);
  const std::string source = h.home.root() + "/supplied";
  write_file(source + "/model.bin", body);
  Row row;
  // Nothing is downloaded from this address, since the file comes from --source; the run reports a
  // source-file event instead of download-start.
  row.files = {pin("model.bin", body, "https://127.0.0.1:9/ok/model.bin")};
  h.set_catalog({row});

  RunResult r = h.run(with(kDownload, {"--source", source, "--progress-format", "json"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("{\"event\":\"source-file\",\"model\":\"tiny\",\"file\":"
                        "\"model.bin\",\"current\":3000,\"total\":3000}\n"
                        "{\"event\":\"installed\",\"model\":\"tiny\"}\n"))
      << r.out;
  const json::Value v = *json::parse(read_file(h.model_dir() + "/.kestrune-model.json"));
  const json::Value& provenance = *v.find("provenance");
  EXPECT_EQ(*provenance.find("source"), json::Value("user-supplied"));
  EXPECT_EQ(*provenance.find("source_path"), json::Value(source));
  EXPECT_TRUE(v.find("license_acceptance")->is_null());
  // A file supplied by the user is not put into the download cache.
  EXPECT_FALSE(exists(h.data_dir() + "/downloads/tiny/model.bin"));
}

}  // namespace
}  // namespace kestrune::testing
