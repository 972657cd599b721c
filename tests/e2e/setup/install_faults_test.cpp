// Hub faults during an installation: each fails with its own message and leaves the cache, the
// installed model and the data directory as they were; the cache then spares the files that
// already verified.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

// Every run in this file passes these arguments; with the JSON progress form the events go to
// standard output, where the cache tests below match them.
const std::vector<std::string> kDownload = {
    "setup", "model", "--download", "tiny", "--no-activate", "--progress-format", "json"};

// One case of the parameterised test: the named server and path make up b.bin's pinned address for
// the second installation, and message is the text the program must print after its "prepare
// verified model installation: " context.
struct Fault {
  const char* name;
  const char* server;   // "hub", "wrong", "stranger", or "tohttp" (a plain server behind it)
  const char* path;     // on that server
  const char* message;  // after the context; "{url}" stands for the pinned address
};

// gtest calls this overload when it prints a parameter, so failure output shows only the case
// name, such as "short".
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// Only the first "{url}" is replaced (5 is its length); a message without one, such as "download
// checksum mismatch for b.bin", comes back unchanged.
std::string replace_url(std::string text, const std::string& url) {
  const size_t at = text.find("{url}");
  if (at != std::string::npos) text.replace(at, 5, url);
  return text;
}

class InstallFaultTest : public ::testing::TestWithParam<Fault> {
 protected:
  // The skip comes before the hub is started, so a machine without certificates never opens a
  // server; both bodies are put so a.bin and b.bin can be fetched under "ok/".
  void SetUp() override {
    std::string why;
    if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
    hub_.emplace();
    hub_->put("a.bin", a_);
    hub_->put("b.bin", b_);
  }

  // a.bin is always pinned at the hub's "ok" address, and only b.bin's address varies, so every
  // fault lands on b.bin while a.bin stays verified in the cache from the first run.
  Row row(const std::string& b_url, const std::string& revision) const {
    Row r;
    r.source_revision = revision;
    r.files = {pin("a.bin", a_, hub_->url("ok/a.bin")), pin("b.bin", b_, b_url)};
    return r;
  }

  // Installs the first version, then points b.bin elsewhere and forgets its cached copy, so the
  // next installation must download it again.
  void install_first_version() {
    h_.set_catalog({row(hub_->url("ok/b.bin"), "rev-1")});
    RunResult r = h_.run(kDownload);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::unlink((h_.cache_dir() + "/b.bin").c_str()), 0);
  }

  // Held in an optional so SetUp can skip before any hub exists.
  std::optional<Hub> hub_;
  InstallHome h_;
  const std::string a_ = bytes_of(3000, 1);
  // b.bin is 1000 bytes, which is where the "short" case's "downloaded 999 bytes ... expected
  // 1000" comes from.
  const std::string b_ = bytes_of(1000, 2);
};

TEST_P(InstallFaultTest, FailsAndLeavesEverythingAsItWas) {
  const Fault& f = GetParam();
  install_first_version();
  std::optional<Hub> other;
  std::optional<Hub> plain;
  std::string url;
  // The first server is built with the plain server's port, and the check at the end requires the
  // plain server's log to stay empty, so the refused redirect must not reach it at all.
  if (std::string(f.server) == "tohttp") {
    plain.emplace("hub", true);
    plain->put("b.bin", b_);
    other.emplace("hub", false, plain->port());
    url = other->url(f.path);
  } else if (std::string(f.server) != "hub") {
    other.emplace(f.server);
    other->put("b.bin", b_);
    url = other->url(f.path);
  } else {
    url = hub_->url(f.path);
  }
  // A new revision, with b.bin gone from the cache, makes this run fetch b.bin from url.
  h_.set_catalog({row(url, "rev-2")});
  // Both snapshots are taken after the catalog switch and before the failing run, which must leave
  // them exactly equal.
  const auto model_before = h_.snapshot(h_.model_dir());
  const auto cache_before = h_.snapshot(h_.cache_dir());

  RunResult r = h_.run(kDownload);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrune: prepare verified model installation: " + replace_url(f.message, url) + "\n");
  // No partial download or staging directory may remain after the failure.
  EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(h_.snapshot(h_.model_dir()), model_before);
  EXPECT_EQ(h_.snapshot(h_.cache_dir()), cache_before);
  if (plain) {
    EXPECT_EQ(plain->log(), std::vector<std::string>{});
  }
}

// The name generator turns each case into a test such as
// Hub/InstallFaultTest.FailsAndLeavesEverythingAsItWas/short.
INSTANTIATE_TEST_SUITE_P(
    Hub, InstallFaultTest,
    ::testing::Values(
        Fault{"short", "hub", "short/b.bin", "downloaded 999 bytes for b.bin, expected 1000"},
        Fault{"long", "hub", "long/b.bin", "download exceeded expected size for b.bin"},
        Fault{"wrong_byte", "hub", "wrong/b.bin", "download checksum mismatch for b.bin"},
        Fault{"truncated", "hub", "truncated/b.bin",
              "download b.bin from {url}: transfer closed with 500 bytes remaining to read"},
        Fault{"stalled", "hub", "stall/b.bin",
              "download b.bin from {url}: Operation too slow. Less than 1 bytes/sec transferred "
              "the last 5 seconds"},
        Fault{"not_found", "hub", "missing/b.bin",
              "download b.bin from {url}: The requested URL returned error: 404"},
        Fault{"six_hops", "hub", "redirect/6/ok/b.bin",
              "download b.bin from {url}: Maximum (5) redirects followed"},
        Fault{"redirect_to_http", "tohttp", "tohttp/b.bin",
              "download b.bin from {url}: Protocol \"http\" not supported or disabled in libcurl"},
        Fault{"wrong_host_name", "wrong", "ok/b.bin",
              "download b.bin from {url}: SSL: no alternative certificate subject name matches "
              "target host name '127.0.0.1'"},
        Fault{"unknown_authority", "stranger", "ok/b.bin",
              "download b.bin from {url}: SSL certificate problem: unable to get local issuer "
              "certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses the fixture's hub, home and row helper without a parameter.
class InstallCacheTest : public InstallFaultTest {};

TEST_F(InstallCacheTest, FiveHopsAndAMissingLengthStillInstall) {
  // Each path gets a fresh InstallHome, so nothing cached by one run helps the other; five
  // redirects are accepted here while six fail in the "six_hops" case.
  for (const char* path : {"redirect/5/ok/b.bin", "nolength/b.bin"}) {
    InstallHome h;
    h.set_catalog({row(hub_->url(path), "rev-1")});
    RunResult r = h.run(kDownload);
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_EQ(h.snapshot(h.model_dir()).at("b.bin"), b_) << path;
  }
}

// The first run fails on the short b.bin after a.bin has already verified; requests marks where
// the hub log stands at that point.
TEST_F(InstallCacheTest, AfterAFailureOnlyTheFailedFileIsFetchedAgain) {
  h_.set_catalog({row(hub_->url("short/b.bin"), "rev-1")});
  ASSERT_EQ(h_.run(kDownload).status, 1);
  const size_t requests = hub_->log().size();

  h_.set_catalog({row(hub_->url("ok/b.bin"), "rev-1")});
  RunResult r = h_.run(kDownload);
  ASSERT_EQ(r.status, 0) << r.err;
  // a.bin must be reported as cached before b.bin's download starts, with its full 3000 of 3000
  // bytes.
  EXPECT_TRUE(
      r.out.starts_with("{\"event\":\"cached\",\"model\":\"tiny\",\"file\":\"a.bin\","
                        "\"current\":3000,\"total\":3000}\n"
                        "{\"event\":\"download-start\",\"model\":\"tiny\",\"file\":"
                        "\"b.bin\""))
      << r.out;
  const std::vector<std::string> log = hub_->log();
  // Only the requests after the failed run are compared, and b.bin must be the only file asked
  // for.
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(requests), log.end()),
            std::vector<std::string>{"GET /ok/b.bin"});
}

TEST_F(InstallCacheTest, AChangedByteIsRepairedFromTheCacheIntoANewDirectory) {
  h_.set_catalog({row(hub_->url("ok/b.bin"), "rev-1")});
  ASSERT_EQ(h_.run(kDownload).status, 0);
  const size_t requests = hub_->log().size();
  std::string changed = a_;
  // Flips the lowest bit of byte 100 in the installed a.bin.
  changed[100] = static_cast<char>(changed[100] ^ 1);
  write_file(h_.model_dir() + "/a.bin", changed);
  struct stat old_dir {};
  ASSERT_EQ(::stat(h_.model_dir().c_str(), &old_dir), 0);

  RunResult r = h_.run(kDownload);
  ASSERT_EQ(r.status, 0) << r.err;
  // The repair run must take b.bin from the cache and ask the hub for nothing, since the log size
  // stays the same.
  EXPECT_NE(r.out.find("{\"event\":\"cached\",\"model\":\"tiny\",\"file\":\"b.bin\""),
            std::string::npos);
  EXPECT_EQ(hub_->log().size(), requests);
  EXPECT_EQ(h_.snapshot(h_.model_dir()).at("a.bin"), a_);
  struct stat new_dir {};
  ASSERT_EQ(::stat(h_.model_dir().c_str(), &new_dir), 0);
  // A different inode shows that the model directory was replaced by a new one rather than edited
  // in place.
  EXPECT_NE(new_dir.st_ino, old_dir.st_ino);
  EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
}

TEST_F(InstallCacheTest, AModelInstalledUnderAnotherHubIsReinstalledFromTheCache) {
  h_.set_catalog({row(hub_->url("ok/b.bin"), "rev-1")});
  ASSERT_EQ(h_.run(kDownload).status, 0);
  const size_t requests = hub_->log().size();
  // The same files pinned under another address: the manifest no longer matches.
  Row moved = row("https://127.0.0.1:9/elsewhere/b.bin", "rev-1");
  moved.files[0].url = "https://127.0.0.1:9/elsewhere/a.bin";
  h_.set_catalog({moved});
  RunResult verified = h_.run({"setup", "model", "--verify", "tiny"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err,
            "kestrune: model manifest catalog does not match the active pinned catalog\n");

  RunResult r = h_.run(kDownload);
  ASSERT_EQ(r.status, 0) << r.err;
  // The reinstall succeeds with the hub log unchanged, so both files came from the cache.
  EXPECT_EQ(hub_->log().size(), requests);
  EXPECT_EQ(h_.run({"setup", "model", "--verify", "tiny"}).status, 0);
}

}  // namespace
}  // namespace kestrune::testing
