// The playback pause held with the pause service, against the fake service in each of its modes.
#include "wake_pause/wake_pause.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "support/daemon_support.hpp"

namespace kestrune::wake_pause {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrevask;
using testing::ScopedEnv;
using testing::TempDir;

// Shortened bounds so that the silent and late cases take a fraction of a second.
const PauseLimits kQuick{std::chrono::milliseconds(500), std::chrono::milliseconds(2000), 65536};

// The id the client sent, taken from the fake's log.
std::string sent_id(const FakeBrevask& service) {
  // Returns the id from the first logged hold_pause request, of the form digits-digits. The
  // placeholder text makes a comparison fail readably when no request was logged.
  for (const auto& line : service.log_lines()) {
    std::smatch m;
    // The regex is static, so it is compiled only once across calls.
    static const std::regex request(
        R"re(request \{"id":"([0-9]+-[0-9]+)","protocol":1,"type":"hold_pause"\}$)re");
    if (std::regex_search(line, m, request)) return m[1];
  }
  return "<no request>";
}

struct ModeCase {
  std::string mode;
  std::vector<std::string> args;
  // Whether acquire_at should succeed with a held pause. When false, the error text is checked
  // instead.
  bool held;
  // Expected error text; "{id}" stands for the request id.
  std::string error;
};

// gtest then prints a case by its mode alone instead of dumping every field.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class PauseModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PauseModes, AcquireAgainstTheFakeService) {
  const ModeCase& c = GetParam();
  TempDir tmp(TempDir::Access::Sockets);
  const std::string path = tmp / "brevask/control.sock";
  FakeBrevask service(path, c.mode, c.args);
  auto hold = WakePause::acquire_at(path, kQuick);
  if (c.held) {
    ASSERT_TRUE(hold) << hold.error().render();
    EXPECT_TRUE(hold->held());
    // A successful hold hands back its connection already switched to non-blocking.
    EXPECT_TRUE(fcntl(hold->fd(), F_GETFL) & O_NONBLOCK);
    return;
  }
  ASSERT_FALSE(hold) << c.mode;
  std::string expected = c.error;
  // Only the first "{id}" is replaced, which is enough since each expected message holds at most
  // one.
  if (auto at = expected.find("{id}"); at != std::string::npos) {
    expected.replace(at, 4, sent_id(service));
  }
  // An empty expected text, as for not_json, only requires that some message is given.
  if (expected.empty()) {
    EXPECT_FALSE(hold.error().render().empty());
  } else {
    EXPECT_EQ(hold.error().render(), expected);
  }
}

const std::string kUpdate =
    "Brevask cannot hold playback pause; update Brevask before playing speech: ";

// Around kQuick, a reply 0.3 s late falls inside the 2000 ms wait and one 3 s late falls outside
// it, and a 65536-byte limit is met exactly or exceeded. A protocol written as 1.0 is refused even
// though it equals 1. Names carry the index because "late" appears twice.
INSTANTIATE_TEST_SUITE_P(
    Modes, PauseModes,
    ::testing::Values(
        ModeCase{"ack", {}, true, ""}, ModeCase{"reordered", {}, true, ""},
        ModeCase{"late", {"--delay", "0.3"}, true, ""},
        ModeCase{"exact_limit", {"--limit", "65536"}, true, ""},
        ModeCase{"wrong_id",
                 {},
                 false,
                 kUpdate + R"({"id":"{id}-other","protocol":1,"state":"paused","type":"state"})"},
        ModeCase{"wrong_state",
                 {},
                 false,
                 kUpdate + R"({"id":"{id}","protocol":1,"state":"playing","type":"state"})"},
        ModeCase{"protocol2",
                 {},
                 false,
                 kUpdate + R"({"id":"{id}","protocol":2,"state":"paused","type":"state"})"},
        ModeCase{"protocol_float",
                 {},
                 false,
                 kUpdate + R"({"id":"{id}","protocol":1.0,"state":"paused","type":"state"})"},
        ModeCase{
            "silent", {}, false, "Brevask did not acknowledge playback pause within 3 seconds"},
        ModeCase{"late",
                 {"--delay", "3"},
                 false,
                 "Brevask did not acknowledge playback pause within 3 seconds"},
        ModeCase{"close", {}, false, "Brevask closed the playback pause connection"},
        ModeCase{
            "oversized", {"--limit", "65536"}, false, "Brevask pause response exceeds 65536 bytes"},
        ModeCase{"not_json", {}, false, ""}),
    [](const auto& info) { return info.param.mode + "_" + std::to_string(info.index); });

// With the default limits, a reply 2.5 s late is still accepted, so the default wait is longer
// than that.
TEST(WakePause, AcknowledgementWithTheRealBoundsArrivingLateIsAccepted) {
  TempDir tmp(TempDir::Access::Sockets);
  const std::string path = tmp / "brevask/control.sock";
  FakeBrevask service(path, "late", {"--delay", "2.5"});
  auto hold = WakePause::acquire_at(path);
  ASSERT_TRUE(hold) << hold.error().render();
  EXPECT_TRUE(hold->held());
}

// The acknowledgement, or the service's end, wakes the wait for it: with a time-out far longer
// than the service takes, the answer is still taken well within half of it.
class PauseEvents : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PauseEvents, EndTheWaitBeforeItsInterval) {
  const ModeCase& c = GetParam();
  TempDir tmp(TempDir::Access::Sockets);
  const std::string path = tmp / "brevask/control.sock";
  FakeBrevask service(path, c.mode, c.args);
  // With a 60 s wait, finishing under 30 s shows that the reply or the closed connection ended the
  // wait, not the timeout.
  const PauseLimits slow{500ms, 60s, 65536};
  const auto start = std::chrono::steady_clock::now();
  auto hold = WakePause::acquire_at(path, slow);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (c.held) {
    ASSERT_TRUE(hold) << hold.error().render();
    EXPECT_TRUE(hold->held());
  } else {
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error().render(), c.error);
  }
  EXPECT_LT(elapsed, slow.ack_timeout / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PauseEvents,
    ::testing::Values(ModeCase{"late", {"--delay", "0.3"}, true, ""},
                      ModeCase{"close", {}, false, "Brevask closed the playback pause connection"}),
    [](const auto& info) { return info.param.mode; });

TEST(WakePause, NoServiceGivesAnEmptyHold) {
  TempDir tmp(TempDir::Access::Sockets);
  // No socket file at all is not an error. It gives a success whose held() is false.
  auto missing = WakePause::acquire_at(tmp / "brevask/control.sock");
  ASSERT_TRUE(missing) << missing.error().render();
  EXPECT_FALSE(missing->held());

  // A socket file with nobody listening: connection refused.
  const std::string stale = tmp / "stale.sock";
  {
    // The socket is bound but never listened on, and it is closed at the end of the block. That
    // leaves a socket file on which connections are refused.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short, so sun_path stays terminated even for a
    // long path.
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto refused = WakePause::acquire_at(stale);
  ASSERT_TRUE(refused) << refused.error().render();
  EXPECT_FALSE(refused->held());
}

TEST(WakePause, ServiceOfAnotherUserIsRefused) {
  // Running the service under uid 54321 requires root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  TempDir tmp(TempDir::Access::Everyone);
  const std::string path = tmp / "brevask/control.sock";
  FakeBrevask service(path, "ack", {}, 54321);
  auto hold = WakePause::acquire_at(path, kQuick);
  ASSERT_FALSE(hold);
  // The refusal shows in the outermost context of the error, which names the connect step.
  EXPECT_EQ(hold.error().outermost(), "connect to Brevask for playback pause");
  // The service may log the bare connection closing, but it never sees a request.
  for (const auto& line : service.log_lines())
    EXPECT_EQ(line.find('{'), std::string::npos) << "a request reached someone else's service";
}

TEST(WakePause, PlayerKeepsTheHeldConnectionOnlyWhenRetained) {
  TempDir tmp(TempDir::Access::Sockets);
  const std::string path = tmp / "brevask/control.sock";
  FakeBrevask service(path, "ack");
  auto hold = WakePause::acquire_at(path, kQuick);
  ASSERT_TRUE(hold && hold->held());
  // The shell test passes only if that descriptor number is an open socket in the child. Exit 1
  // for the plain command and 0 for the retained one shows the connection reaches the player only
  // when retained.
  const std::string check = "[ -S /proc/self/fd/" + std::to_string(hold->fd()) + " ]";
  process::Command plain("/bin/sh", {"-c", check});
  // The copy is taken before retain_in_player, so only the second command is changed.
  process::Command retained = plain;
  hold->retain_in_player(retained);
  auto without = process::Child::start(plain);
  auto with = process::Child::start(retained);
  ASSERT_TRUE(without && with);
  EXPECT_EQ(without->wait()->code(), 1);
  EXPECT_EQ(with->wait()->code(), 0);
}

struct PathCase {
  std::optional<std::string> runtime, user, tmpdir;
  std::string expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.expected; }

class PausePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PausePath, FollowsTheEnvironment) {
  const PathCase& c = GetParam();
  ScopedEnv env;
  // ScopedEnv puts the variables back when the test ends, whether they were set or unset here.
  auto apply = [&](const char* name, const std::optional<std::string>& value) {
    if (value) {
      env.set(name, *value);
    } else {
      env.unset(name);
    }
  };
  apply("XDG_RUNTIME_DIR", c.runtime);
  apply("USER", c.user);
  apply("TMPDIR", c.tmpdir);
  EXPECT_EQ(pause_socket_path(), c.expected);
}

// A set, non-empty XDG_RUNTIME_DIR wins. Otherwise TMPDIR, or /tmp when it is unset, holds a
// per-user directory named from USER. An unset USER gives "unknown", and the 0xff byte in USER
// comes out as the three bytes shown.
INSTANTIATE_TEST_SUITE_P(
    Environment, PausePath,
    ::testing::Values(PathCase{"/run/user/7", "alice", "/x", "/run/user/7/brevask/control.sock"},
                      PathCase{std::nullopt, std::nullopt, std::nullopt,
                               "/tmp/velquist-unknown/brevask/control.sock"},
                      PathCase{std::nullopt, std::nullopt, "/var/tmp/t",
                               "/var/tmp/t/velquist-unknown/brevask/control.sock"},
                      PathCase{"", "alice", std::nullopt,
                               "/tmp/velquist-alice/brevask/control.sock"},
                      PathCase{std::nullopt,
                               std::string("a\xff"
                                           "b"),
                               std::nullopt,
                               "/tmp/velquist-a\xEF\xBF\xBD"
                               "b/brevask/control.sock"}));

}  // namespace
}  // namespace kestrune::wake_pause
