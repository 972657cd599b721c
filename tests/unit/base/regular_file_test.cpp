/*
 * Checks read_regular, open_regular and read_limited against what sits at a path: regular files,
 * symlinks, devices, directories, FIFOs, sockets and missing entries. FileRules sets which of
 * these are allowed and a byte limit. Own rules refuse symlinks, user rules follow them, and the
 * brace-built rules here also accept FIFOs. The FIFO tests check three things. Opening never waits
 * for a writer, and reading waits for one, then reads until it closes or the limit is passed. A
 * stop check ends the wait when SIGINT or SIGTERM arrives.
 */
#include "base/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "support/fifo.hpp"
#include "support/harness.hpp"

namespace kestrune {
namespace {

using testing::FifoRescue;
using testing::TempDir;

// Makes a unix socket bound at `path` (left bound until the test's directory goes).
void bind_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr supplies the terminator, so the path must be shorter than sun_path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // Binding creates the socket entry on disk, and it stays after the descriptor closes.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

struct Case {
  const char* name;
  // Creates the entry under test at path; dir is the test directory, for link targets.
  std::function<void(const std::string& path, const std::string& dir)> place;
  FileRules rules;
  const char* expected;  // the contents read, or "error: <message>"
  bool socket = false;   // `place` binds a socket: the path must be short
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadRegularTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadRegularTest, ReadsOrRefusesWithoutHanging) {
  // Socket cases ask for a directory whose path is short enough for sun_path.
  TempDir dir(GetParam().socket ? TempDir::Access::Sockets : TempDir::Access::Owner);
  const std::string path = dir / "file";
  GetParam().place(path, dir.path());
  Result<std::string> r = read_regular(path, GetParam().rules);
  // Folds both outcomes into one string, so the table can expect contents and errors alike.
  const std::string got = r ? *r : "error: " + r.error().render();
  EXPECT_EQ(got, GetParam().expected);
}

const auto kWrite = [](const char* text) {
  return [text](const std::string& path, const std::string&) { testing::write_file(path, text); };
};
// A relative target is created inside the test directory holding "linked" and resolves next to the
// link. An absolute target such as /dev/zero is left as it is.
const auto kLinkTo = [](std::string target) {
  return [target](const std::string& path, const std::string& dir) {
    if (target.front() != '/') {
      testing::write_file(dir + "/" + target, "linked");
    }
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
};

constexpr FileRules kOwn = FileRules::own(10);
constexpr FileRules kUser = FileRules::user(10);
// Both flags set with a 10-byte limit; in these tests these rules accept FIFOs, unlike kUser.
constexpr FileRules kUserFifo{true, true, 10};

INSTANTIATE_TEST_SUITE_P(
    Entries, ReadRegularTest,
    ::testing::Values(
        Case{"own_file", kWrite("0123456789"), kOwn, "0123456789"},
        Case{"empty", kWrite(""), kOwn, ""},
        Case{"over_the_limit", kWrite("0123456789x"), kOwn, "error: larger than 10 bytes"},
        Case{"over_the_limit_unbounded", kWrite("0123456789x"), FileRules::own(kUnlimitedBytes),
             "0123456789x"},
        Case{"own_link_refused", kLinkTo("target"), kOwn, "error: not a regular file"},
        Case{"user_link_followed", kLinkTo("target"), kUser, "linked"},
        Case{"link_to_dev_zero", kLinkTo("/dev/zero"), kUserFifo, "error: not a regular file"},
        Case{"link_to_dev_null", kLinkTo("/dev/null"), kUser, "error: not a regular file"},
        Case{"directory",
             [](const std::string& path, const std::string&) {
               ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             },
             kUserFifo, "error: not a regular file"},
        Case{"fifo_refused",
             [](const std::string& path, const std::string&) {
               ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
             },
             kUser, "error: not a regular file"},
        Case{"socket", [](const std::string& path, const std::string&) { bind_socket(path); },
             kUserFifo, "error: not a regular file", true},
        Case{"missing", [](const std::string&, const std::string&) {}, kUser,
             "error: No such file or directory (os error 2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO the user names is read as asked: its writer may come later, and send in pieces while
// it holds the FIFO open.
TEST(ReadRegular, AnAcceptedFifoWaitsForItsWriter) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    // Opening for writing blocks until read_regular has opened the FIFO for reading, so the writer
    // starts only once the reader is there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "[audio]\n", 8);
    // The pause leaves a gap between the two writes. The read must keep going until the writer
    // closes, not stop at the first gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(fd, "device = \"default\"\n", 19);
    ::close(fd);
  });
  // The 100-byte limit is above the 27 bytes sent.
  Result<std::string> r = read_regular(path, {true, true, 100});
  writer.join();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, "[audio]\ndevice = \"default\"\n");
}

TEST(ReadRegular, AFifoThatNeverEndsStopsAtTheLimit) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A writer without end, in a process of its own: SIGPIPE ends it once the reader has gone.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    static const char chunk[4096] = {};
    // Zero-filled chunks keep coming until a write fails.
    while (fd >= 0 && ::write(fd, chunk, sizeof chunk) > 0) {
    }
    ::_exit(0);
  }
  Result<std::string> r = read_regular(path, {true, true, 100000});
  int status = 0;
  // The child exits only after read_regular has let go of the FIFO. So this waitpid would hang if
  // the read kept going past the limit.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "larger than 100000 bytes");
}

TEST(OpenRegular, AFifoOpensWithoutWaitingForItsWriter) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The rescue ends any wait lasting over 10 seconds. A true result from stop() is treated as a
  // wait that only the rescue ended.
  FifoRescue rescue(path, std::chrono::seconds(10));
  Result<OpenedFile> opened = open_regular(path, kUserFifo);
  EXPECT_FALSE(rescue.stop()) << "open(2) waited for a writer";
  ASSERT_TRUE(opened) << opened.error().render();
  EXPECT_TRUE(S_ISFIFO(opened->status.st_mode));
  // Left non-blocking: read_regular waits for the writer in ppoll, where a stop can end it.
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The stop check the test passes: whether the signal's handler ran.
std::atomic<bool> stop_arrived{false};
Result<void> stop_when_signalled() {
  // Returning an error is how the check asks read_regular to end, and the read fails with this
  // same message.
  if (stop_arrived.load()) return fail("stopped by the signal");
  return {};
}
void record_stop(int) { stop_arrived.store(true); }

class ReadRegularStop : public ::testing::TestWithParam<int> {};

// SIGINT or SIGTERM during the wait for a FIFO's writer ends the read with the caller's stop,
// whether it arrives before the wait (it is held until the wait lets it through) or within it.
TEST_P(ReadRegularStop, AStopSignalEndsTheWaitForAFifosWriter) {
  const int sig = GetParam();
  // A delay of 0 sends the signal around the start of the read, and 100 ms sends it during the
  // wait for the writer.
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
    TempDir dir;
    const std::string path = dir / "fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    stop_arrived.store(false);
    // The handler only records the signal. The old action is saved to be restored after each
    // round.
    struct sigaction record {
    }, previous{};
    record.sa_handler = record_stop;
    sigemptyset(&record.sa_mask);
    ASSERT_EQ(::sigaction(sig, &record, &previous), 0);
    sigset_t mask_before;
    // The mask before the read is compared after it, to show read_regular leaves the signal mask
    // as it found it.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);

    FifoRescue rescue(path, std::chrono::seconds(10));
    // pthread_kill aims the signal at this thread, the one blocked in read_regular, not at any
    // thread of the process.
    const pthread_t reader = ::pthread_self();
    std::thread sender([&] {
      std::this_thread::sleep_for(delay);
      ::pthread_kill(reader, sig);
    });
    FileRules rules = kUserFifo;
    rules.stop = stop_when_signalled;
    Result<std::string> r = read_regular(path, rules);
    sender.join();
    // stop() is called after the read, so a wait that only the rescue ended shows up as rescued.
    const bool rescued = rescue.stop();
    ::sigaction(sig, &previous, nullptr);

    EXPECT_FALSE(rescued) << "only the writer ended the wait";
    ASSERT_FALSE(r) << "read " << *r;
    EXPECT_EQ(r.error().render(), "stopped by the signal");
    sigset_t mask_after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
    EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ReadRegularStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(ReadLimited, StopsOnePastTheLimitWhateverTheSizeHint) {
  // Whatever size hint is given, whether 0 or below or above the limit, 10 bytes against a limit
  // of 9 fail.
  for (const std::uint64_t hint : {0u, 3u, 10u, 1000u}) {
    auto pipe = Pipe::create();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(write_all(pipe->write.get(), "0123456789"));
    // Closing the write end gives the reader end of file after the 10 bytes.
    pipe->write.reset();
    Result<std::string> r = read_limited(pipe->read.get(), 9, hint);
    ASSERT_FALSE(r) << hint;
    EXPECT_EQ(r.error().render(), "larger than 9 bytes");
  }
}

TEST(OpenRegular, GivesABlockingDescriptorAndTheStatus) {
  TempDir dir;
  const std::string path = dir / "file";
  testing::write_file(path, "abc");
  // A 3-byte file is within the limit of own(3).
  Result<OpenedFile> opened = open_regular(path, FileRules::own(3));
  ASSERT_TRUE(opened) << opened.error().render();
  // A regular file comes back blocking and close-on-exec, with the status of the file that was
  // opened.
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(opened->status.st_size, 3);
}

}  // namespace
}  // namespace kestrune
