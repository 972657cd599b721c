// The serve loop's wait between passes ends on what it waits for, not at its interval: with the
// interval made far longer than any of these exchanges, each still completes well within half of
// it. Every readiness a wait reports is acted on, so no descriptor makes the loop spin; a stop
// signal that comes while descriptors are ready is seen in the pass after the wait; an idle loop
// sleeps until something happens; and a client or a child that ends behind unread bytes or before
// our own stop signal is taken for what it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/signal_flags.hpp"
#include "config/config.hpp"
#include "request_service/serve.hpp"
#include "request_service/socket.hpp"
#include "support/daemon_support.hpp"
#include "support/serve_support.hpp"
#include "support/tracer.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pass interval of these tests, and the bound on each of their waits: an exchange that had
// to sit out even one whole interval misses its bound.
constexpr std::chrono::milliseconds kLongInterval = 30s;
constexpr std::chrono::milliseconds kBound = 10s;

nlohmann::json error_reply(const std::string& id, const std::string& code,
                           const std::string& message) {
  return {{"protocol", 1}, {"id", id}, {"type", "error"}, {"code", code}, {"message", message}};
}

// Whether the kernel gives descriptors for a child's exit; without them the loop looks at its
// children every interval, as it must.
bool exit_descriptors_available() {
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))).valid();
}

// A child of this process started as `role` (a hidden command of the program), if one runs.
std::optional<pid_t> child_running(const std::string& role) {
  for (pid_t pid : child_pids()) {
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(role) != std::string::npos) return pid;
  }
  return std::nullopt;
}

// Waits at most `bound` for `pid`, a child of this process, to end, leaving it for its owner to
// reap (so its exit descriptor is then readable).
bool wait_ended_unreaped(pid_t pid, std::chrono::milliseconds bound) {
  const auto limit = Clock::now() + bound;
  do {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < limit);
  return false;
}

// Whether `fd` reaches its end, without a byte, within `bound`.
bool ends_without_reply(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte;
  return ::read(fd, &byte, 1) == 0;
}

class ServeWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(home_.runtime_dir().c_str(), 0700);
    bound_ = request_service::bind_daemon_socket(home_.socket_path()).value();
    paths_ = home_.app_paths();
    options_.self_program = kestrune_binary();
    options_.limits.pass_sleep = kLongInterval;
    // No pause service: speech plays without a hold.
    env_.set("XDG_RUNTIME_DIR", home_.xdg_runtime_dir() + "/no-service");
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

  // How a loop run by run_with_stop_signal ended.
  struct SignalRun {
    Result<void> result;
    bool by_itself = false;  // within kBound of the client's end, without a shutdown request
  };
  // Runs the loop on this thread, with SIGUSR1 for its stop signal, while `client` runs on
  // another with this thread to signal. Once the client is done the loop has kBound to end by
  // itself; otherwise a shutdown request ends it, so that the test does not hang.
  SignalRun run_with_stop_signal(const std::function<void(pthread_t loop)>& client) {
    const signal_flags::Flag flag = signal_flags::make_flag();
    auto registration = signal_flags::set_on(SIGUSR1, flag);
    EXPECT_TRUE(registration);
    options_.stop_signals = {SIGUSR1};
    config_ = config::Config::load(home_.config_file()).value();
    const pthread_t loop_thread = ::pthread_self();
    std::atomic<bool> ended{false};
    bool by_itself = false;
    std::thread t([&] {
      client(loop_thread);
      const auto limit = Clock::now() + kBound;
      while (!ended && Clock::now() < limit) std::this_thread::sleep_for(10ms);
      by_itself = ended;
      if (!ended) (void)ask(R"({"protocol":1,"id":"bye","type":"shutdown"})");
    });
    Result<void> result =
        request_service::serve_loop(config_, paths_, bound_.listener.get(), *flag, options_);
    ended = true;
    t.join();
    return {std::move(result), by_itself};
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
  // The say request "first", active (with a synthesis that hangs), and with `queued` "second"
  // queued behind it; `ready` once the loop shows them so.
  struct Says {
    Fd first, second;
    bool ready = false;
  };
  Says first_active_second_queued(bool queued) {
    Says says;
    says.first = connect();
    send_all(says.first.get(), say_line("first", "Hello") + "\n");
    if (queued) {
      says.second = connect();
      send_all(says.second.get(), say_line("second", "Hello") + "\n");
    }
    says.ready = status_until([&](const nlohmann::json& s) {
      const auto& requests = s["backend"]["requests"];
      return requests["active"] == "first" &&
             (!queued || requests["queued"] == nlohmann::json::array({"second"}));
    });
    return says;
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

  // A victim request whose child (the playback child, or the synthesis worker) will be made to
  // die: the player sleeps long and records its pid, and a worker hangs in its run.
  std::string prepare_victim(bool playing) {
    env_.set("FAKE_PW_PLAY_SLEEP", "30");
    const std::string player_pids = home_.root() + "/players.pids";
    env_.set("FAKE_PLAYER_PIDS", player_pids);
    if (!playing) home_.set_directives("hang run\n");
    return player_pids;
  }

  // Whether the victim sent on its connection got as far as its child: a player running, or the
  // request active in the worker.
  bool victim_started(bool playing, const std::string& player_pids) {
    if (!playing) {
      return status_until(
          [](const nlohmann::json& s) { return s["backend"]["requests"]["active"] == "victim"; });
    }
    const auto limit = Clock::now() + kBound;
    while (read_lines(player_pids).empty() && Clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    return !read_lines(player_pids).empty();
  }

  // Sends SIGTERM to the victim's child's group and waits until the child has ended, unreaped;
  // false when no such child runs or it did not end within the bound.
  static bool victim_child_dies_of_sigterm(bool playing) {
    const std::optional<pid_t> child =
        child_running(playing ? "__voice-playback" : "__request-worker");
    if (!child) return false;
    ::kill(-*child, SIGTERM);
    return wait_ended_unreaped(*child, kBound);
  }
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
  const SignalRun run = run_with_stop_signal([&](pthread_t loop) {
    (void)ask(status_line());  // the loop runs
    ::pthread_kill(loop, SIGUSR1);
  });
  EXPECT_TRUE(run.result) << run.result.error().render();
  EXPECT_TRUE(run.by_itself);
}

// ---- no spinning ------------------------------------------------------------------------------

struct SpinCase {
  const char* name;
  bool queued;        // the client is queued behind another request (else it is the active one)
  bool shut_sending;  // after the extra bytes it shuts down its sending side
};
void PrintTo(const SpinCase& c, std::ostream* os) { *os << c.name; }

class ServeDoesNotSpin : public ServeWaits, public ::testing::WithParamInterface<SpinCase> {};

// A client whose line is complete but which sends more bytes has them read and dropped; when it
// then shuts down its sending side, that counts as a close. Either way the loop passes only when
// something happens.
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
    Says says = first_active_second_queued(c.queued);
    ready = says.ready;
    const int fd = c.queued ? says.second.get() : says.first.get();
    send_all(fd, "more bytes\n");
    if (c.shut_sending) ::shutdown(fd, SHUT_WR);
    const long before = passes;
    std::this_thread::sleep_for(kWatched);
    counted = passes - before;
  }));
  EXPECT_TRUE(ready);
  // A few passes for what happens; a spinning loop makes thousands.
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
// the listener rests out of the waits for an interval at a time until the shortage ends, and the
// connection is served then. A queued client that hangs up behind a byte meanwhile is dropped,
// and neither makes the loop spin.
struct ShortageCase {
  const char* name;
  bool queued_hangs_up;
};
void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }

class ServeDescriptorShortage : public ServeWaits,
                                public ::testing::WithParamInterface<ShortageCase> {};

TEST_P(ServeDescriptorShortage, DoesNotMakeTheLoopSpin) {
  const ShortageCase& c = GetParam();
  if (c.queued_hangs_up) home_.set_directives("hang run\n");
  constexpr auto kInterval = 300ms;
  constexpr auto kWatched = 1500ms;
  options_.limits.pass_sleep = kInterval;
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  bool ready = false, dropped = false;
  long counted = -1;
  nlohmann::json reply;
  ASSERT_TRUE(run_with([&] {
    Says says;
    if (c.queued_hangs_up) {
      says = first_active_second_queued(true);
      ready = says.ready;
    } else {
      ready = status_until(
          [](const nlohmann::json& s) { return s["backend"]["requests"]["worker_ready"] == true; });
    }
    Fd& queued = says.second;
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
    if (c.queued_hangs_up) {
      send_all(queued.get(), "x");
      ::shutdown(queued.get(), SHUT_WR);
    }
    const long before = passes;
    std::this_thread::sleep_for(kWatched);
    counted = passes - before;
    if (c.queued_hangs_up) dropped = ends_without_reply(queued.get(), 0ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (connected) reply = nlohmann::json::parse(read_line(client.get(), kBound).value_or("null"));
  }));
  EXPECT_TRUE(ready);
  // An accept tried every interval; a spinning loop makes thousands.
  EXPECT_GE(counted, 0);
  EXPECT_LT(counted, 50);
  EXPECT_EQ(reply["id"], "after") << reply;
  if (c.queued_hangs_up) {
    EXPECT_TRUE(dropped);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeDescriptorShortage,
                         ::testing::Values(ShortageCase{"Alone", false},
                                           ShortageCase{"WhileAQueuedClientHangsUp", true}),
                         [](const auto& info) { return info.param.name; });

// ---- a client that floods after its line --------------------------------------------------------

// Writes without pause until a write stays blocked for `blocked` (at most `most` bytes); returns
// the bytes written.
std::size_t flood(int fd, std::chrono::milliseconds blocked, std::size_t most = 1 << 20) {
  // A buffer of a known size, whatever the system's default: once the reader stops, the writes
  // block well before `most`.
  const int buffer = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const std::string chunk(4096, 'x');
  std::size_t written = 0;
  while (written < most) {
    const ssize_t n =
        ::send(fd, chunk.data(), std::min(chunk.size(), most - written), MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(blocked.count())) <= 0) break;
  }
  return written;
}

struct FloodCase {
  const char* name;
  bool queued;  // the client is queued behind another request (else it is the active one)
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ServeFlood : public ServeWaits, public ::testing::WithParamInterface<FloodCase> {};

// What a client sends after its line is read and dropped only up to a limit; past that only its
// hang-up is watched, so the client is made to wait on its full buffer and the loop stays idle
// meanwhile. Its hang-up is still seen.
TEST_P(ServeFlood, BytesAfterTheLineAreReadOnlyUpToALimit) {
  const FloodCase& c = GetParam();
  home_.set_directives("hang run\n");
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  bool ready = false, gone = false;
  long counted = -1;
  std::size_t written = 0;
  ASSERT_TRUE(run_with([&] {
    Says says = first_active_second_queued(c.queued);
    ready = says.ready;
    Fd& flooder = c.queued ? says.second : says.first;
    const long before = passes;
    written = flood(flooder.get(), 500ms);
    counted = passes - before;
    flooder.reset();
    gone = status_until([&](const nlohmann::json& s) {
      const auto& requests = s["backend"]["requests"];
      return c.queued ? requests["active"] == "first" && requests["queued"].empty()
                      : requests["active"].is_null();
    });
  }));
  EXPECT_TRUE(ready);
  EXPECT_LT(written, std::size_t{1} << 20) << "the client's writes never stayed blocked";
  // A few passes for what happens; reading all of a mebibyte a chunk a pass makes over a hundred.
  EXPECT_GE(counted, 0);
  EXPECT_LT(counted, 50);
  EXPECT_TRUE(gone);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeFlood,
                         ::testing::Values(FloodCase{"Active", false}, FloodCase{"Queued", true}),
                         [](const auto& info) { return info.param.name; });

// ---- hang-ups behind unread bytes ---------------------------------------------------------------

struct HangUpCase {
  const char* name;
  bool queued;  // the client is queued behind another request (else it is the active one)
  bool close;   // it closes its connection (else it shuts down its sending side)
};
void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class ServeHangUps : public ServeWaits, public ::testing::WithParamInterface<HangUpCase> {};

// A client whose line is complete sends a byte more and then hangs up: the byte is read and
// dropped and the hang-up counts as a close. A queued request is dropped without a reply, an
// active one is cancelled. With the pass interval far longer than the bound, only the hang-up
// itself can wake the loop in time.
TEST_P(ServeHangUps, BytesAfterTheLineDoNotHideTheHangUp) {
  const HangUpCase& c = GetParam();
  home_.set_directives("hang run\n");
  bool ready = false, gone = false, unanswered = false;
  nlohmann::json reply;
  ASSERT_TRUE(run_with([&] {
    Says says = first_active_second_queued(c.queued);
    ready = says.ready;
    Fd& watched = c.queued ? says.second : says.first;
    send_all(watched.get(), "x");
    if (c.close) {
      watched.reset();
    } else {
      ::shutdown(watched.get(), SHUT_WR);
    }
    gone = status_until([&](const nlohmann::json& s) {
      const auto& requests = s["backend"]["requests"];
      return c.queued ? requests["active"] == "first" && requests["queued"].empty()
                      : requests["active"].is_null();
    });
    if (c.close) return;
    if (c.queued) {
      unanswered = ends_without_reply(watched.get(), kBound);
    } else {
      reply = nlohmann::json::parse(read_line(watched.get(), kBound).value_or("null"));
    }
  }));
  EXPECT_TRUE(ready);
  EXPECT_TRUE(gone);
  if (c.close) return;
  if (c.queued) {
    EXPECT_TRUE(unanswered);
  } else {
    EXPECT_EQ(reply, error_reply("first", "cancelled", "request disconnected or timed out"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeHangUps,
                         ::testing::Values(HangUpCase{"QueuedShutsDown", true, false},
                                           HangUpCase{"QueuedCloses", true, true},
                                           HangUpCase{"ActiveShutsDown", false, false},
                                           HangUpCase{"ActiveCloses", false, true}),
                         [](const auto& info) { return info.param.name; });

// ---- stop signals while descriptors are ready
// ----------------------------------------------------

// Two clients whose lines are complete, a second apart, each send one byte more 0.3 s after their
// line and then shut down their sending side. Neither keeps the wait from sleeping, and a stop
// signal then ends the loop within a pass.
TEST_F(ServeWaits, ClientsHangingUpBehindBytesNeitherSpinTheLoopNorHoldBackAStop) {
  options_.limits.pass_sleep = 300ms;
  home_.set_directives("hang run\n");
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  long counted = -1, at_signal = -1;
  const SignalRun run = run_with_stop_signal([&](pthread_t loop) {
    auto say_then_hang_up_behind_a_byte = [&](const std::string& id) {
      Fd fd = connect();
      send_all(fd.get(), say_line(id, "Hello") + "\n");
      std::this_thread::sleep_for(300ms);
      send_all(fd.get(), "x");
      ::shutdown(fd.get(), SHUT_WR);
      return fd;
    };
    Fd first = say_then_hang_up_behind_a_byte("first");
    std::this_thread::sleep_for(700ms);
    Fd second = say_then_hang_up_behind_a_byte("second");
    const long before = passes;
    std::this_thread::sleep_for(1s);
    counted = passes - before;
    at_signal = passes;
    ::pthread_kill(loop, SIGUSR1);
  });
  EXPECT_TRUE(run.result) << run.result.error().render();
  // A few passes for what happens; a spinning loop makes thousands.
  EXPECT_GE(counted, 0);
  EXPECT_LT(counted, 50);
  EXPECT_TRUE(run.by_itself);
  EXPECT_LE(passes - at_signal, 2) << "the wait the signal ended, and at most one begun before it";
}

// A service manager stops a unit by signalling all of its processes, children first: a child may
// die of the stop before our own signal is seen. Here that order is made certain: after a wait
// (ended by a connection made for that), the child's whole group gets SIGTERM, and only once the
// child has ended (its exit descriptor readable) does the loop get its own stop signal, either at
// once or a moment later within the grace. Either way the client is told the daemon stopped.
struct StopRaceCase {
  const char* name;
  bool playing;       // the request is being played (else it is being synthesised)
  bool signal_later;  // our own signal comes a moment after the child has been seen dead
};
void PrintTo(const StopRaceCase& c, std::ostream* os) { *os << c.name; }

class ServeStopRace : public ServeWaits, public ::testing::WithParamInterface<StopRaceCase> {};

TEST_P(ServeStopRace, AChildDeadOfTheStopBeforeOurSignalIsAnOrdinaryStop) {
  const StopRaceCase& c = GetParam();
  // Long enough that the late signal always comes within it, however loaded the machine.
  options_.limits.stop_signal_grace = kBound;
  FakeBin bin({"pw-play"});
  const std::string player_pids = prepare_victim(c.playing);

  std::atomic<bool> armed{false}, child_ended{false};
  options_.after_wait = [&] {
    if (!armed.exchange(false)) return;
    if (!victim_child_dies_of_sigterm(c.playing)) return;
    child_ended = true;
    if (!c.signal_later) ::raise(SIGUSR1);  // on the loop's own thread
  };
  nlohmann::json reply;
  bool started = false;
  const SignalRun run = run_with_stop_signal([&](pthread_t loop) {
    Fd fd = connect();
    send_all(fd.get(), say_line("victim", "Hello", !c.playing) + "\n");
    started = victim_started(c.playing, player_pids);
    armed = true;
    Fd wakes_the_loop = connect();
    if (c.signal_later) {
      const auto limit = Clock::now() + kBound;
      while (!child_ended && Clock::now() < limit) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      ::pthread_kill(loop, SIGUSR1);
    }
    reply = nlohmann::json::parse(read_line(fd.get(), kBound).value_or("null"));
  });
  EXPECT_TRUE(run.result) << run.result.error().render();
  EXPECT_TRUE(started);
  EXPECT_TRUE(child_ended);
  EXPECT_EQ(reply, error_reply("victim", "cancelled", "daemon stopped"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeStopRace,
                         ::testing::Values(StopRaceCase{"WhileSynthesising", false, false},
                                           StopRaceCase{"WhilePlaying", true, false},
                                           StopRaceCase{"WhilePlayingWithTheSignalALittleLater",
                                                        true, true}),
                         [](const auto& info) { return info.param.name; });

// While a child that died of a stop signal waits for ours, the loop serves everyone else: a
// status request sent after the death is answered while the death is still unreported, and the
// dying request is still the active one. The grace here is an hour, so what ends it is what the
// row names: our own signal, a cancel or the client's hang-up (each as for any active request),
// or, with a short grace, its end, after which the death is reported as a failure.
enum class GraceEnd { StopSignal, Cancel, HangUp, GracePasses };

struct GraceCase {
  const char* name;
  bool playing;  // the playback child dies (else the synthesis worker)
  GraceEnd end;
  nlohmann::json reply;  // what the dying request's client is told (null: it hung up)
};
void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

class ServeStopGrace : public ServeWaits, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(ServeStopGrace, OtherClientsAreServedWhileADeadChildWaitsForOurSignal) {
  const GraceCase& c = GetParam();
  options_.limits.stop_signal_grace = c.end == GraceEnd::GracePasses ? 200ms : 1h;
  FakeBin bin({"pw-play"});
  const std::string player_pids = prepare_victim(c.playing);

  // On the loop's own thread, between two passes: the child dies of SIGTERM, and has ended
  // before the next pass looks at it.
  std::atomic<bool> armed{false}, child_ended{false};
  options_.after_wait = [&] {
    if (!armed.exchange(false)) return;
    child_ended = victim_child_dies_of_sigterm(c.playing);
  };
  nlohmann::json reply, status, cancelled;
  bool started = false, unanswered_meanwhile = false, gone = false;
  const SignalRun run = run_with_stop_signal([&](pthread_t loop) {
    Fd victim = connect();
    send_all(victim.get(), say_line("victim", "Hello", !c.playing) + "\n");
    started = victim_started(c.playing, player_pids);
    armed = true;
    Fd wakes_the_loop = connect();
    const auto limit = Clock::now() + kBound;
    while (!child_ended && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    if (c.end != GraceEnd::GracePasses) {
      status = ask(status_line("meanwhile"));
      pollfd p{victim.get(), POLLIN, 0};
      unanswered_meanwhile = ::poll(&p, 1, 0) == 0;
    }
    switch (c.end) {
      case GraceEnd::StopSignal:
        ::pthread_kill(loop, SIGUSR1);
        break;
      case GraceEnd::Cancel:
        cancelled = ask(cancel_line("canceller", std::string("victim")));
        break;
      case GraceEnd::HangUp:
        victim.reset();
        gone = status_until(
            [](const nlohmann::json& s) { return s["backend"]["requests"]["active"].is_null(); });
        break;
      case GraceEnd::GracePasses:
        break;
    }
    if (victim) reply = nlohmann::json::parse(read_line(victim.get(), kBound).value_or("null"));
    if (c.end != GraceEnd::StopSignal) ::pthread_kill(loop, SIGUSR1);
  });
  EXPECT_TRUE(run.result) << run.result.error().render();
  EXPECT_TRUE(run.by_itself);
  EXPECT_TRUE(started);
  EXPECT_TRUE(child_ended);
  if (c.end != GraceEnd::GracePasses) {
    EXPECT_EQ(status["id"], "meanwhile") << status;
    EXPECT_EQ(status["backend"]["requests"]["active"], "victim") << status;
    EXPECT_TRUE(unanswered_meanwhile);
  }
  if (c.end == GraceEnd::Cancel) {
    EXPECT_EQ(cancelled["type"], "cancelled") << cancelled;
    EXPECT_EQ(cancelled["count"], 1) << cancelled;
  }
  if (c.end == GraceEnd::HangUp) {
    EXPECT_TRUE(gone);
  } else {
    EXPECT_EQ(reply, c.reply);
  }
}

const nlohmann::json kDaemonStopped = error_reply("victim", "cancelled", "daemon stopped");
const nlohmann::json kCancelled = error_reply("victim", "cancelled", "speech request cancelled");

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeStopGrace,
    ::testing::Values(GraceCase{"WorkerThenOurSignal", false, GraceEnd::StopSignal, kDaemonStopped},
                      GraceCase{"WorkerThenCancel", false, GraceEnd::Cancel, kCancelled},
                      GraceCase{"WorkerThenHangUp", false, GraceEnd::HangUp, nullptr},
                      GraceCase{"WorkerGracePasses", false, GraceEnd::GracePasses,
                                error_reply("victim", "runtime",
                                            "connection closed before a complete response")},
                      GraceCase{"PlayerThenOurSignal", true, GraceEnd::StopSignal, kDaemonStopped},
                      GraceCase{"PlayerThenCancel", true, GraceEnd::Cancel, kCancelled},
                      GraceCase{"PlayerThenHangUp", true, GraceEnd::HangUp, nullptr},
                      GraceCase{"PlayerGracePasses", true, GraceEnd::GracePasses,
                                error_reply("victim", "playback",
                                            "playback worker exited: signal: 15 (SIGTERM)")}),
    [](const auto& info) { return info.param.name; });

// ---- requests that come after the worker died ----------------------------------------------

// The worker fails at the moment the loop sees it die, though its death is reported only when
// the grace ends, when it is reaped, or when our own stop signal comes. Meanwhile status shows no
// ready worker and none loading, and the request it was synthesising is still the active one. The
// requests active and queued when the loop saw the death get its error; one queued after is not
// failed by it: it waits, and a new worker serves it once the death is reported, unless our own
// stop signal comes first and stops every request. A worker that dies before it got ready still
// ends the loop, and then every request gets its error.
enum class Doing {
  Idle,
  Synthesising,  // "victim" is active, "bystander" queued
  Loading,       // "bystander" is queued
};

enum class DeathEnd {
  GracePasses,  // a short grace ends
  Reaped,       // it exited with a status, and its reap is held until the late request waits
  OurSignal,    // our own stop signal comes within an hour's grace
};

struct DeathCase {
  const char* name;
  Doing doing;  // what the worker was doing when it died
  int signal;   // sent to its group
  DeathEnd end;
};
void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class ServeWorkerDeath : public ServeWaits, public ::testing::WithParamInterface<DeathCase> {};

// Whether `pid`, a child of this process, ends within `bound`, whether the loop has reaped it by
// then or not. (A zombie leader is not enough: the rest of its threads may still hold its pipes.)
bool wait_ended(pid_t pid, std::chrono::milliseconds bound) {
  const auto limit = Clock::now() + bound;
  do {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(5ms);
  } while (Clock::now() < limit);
  return false;
}

TEST_P(ServeWorkerDeath, ARequestQueuedAfterItWaitsForTheNextWorker) {
  const DeathCase& c = GetParam();
  const bool synthesising = c.doing == Doing::Synthesising;
  const bool loading = c.doing == Doing::Loading;
  options_.limits.stop_signal_grace = c.end == DeathEnd::GracePasses ? 1s : 1h;
  if (c.end == DeathEnd::Reaped) {
    // The worker's own process outlives the program it runs, which the signal ends, and then
    // exits with a status of its own.
    const std::string worker = home_.root() + "/exiting-worker";
    write_file(
        worker,
        "#!/bin/sh\ntrap : TERM INT\n" + shell_quote(kestrune_binary()) + " \"$@\"\nexit 3\n",
        0755);
    options_.self_program = worker;
    // A child whose reap was held is looked at every interval once it is let go.
    options_.limits.pass_sleep = 50ms;
  }
  home_.set_directives(synthesising ? "hang run\n" : loading ? "hang model_load\n" : "");
  // A loading worker is killed only once it has come as far as the model.
  const std::string provider_log = home_.root() + "/provider.log";
  env_.set("AUDIOCPP_FAKE_LOG", provider_log);
  const auto model_loading = [&] {
    const auto limit = Clock::now() + kBound;
    auto seen = [&] {
      for (const std::string& line : read_lines(provider_log))
        if (line.starts_with("model_load ")) return true;
      return false;
    };
    while (!seen() && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    return seen();
  };
  const bool exact = c.end != DeathEnd::GracePasses;  // the death is surely not reported yet
  // Copies, so that a member missing from a reply reads as null.
  const auto dying = [](nlohmann::json s) {
    const auto& requests = s["backend"]["requests"];
    return requests["worker_ready"] == false && requests["loading"] == false;
  };
  const auto victim_active = [&](nlohmann::json s) {
    return s["backend"]["requests"]["active"] ==
           (synthesising ? nlohmann::json("victim") : nullptr);
  };
  const auto queued = [&](nlohmann::json s, bool late) {
    nlohmann::json ids = nlohmann::json::array();
    if (c.doing != Doing::Idle) ids.push_back("bystander");
    if (late) ids.push_back("late");
    return s["backend"]["requests"]["queued"] == ids;
  };
  bool ready = false, died = false, late_waits = true;
  nlohmann::json meanwhile, waiting, victim_reply, bystander_reply, late_reply;
  const SignalRun run = run_with_stop_signal([&](pthread_t loop) {
    ready = loading ? model_loading() : status_until([](const nlohmann::json& s) {
      return s["backend"]["requests"]["worker_ready"] == true;
    });
    const std::optional<pid_t> worker = child_running("__request-worker");
    if (!ready || !worker) return;
    std::optional<HeldReaps> held;
    if (c.end == DeathEnd::Reaped) held.emplace(Clock::now() + 1h);
    Fd victim, bystander;
    if (synthesising) {
      victim = connect();
      send_all(victim.get(), say_line("victim", "Hello") + "\n");
    }
    if (c.doing != Doing::Idle) {
      bystander = connect();
      send_all(bystander.get(), say_line("bystander", "Hello") + "\n");
      if (!status_until(
              [&](const nlohmann::json& s) { return victim_active(s) && queued(s, false); }))
        return;
    }
    // The next worker synthesises. (A loading worker may not have read them yet.)
    if (synthesising) home_.set_directives("");
    ::kill(-*worker, c.signal);
    died = wait_ended(*worker, kBound);
    // The pass that answers this has seen the death by its end at the latest, so what is sent
    // after the answer comes to the loop after it saw the death.
    (void)ask(status_line("after-the-death"));
    meanwhile = ask(status_line("meanwhile"));
    Fd late = connect();
    send_all(late.get(), say_line("late", "Hello") + "\n");
    if (exact) {
      late_waits = status_until([&](const nlohmann::json& s) { return queued(s, true); });
      waiting = ask(status_line("waiting"));
      held.reset();
      if (c.end == DeathEnd::OurSignal) ::pthread_kill(loop, SIGUSR1);
    }
    late_reply = nlohmann::json::parse(read_line(late.get(), kBound).value_or("null"));
    if (synthesising)
      victim_reply = nlohmann::json::parse(read_line(victim.get(), kBound).value_or("null"));
    if (bystander)
      bystander_reply = nlohmann::json::parse(read_line(bystander.get(), kBound).value_or("null"));
    if (c.end != DeathEnd::OurSignal) ::pthread_kill(loop, SIGUSR1);
  });
  const std::string death = "connection closed before a complete response";
  if (loading && c.end != DeathEnd::OurSignal) {
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().render(), "initialize synthesis worker: " + death);
  } else {
    EXPECT_TRUE(run.result) << run.result.error().render();
  }
  EXPECT_TRUE(run.by_itself);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(died);
  EXPECT_EQ(meanwhile["id"], "meanwhile") << meanwhile;
  EXPECT_TRUE(dying(meanwhile)) << meanwhile;
  if (exact) {
    EXPECT_TRUE(victim_active(meanwhile)) << meanwhile;
    EXPECT_TRUE(queued(meanwhile, false)) << meanwhile;
    EXPECT_TRUE(late_waits);
    // No second worker while the first one's death is unreported.
    EXPECT_TRUE(dying(waiting)) << waiting;
    EXPECT_TRUE(victim_active(waiting)) << waiting;
  }
  // What the requests waiting for the dead worker are told.
  auto told = [&](const std::string& id) {
    return c.end == DeathEnd::OurSignal ? error_reply(id, "cancelled", "daemon stopped")
                                        : error_reply(id, "runtime", death);
  };
  if (c.end == DeathEnd::OurSignal || loading) {
    EXPECT_EQ(late_reply, told("late"));
  } else {
    EXPECT_EQ(late_reply["type"], "synthesis") << late_reply;
    EXPECT_EQ(late_reply["id"], "late") << late_reply;
  }
  if (synthesising) {
    EXPECT_EQ(victim_reply, told("victim"));
  }
  if (c.doing != Doing::Idle) {
    EXPECT_EQ(bystander_reply, told("bystander"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeWorkerDeath,
    ::testing::Values(
        DeathCase{"IdleKilledBySigterm", Doing::Idle, SIGTERM, DeathEnd::GracePasses},
        DeathCase{"IdleKilledBySigint", Doing::Idle, SIGINT, DeathEnd::GracePasses},
        DeathCase{"SynthesisingKilledBySigterm", Doing::Synthesising, SIGTERM,
                  DeathEnd::GracePasses},
        DeathCase{"SynthesisingKilledBySigint", Doing::Synthesising, SIGINT, DeathEnd::GracePasses},
        DeathCase{"SynthesisingExitsWithAStatus", Doing::Synthesising, SIGTERM, DeathEnd::Reaped},
        DeathCase{"SynthesisingKilledThenOurSignal", Doing::Synthesising, SIGTERM,
                  DeathEnd::OurSignal},
        DeathCase{"IdleKilledThenOurSignal", Doing::Idle, SIGINT, DeathEnd::OurSignal},
        DeathCase{"LoadingExitsWithAStatus", Doing::Loading, SIGTERM, DeathEnd::Reaped},
        DeathCase{"LoadingKilledThenOurSignal", Doing::Loading, SIGTERM, DeathEnd::OurSignal}),
    [](const auto& info) { return info.param.name; });

// ---- a child that has ended but cannot be reaped yet ------------------------------------------

// A tracer can hold a child that has ended: its exit descriptor is readable, but it cannot be
// reaped. The loop then looks at it every pass interval instead, not through the descriptor, and
// reports its death once it is reaped. A loop that spun on the descriptor would make thousands of
// passes during the hold.
struct HeldCase {
  const char* name;
  bool playing;  // the playback child (else the synthesis worker) is killed and held
  nlohmann::json reply;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class ServeHeldChild : public ServeWaits, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(ServeHeldChild, IsLookedAtEveryIntervalUntilReaped) {
  const HeldCase& c = GetParam();
  constexpr int kHeldIntervals = 10;
  options_.limits.pass_sleep = 50ms;
  // Only the reap can tell how the child died: the grace must not end the wait for it.
  options_.limits.stop_signal_grace = 1h;
  FakeBin bin({"pw-play"});
  const std::string player_pids = prepare_victim(c.playing);
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  bool started = false;
  long counted = -1;
  nlohmann::json reply;
  ASSERT_TRUE(run_with([&] {
    Fd victim = connect();
    send_all(victim.get(), say_line("victim", "Hello", !c.playing) + "\n");
    started = victim_started(c.playing, player_pids);
    const std::optional<pid_t> child =
        child_running(c.playing ? "__voice-playback" : "__request-worker");
    if (!child) return;
    HeldReaps held(Clock::now() + kHeldIntervals * options_.limits.pass_sleep);
    const long before = passes;
    ::kill(-*child, SIGKILL);
    reply = nlohmann::json::parse(read_line(victim.get(), kBound).value_or("null"));
    counted = passes - before;
  }));
  EXPECT_TRUE(started);
  EXPECT_EQ(reply, c.reply);
  EXPECT_GE(counted, 0);
  EXPECT_LE(counted, kHeldIntervals + 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeHeldChild,
    ::testing::Values(
        HeldCase{"Worker", false,
                 error_reply("victim", "runtime", "connection closed before a complete response")},
        HeldCase{"Player", true,
                 error_reply("victim", "playback", "playback worker exited: signal: 9 (SIGKILL)")}),
    [](const auto& info) { return info.param.name; });

// ---- a child whose reap is held ----------------------------------------------------------------

// A tracer can hold a dead child unreapable for as long as it likes. Ending such a child (by a
// cancel, the client's hang-up, the end of a dying worker's grace, or the orderly stop) kills it
// as ever, but the loop never waits for its reap: it serves everyone else meanwhile and reaps the
// child once the hold ends, and a stop waits for it at most one grace, then leaves it to the
// system. The hold lasts until the test lets go (or, so that a loop that waits for it cannot hang
// the test, until kHold); it comes from the test's seam in the reap, or from a real tracer.
constexpr auto kHold = 3 * kBound;

enum class Ending { Cancel, HangUp, GraceEnds, StopSignal };
enum class Holder { Seam, Tracer };

struct HeldReapCase {
  const char* name;
  bool playing;  // the playback child is held (else the synthesis worker)
  Ending ending;
  nlohmann::json reply;  // what the victim's client is told (null: it hung up)
};
void PrintTo(const HeldReapCase& c, std::ostream* os) { *os << c.name; }

// The hold on one child's reap, by either holder; held() is false where a tracer is refused.
class ReapHold {
 public:
  ReapHold(Holder holder, pid_t pid) {
    if (holder == Holder::Seam) {
      seam_.emplace(Clock::now() + kHold, pid);
    } else {
      tracer_.emplace(pid, std::chrono::duration_cast<std::chrono::milliseconds>(kHold));
    }
  }
  bool held() const { return !tracer_ || tracer_->attached(); }
  std::string why() const { return tracer_ ? tracer_->why() : ""; }
  void release() {
    if (seam_) seam_->release();
    if (tracer_) tracer_->release();
  }

 private:
  std::optional<HeldReaps> seam_;
  std::optional<Tracer> tracer_;
};

class ServeHeldReap : public ServeWaits,
                      public ::testing::WithParamInterface<std::tuple<HeldReapCase, Holder>> {};

TEST_P(ServeHeldReap, NeverStallsTheLoop) {
  const auto& [c, holder] = GetParam();
  options_.limits.pass_sleep = 50ms;
  options_.limits.stop_signal_grace = 200ms;
  FakeBin bin({"pw-play"});
  const std::string player_pids = prepare_victim(c.playing);
  const bool stops = c.ending == Ending::StopSignal;

  // Outlives the loop: a tracer ends only once the child it traces has.
  std::optional<ReapHold> hold;
  std::optional<pid_t> child;
  nlohmann::json reply, cancelled;
  bool started = false, served = false, held_meanwhile = false, reaped = false;
  auto client = [&](pthread_t loop) {
    Fd victim = connect();
    send_all(victim.get(), say_line("victim", "Hello", !c.playing) + "\n");
    started = victim_started(c.playing, player_pids);
    child = child_running(c.playing ? "__voice-playback" : "__request-worker");
    if (!started || !child) return;
    hold.emplace(holder, *child);
    if (!hold->held()) return;
    switch (c.ending) {
      case Ending::Cancel:
        cancelled = ask(cancel_line("canceller", std::string("victim")));
        break;
      case Ending::HangUp:
        victim.reset();
        break;
      case Ending::GraceEnds:
        ::kill(-*child, SIGKILL);
        break;
      case Ending::StopSignal:
        ::pthread_kill(loop, SIGUSR1);
        break;
    }
    if (victim) reply = nlohmann::json::parse(read_line(victim.get(), kBound).value_or("null"));
    if (stops) return;
    served = status_until(
        [](const nlohmann::json& s) { return s["backend"]["requests"]["active"].is_null(); });
    held_meanwhile = wait_our_zombie(*child, kBound);
    hold->release();
    reaped = wait_gone(*child, kBound);
  };
  const SignalRun run = run_with_stop_signal([&](pthread_t loop) {
    client(loop);
    ::pthread_kill(loop, SIGUSR1);  // again, for the rows that did not stop it
  });
  if (hold && !hold->held()) GTEST_SKIP() << hold->why();
  EXPECT_TRUE(run.result) << run.result.error().render();
  EXPECT_TRUE(started);
  ASSERT_TRUE(child);
  EXPECT_TRUE(run.by_itself);
  EXPECT_EQ(reply, c.reply);
  if (c.ending == Ending::Cancel) {
    EXPECT_EQ(cancelled["count"], 1) << cancelled;
  }
  if (stops) {
    // Left to the system, which is the test here.
    EXPECT_TRUE(our_zombie(*child));
    hold->release();
    EXPECT_TRUE(reap_within(*child, kBound));
  } else {
    EXPECT_TRUE(served);
    EXPECT_TRUE(held_meanwhile);
    EXPECT_TRUE(reaped);
  }
}

const nlohmann::json kVictimCancelled =
    error_reply("victim", "cancelled", "speech request cancelled");
const nlohmann::json kVictimStopped = error_reply("victim", "cancelled", "daemon stopped");

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeHeldReap,
    ::testing::Combine(
        ::testing::Values(
            HeldReapCase{"WorkerCancelled", false, Ending::Cancel, kVictimCancelled},
            HeldReapCase{"WorkerHungUp", false, Ending::HangUp, nullptr},
            HeldReapCase{
                "WorkerGraceEnds", false, Ending::GraceEnds,
                error_reply("victim", "runtime", "connection closed before a complete response")},
            HeldReapCase{"WorkerDaemonStops", false, Ending::StopSignal, kVictimStopped},
            HeldReapCase{"PlayerCancelled", true, Ending::Cancel, kVictimCancelled},
            HeldReapCase{"PlayerHungUp", true, Ending::HangUp, nullptr},
            HeldReapCase{"PlayerDaemonStops", true, Ending::StopSignal, kVictimStopped}),
        ::testing::Values(Holder::Seam, Holder::Tracer)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Holder::Seam ? "_seam" : "_tracer");
    });

// ---- an idle loop ------------------------------------------------------------------------------

// With the worker ready and no client, nothing is pending: the loop waits without a time limit,
// with the program's own pass interval.
TEST_F(ServeWaits, AnIdleLoopSleepsUntilSomethingHappens) {
  if (!exit_descriptors_available())
    GTEST_SKIP() << "no exit descriptors here: the loop must look at its worker every interval";
  options_.limits = request_service::ServeLimits{};
  std::atomic<long> passes{0};
  options_.after_wait = [&] { ++passes; };
  bool ready = false;
  long counted = -1;
  ASSERT_TRUE(run_with([&] {
    ready = status_until(
        [](const nlohmann::json& s) { return s["backend"]["requests"]["worker_ready"] == true; });
    const long before = passes;
    std::this_thread::sleep_for(1s);
    counted = passes - before;
  }));
  EXPECT_TRUE(ready);
  // A pass every interval would make a hundred.
  EXPECT_GE(counted, 0);
  EXPECT_LE(counted, 2);
}

}  // namespace
}  // namespace kestrune::testing
