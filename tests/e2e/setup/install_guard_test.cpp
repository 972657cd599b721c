// The install guard seen from outside: one installer per model, cancellation by SIGINT, recovery
// after a killed installer, a full disk, and a closed standard output. Each keeps the previous
// model as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same arguments as the fault tests, so progress events can be read from the child's standard
// output.
const std::vector<std::string> kDownload = {
    "setup", "model", "--download", "tiny", "--no-activate", "--progress-format", "json"};

class InstallGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
    hub_.emplace();
    hub_->put("a.bin", a_);
    hub_->put("b.bin", b_);
  }

  // Unlike the fault fixture, b.bin is given as a path on the one hub, not as a full address.
  Row row(const std::string& b_path, const std::string& revision) const {
    Row r;
    r.source_revision = revision;
    r.files = {pin("a.bin", a_, hub_->url("ok/a.bin")), pin("b.bin", b_, hub_->url(b_path))};
    return r;
  }

  // Installs a first version, then points at a second whose b.bin must be downloaded again.
  void install_then_change(const std::string& b_path) {
    h_.set_catalog({row("ok/b.bin", "rev-1")});
    RunResult r = h_.run(kDownload);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::unlink((h_.cache_dir() + "/b.bin").c_str()), 0);
    h_.set_catalog({row(b_path, "rev-2")});
    before_ = h_.snapshot(h_.model_dir());
  }

  // Starts the installer in the background and waits until `event` shows on its output.
  process::Child start_and_wait_for(const std::string& event) {
    Result<process::Child> child = process::Child::start(h_.command(kDownload));
    EXPECT_TRUE(child.has_value());
    std::string out;
    EXPECT_TRUE(read_until(child->stdout_pipe().get(), out, event)) << out;
    return std::move(*child);
  }

  std::optional<Hub> hub_;
  InstallHome h_;
  const std::string a_ = bytes_of(3000, 1);
  // The size is chosen so that the interrupt and kill tests can act while "download-progress"
  // events are still coming.
  const std::string b_ = bytes_of(3 * 1024 * 1024, 2);  // about 5 s from the slow mode
  std::map<std::string, std::string> before_;
};

// Reads with a 5-second limit until a NUL byte shows up; the expected messages contain none, so
// the result is whatever the child wrote to the stream in that time.
std::string drain(Fd& fd) {
  std::string out;
  (void)read_until(fd.get(), out, std::string(1, '\0'), 5000ms);
  return out;
}

// The test holds the model's lock file itself, both before any installation and after one, and the
// installer must give up at once with EAGAIN (os error 11) and print nothing on standard output.
TEST_F(InstallGuardTest, ASecondInstallerIsTurnedAwayAtOnce) {
  h_.set_catalog({row("ok/b.bin", "rev-1")});
  // The lock directory has to exist before the test can take the lock in it.
  fs::create_directories(h_.models_dir() + "/.locks");
  for (bool installed : {false, true}) {
    if (installed) {
      ASSERT_EQ(h_.run(kDownload).status, 0);
    }
    // held goes out of scope at the end of each iteration, which releases the lock before the next
    // iteration's installation run.
    Result<FileLock> held = FileLock::acquire(h_.models_dir() + "/.locks/tiny.lock", false);
    ASSERT_TRUE(held.has_value());
    RunResult r = h_.run(kDownload);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kestrune: model installation is busy; retry after the other installer finishes: "
              "Resource temporarily unavailable (os error 11)\n")
        << "installed: " << installed;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(InstallGuardTest, TwoInterruptsCancelTheInstallationAndKeepTheModel) {
  install_then_change("slow/b.bin");
  process::Child child = start_and_wait_for("download-progress");
  // Both arrive while the installation still runs: once it has ended, a further interrupt
  // terminates the process as usual.
  child.signal(SIGINT);
  child.signal(SIGINT);
  // Standard error is read before waiting, so the cancellation message is in hand before the exit
  // status is checked.
  const std::string err = drain(child.stderr_pipe());
  Result<std::optional<process::ExitStatus>> ended = child.wait_for(20000ms);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit status: 1");
  EXPECT_EQ(err,
            "kestrune: prepare verified model installation: model installation cancelled; active "
            "model was not replaced\n");
  EXPECT_EQ(h_.snapshot(h_.model_dir()), before_);
  EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
}

// The "stall" path on its own produces curl's "Operation too slow ... the last 5 seconds" error
// (see the fault tests); here the interrupt must end the run first with the cancellation message.
TEST_F(InstallGuardTest, AnInterruptEndsAStalledDownloadBeforeItsReadTimeOut) {
  install_then_change("stall/b.bin");
  process::Child child = start_and_wait_for("download-start");
  // Gives the request time to get into the stalled transfer before the interrupt is sent.
  std::this_thread::sleep_for(300ms);
  child.signal(SIGINT);
  const std::string err = drain(child.stderr_pipe());
  Result<std::optional<process::ExitStatus>> ended = child.wait_for(20000ms);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  // Our own cancellation, not curl's low-speed time-out or "failed writing".
  EXPECT_EQ(err,
            "kestrune: prepare verified model installation: model installation cancelled; active "
            "model was not replaced\n");
  EXPECT_EQ(h_.snapshot(h_.model_dir()), before_);
}

// The child lives in its own scope, so it has been killed and reaped before the leftovers are
// counted.
TEST_F(InstallGuardTest, AfterAKilledInstallerTheNextRunSucceedsAndClearsItsLeftovers) {
  install_then_change("slow/b.bin");
  {
    process::Child child = start_and_wait_for("download-progress");
    child.kill_and_reap();
  }
  // A killed installer must leave something behind, which the next run is then required to clear.
  EXPECT_NE(h_.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(h_.snapshot(h_.model_dir()), before_);

  h_.set_catalog({row("ok/b.bin", "rev-2")});
  RunResult r = h_.run(kDownload);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(h_.snapshot(h_.model_dir()).at("b.bin"), b_);
}

TEST_F(InstallGuardTest, AClosedStandardOutputIsReportedAndLeavesNothingBehind) {
  h_.set_catalog({row("ok/b.bin", "rev-1")});
  process::Command cmd = h_.command(kDownload);
  Result<process::Child> child = process::Child::start(cmd);
  ASSERT_TRUE(child.has_value());
  // Closing the only read end of the child's standard output makes its first write fail with EPIPE
  // (os error 32).
  child->stdout_pipe().reset();
  const std::string err = drain(child->stderr_pipe());
  Result<std::optional<process::ExitStatus>> ended = child->wait_for(20000ms);
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit status: 1");
  EXPECT_EQ(err, "kestrune: prepare verified model installation: Broken pipe (os error 32)\n");
  EXPECT_EQ(h_.leftovers(), std::vector<std::string>{});
  // This was the first installation, so a failure must leave no model directory at all.
  EXPECT_FALSE(exists(h_.model_dir()));
}

// A full disk needs a filesystem of our own size: a tmpfs in a private mount namespace, which
// only root can make. The inode limit is set right after the first installation, so the second
// one runs out of room while it copies, after the space preflight has passed.
TEST_F(InstallGuardTest, AFullDiskFailsWithTheSystemErrorAndKeepsTheModel) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  TempDir probe_dir;
  // Checks first that a private 1 MiB tmpfs can be mounted here, and skips instead of failing if
  // it cannot.
  RunResult probe = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh", probe_dir.path()},
                                {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  if (probe.status != 0) GTEST_SKIP() << "no private tmpfs here: " << probe.err;

  // The script copies its results into this directory, because the tmpfs over $DATA and everything
  // on it go away when the mount namespace ends.
  const std::string out = h_.home.root() + "/full-disk";
  fs::create_directories(out);
  fs::create_directories(h_.data_dir());
  h_.set_catalog({row("ok/b.bin", "rev-1")});
  // Each set_catalog call is copied out of catalog.json, so the script can hand either revision to
  // the binary through KESTRUNE_TEST_CATALOG.
  write_file(out + "/first.json", read_file(h_.home.root() + "/catalog.json"));
  h_.set_catalog({row("ok/b.bin", "rev-2")});
  write_file(out + "/second.json", read_file(h_.home.root() + "/catalog.json"));

  // Exit codes 90 to 92 mark which setup step failed, and any of them fails the assertion below;
  // after the remount only one inode is free (used + 1), so the second installation runs out of
  // room. Its status is saved to a file, because the script itself has to end with status 0.
  const std::string script =
      "set -u\n"
      "mount -t tmpfs -o size=64m,nr_inodes=1000,mode=0755 tmpfs \"$DATA\" || exit 90\n"
      "KESTRUNE_TEST_CATALOG=$OUT/first.json \"$BIN\" setup model --download tiny --no-activate "
      ">/dev/null 2>\"$OUT/first.err\" || exit 91\n"
      "cp -a \"$DATA/models/tiny\" \"$OUT/before\"\n"
      "used=$(df --output=iused \"$DATA\" | tail -n 1)\n"
      "mount -o remount,nr_inodes=$((used + 1)) \"$DATA\" || exit 92\n"
      "KESTRUNE_TEST_CATALOG=$OUT/second.json \"$BIN\" setup model --download tiny --no-activate "
      ">/dev/null 2>\"$OUT/second.err\"\n"
      "echo $? > \"$OUT/second.status\"\n"
      "cp -a \"$DATA/models/tiny\" \"$OUT/after\"\n"
      "find \"$DATA\" > \"$OUT/listing\"\n";
  std::vector<std::string> envp = h_.home.envp();
  envp.push_back("DATA=" + h_.data_dir());
  envp.push_back("OUT=" + out);
  envp.push_back("BIN=" + test_catalog_binary());
  RunResult r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, envp);
  ASSERT_EQ(r.status, 0) << r.err << read_file(out + "/first.err");

  EXPECT_EQ(read_file(out + "/second.status"), "1\n");
  // Without a JSON format the progress goes to standard error, so a.bin's "cached" line comes
  // before the error.
  EXPECT_EQ(read_file(out + "/second.err"),
            "cached: tiny (a.bin)\n"
            "kestrune: prepare verified model installation: No space left on device (os error "
            "28)\n");
  EXPECT_EQ(h_.snapshot(out + "/after"), h_.snapshot(out + "/before"));
  const std::string listing = read_file(out + "/listing");
  // No partial download or staging names may remain anywhere on the tmpfs.
  EXPECT_EQ(listing.find(".part-"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".install-"), std::string::npos) << listing;
}

}  // namespace
}  // namespace kestrune::testing
