// The serve loop's wait between passes ends on what it waits for, not at its interval: with the
// interval made far longer than any of these exchanges, each still completes well within half of
// it. And a descriptor that keeps being reported without giving the loop anything to do does not
// make it spin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/signal_flags.hpp"
#include "config/config.hpp"
#include "request_service/serve.hpp"
#include "request_service/socket.hpp"
#include "support/daemon_support.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pass interval of these tests, and the bound on each of their waits: an exchange that had
// to sit out even one whole interval misses its bound.
constexpr std::chrono::milliseconds kLongInterval = 30s;
constexpr std::chrono::milliseconds kBound = 10s;

class ServeWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(home_.runtime_dir().c_str(), 0700);
    bound_ = request_service::bind_daemon_socket(home_.socket_path()).value();
    paths_ = home_.app_paths();
    options_.self_program = kestrune_binary();
    options_.limits.pass_sleep = kLongInterval;
    // No pause service: speech plays without a hold.
    env_.set("XDG_RUNTIME_DIR", home_.root() + "/no-service");
  }
  void TearDown() override {
    EXPECT_TRUE(wait_no_process_mentioning(home_.root()));
    EXPECT_TRUE(staged_files(home_.root()).empty());
  }

  // Runs the loop on this thread while `client` runs on another; the client's last act is a
  // shutdown request, which (being a readable connection) ends the loop within a pass.
  Result<void> run_with(const std::function<void()>& client) {
    config_ = config::Config::load(home_.config_file()).value();
    std::thread t([&] {
      client();
      (void)ask(R"({"protocol":1,"id":"bye","type":"shutdown"})");
    });
    Result<void> result =
        request_service::serve_loop(config_, paths_, bound_.listener.get(), stop_, options_);
    t.join();
    return result;
  }

  Fd connect() {
    Fd fd;
    const auto limit = Clock::now() + kBound;
    while (!(fd = connect_raw(home_.socket_path())) && Clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    return fd;
  }
  // One request and its reply, waited for at most kBound; null when none came.
  nlohmann::json ask(const std::string& line) {
    Fd fd = connect();
    if (!fd) return nullptr;
    send_all(fd.get(), line + "\n");
    return nlohmann::json::parse(read_line(fd.get(), kBound).value_or("null"));
  }
  // Asks for the status until `holds` is true of it, within kBound.
  bool status_until(const std::function<bool(const nlohmann::json&)>& holds) {
    const auto limit = Clock::now() + kBound;
    while (Clock::now() < limit) {
      nlohmann::json status = ask(status_line());
      if (status.is_object() && holds(status)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ServeHome home_;
  ScopedEnv env_;
  request_service::BoundSocket bound_;
  config::Config config_;
  paths::AppPaths paths_;
  request_service::ServeOptions options_;
  std::atomic<bool> stop_{false};
};

// The second request comes after the loop has answered the first, and so finds it waiting.
TEST_F(ServeWaits, AStatusRequestIsAnsweredWithoutWaitingOutThePass) {
  nlohmann::json first, second;
  ASSERT_TRUE(run_with([&] {
    first = ask(status_line("first"));
    second = ask(status_line("second"));
  }));
  EXPECT_EQ(first["id"], "first") << first;
  EXPECT_EQ(second["id"], "second") << second;
  EXPECT_EQ(second["type"], "status") << second;
}

TEST_F(ServeWaits, ASayRequestIsSynthesisedAndAnsweredWithoutWaitingOutThePass) {
  nlohmann::json reply;
  ASSERT_TRUE(run_with([&] { reply = ask(say_line("quick", "Hello")); }));
  EXPECT_EQ(reply["type"], "synthesis") << reply;
  EXPECT_EQ(reply["id"], "quick");
}

// The playback child's end wakes the loop, which then gives the client its held reply.
TEST_F(ServeWaits, APlayedSayIsAnsweredWhenItsPlaybackEnds) {
  FakeBin bin({"pw-play"});
  nlohmann::json reply;
  ASSERT_TRUE(run_with([&] { reply = ask(say_line("played", "Hello", false)); }));
  EXPECT_EQ(reply["type"], "synthesis") << reply;
  EXPECT_EQ(reply["id"], "played");
}

// With no other traffic, the active client's hang-up alone wakes the loop, which cancels the
// request and with it the worker synthesising it.
TEST_F(ServeWaits, AnActiveClientsHangUpIsNoticedWithoutWaitingOutThePass) {
  home_.set_directives("hang run\n");
  bool active = false, worker_gone = false;
  ASSERT_TRUE(run_with([&] {
    Fd said = connect();
    send_all(said.get(), say_line("hung", "Hello") + "\n");
    active = status_until(
        [](const nlohmann::json& s) { return s["backend"]["requests"]["active"] == "hung"; });
    said.reset();
    worker_gone = wait_no_process_mentioning(home_.root(), kBound);
  }));
  EXPECT_TRUE(active);
  EXPECT_TRUE(worker_gone);
}

// The stop signals are let through only during the wait, which they end at once; one that comes
// while a pass runs waits for the next wait, and is not lost.
TEST_F(ServeWaits, AStopSignalEndsTheWaitAtOnce) {
  const signal_flags::Flag flag = signal_flags::make_flag();
  auto registration = signal_flags::set_on(SIGUSR1, flag);
  ASSERT_TRUE(registration);
  options_.stop_signals = {SIGUSR1};
  config_ = config::Config::load(home_.config_file()).value();
  const pthread_t loop_thread = ::pthread_self();
  std::atomic<bool> ended{false};
  bool stopped_by_signal = false;
  std::thread client([&] {
    (void)ask(status_line());  // the loop runs
    ::pthread_kill(loop_thread, SIGUSR1);
    const auto limit = Clock::now() + kBound;
    while (!ended && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    stopped_by_signal = ended;
    // Otherwise end the loop another way, so that the test does not hang.
    if (!ended) (void)ask(R"({"protocol":1,"id":"bye","type":"shutdown"})");
  });
  const Result<void> result =
      request_service::serve_loop(config_, paths_, bound_.listener.get(), *flag, options_);
  ended = true;
  client.join();
  EXPECT_TRUE(result) << result.error().render();
  EXPECT_TRUE(stopped_by_signal);
}

// ---- no spinning ------------------------------------------------------------------------------

struct SpinCase {
  const char* name;
  bool queued;        // the client is queued behind another request (else it is the active one)
  bool shut_sending;  // after the extra bytes it shuts down its sending side
};
void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

class ServeDoesNotSpin : public ServeWaits, public ::testing::WithParamInterface<SpinCase> {};

// A client whose line is complete but which sends more bytes is not read again; when it then
// shuts down its sending side the hang-up is reported but, bytes still being ahead of it, does
// not count as a disconnection. Either way the loop goes on passing at about its interval.
TEST_P(ServeDoesNotSpin, WhenAClientSendsMoreAfterItsLine) {
  const SpinCase& c = GetParam();
  home_.set_directives("hang run\n");
  constexpr auto kInterval = 300ms;
  constexpr auto kWatched = 1500ms;
  options_.limits.pass_sleep = kInterval;
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  bool ready = false;
  long counted = -1;
  ASSERT_TRUE(run_with([&] {
    Fd first = connect();
    send_all(first.get(), say_line("first", "Hello") + "\n");
    Fd second;
    if (c.queued) {
      second = connect();
      send_all(second.get(), say_line("second", "Hello") + "\n");
    }
    const std::string watched_id = c.queued ? "second" : "first";
    ready = status_until([&](const nlohmann::json& s) {
      const auto& requests = s["backend"]["requests"];
      return requests["active"] == "first" &&
             (!c.queued || requests["queued"] == nlohmann::json::array({"second"}));
    });
    const int fd = c.queued ? second.get() : first.get();
    send_all(fd, "more bytes\n");
    if (c.shut_sending) ::shutdown(fd, SHUT_WR);
    const long before = passes;
    std::this_thread::sleep_for(kWatched);
    counted = passes - before;
  }));
  EXPECT_TRUE(ready);
  // About kWatched / kInterval passes, twice that at most when a stalled descriptor sits out
  // every other wait; a spinning loop makes thousands.
  EXPECT_GE(counted, 0);
  EXPECT_LT(counted, 50);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeDoesNotSpin,
                         ::testing::Values(SpinCase{"ActiveSendsMore", false, false},
                                           SpinCase{"ActiveSendsMoreAndShutsDown", false, true},
                                           SpinCase{"QueuedSendsMore", true, false},
                                           SpinCase{"QueuedSendsMoreAndShutsDown", true, true}),
                         [](const auto& info) { return info.param.name; });

// A process out of descriptors cannot accept the connection that keeps the listener readable:
// the listener sits out the waits until the shortage ends, and the connection is served then.
TEST_F(ServeWaits, ALackOfDescriptorsDoesNotMakeTheLoopSpin) {
  constexpr auto kInterval = 300ms;
  constexpr auto kWatched = 1500ms;
  options_.limits.pass_sleep = kInterval;
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  bool ready = false;
  long counted = -1;
  nlohmann::json reply;
  ASSERT_TRUE(run_with([&] {
    ready = status_until(
        [](const nlohmann::json& s) { return s["backend"]["requests"]["worker_ready"] == true; });
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    home_.socket_path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    // No descriptor number is left free below the limit: the loop's accept fails with EMFILE.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest_free);
    rlimit scarce = saved;
    scarce.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &scarce);
    const bool connected =
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (connected) send_all(client.get(), status_line("after") + "\n");
    const long before = passes;
    std::this_thread::sleep_for(kWatched);
    counted = passes - before;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (connected) reply = nlohmann::json::parse(read_line(client.get(), kBound).value_or("null"));
  }));
  EXPECT_TRUE(ready);
  EXPECT_GE(counted, 0);
  EXPECT_LT(counted, 50);
  EXPECT_EQ(reply["id"], "after") << reply;
}

}  // namespace
}  // namespace kestrune::testing
