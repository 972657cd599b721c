// The daemon under faults: crowds of clients, clients that hang up at every stage, a worker that
// dies, signals from a service manager, and a daemon killed outright.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "serve_fixture.hpp"
#include "support/daemon_support.hpp"
#include "support/tracer.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

nlohmann::json error_reply(const std::string& id, const std::string& code,
                           const std::string& message) {
  return {{"protocol", 1}, {"id", id}, {"type", "error"}, {"code", code}, {"message", message}};
}

// The processes below `root`, each listed after everything below it: the order in which a
// service manager's stop reaches them, children first.
std::vector<pid_t> descendants_children_first(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's pid.
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1)
      children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> order;
  auto visit = [&](auto& self, pid_t pid) -> void {
    for (pid_t child : children[pid]) {
      self(self, child);
      order.push_back(child);
    }
  };
  visit(visit, root);
  return order;
}

// A killed worker shows as the end of its output, or as its exit when the last read came just
// before it died.
bool worker_gone_reply(const nlohmann::json& reply, const std::string& id) {
  return reply.is_object() && reply["id"] == id && reply["type"] == "error" &&
         reply["code"] == "runtime" &&
         (reply["message"] == "connection closed before a complete response" ||
          reply["message"] == "synthesis worker exited: signal: 9 (SIGKILL)");
}

class ServeFaults : public ServeTest {
 protected:
  Fd send_say(const std::string& id, bool no_play = true) {
    Fd fd = connect_raw(socket());
    send_all(fd.get(), say_line(id, "Hello there", no_play) + "\n");
    return fd;
  }
  void wait_active(const std::string& id) {
    ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
      return parse(reply)["backend"]["requests"]["active"] == id;
    }));
  }
  std::string player_pids_file() const { return home_->root() + "/players.pids"; }
  // The pids of the fake players started so far.
  std::vector<pid_t> player_pids() const {
    std::vector<pid_t> pids;
    for (const auto& line : read_lines(player_pids_file()))
      pids.push_back(static_cast<pid_t>(std::stoi(line.substr(line.find(' ') + 1))));
    return pids;
  }
  // Waits until a player has started.
  bool wait_player() const {
    for (int i = 0; i < 500; ++i) {
      if (!player_pids().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(ServeFaults, FiftyClientsAtOnceEachGetOneWellFormedReply) {
  start_daemon();
  constexpr int kClients = 50;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      Fd fd = connect_raw(socket());
      if (!fd) return;
      send_all(fd.get(), say_line("c" + std::to_string(i), "Hello") + "\n");
      auto line = read_line(fd.get(), 60s);
      if (line) replies[i] = *line;
      // Nothing more may follow the one reply.
      if (read_line(fd.get(), 100ms)) replies[i] += " and more";
    });
  for (auto& t : threads) t.join();
  int spoken = 0;
  for (int i = 0; i < kClients; ++i) {
    const auto reply = parse(replies[i]);
    ASSERT_TRUE(reply.is_object()) << "client " << i << ": " << replies[i];
    if (reply["type"] == "synthesis") {
      EXPECT_EQ(reply["id"], "c" + std::to_string(i));
      ++spoken;
    } else {
      EXPECT_EQ(reply["type"], "error") << reply;
      EXPECT_EQ(reply["code"], "busy") << reply;
    }
  }
  EXPECT_GT(spoken, 0);
  EXPECT_EQ(parse(round_trip(socket(), status_line()))["backend"]["requests"]["worker_ready"],
            true);
  EXPECT_EQ(parse(round_trip(socket(), say_line("after", "Hi")))["type"], "synthesis");
}

TEST_F(ServeFaults, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
  Daemon& daemon = start_daemon();
  // Room for what the daemon holds now (more under a sanitizer's runtime) and four connections
  // more: the silent clients below then wait for the read limit in a few rounds, not many.
  std::error_code ec;
  rlim_t held = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++held;
  ASSERT_GT(held, 0u);
  const rlimit few{held + 4, held + 4};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<Fd> silent;
  for (int i = 0; i < 14; ++i) silent.push_back(connect_raw(socket()));
  ASSERT_TRUE(wait_for_status(
      socket(),
      [](const std::string& reply) { return reply.find("\"running\":true") != std::string::npos; },
      15s))
      << daemon.stderr_text();
  silent.clear();
  const std::string err = daemon.stderr_text();
  EXPECT_NE(err.find("kestrune: accept daemon connection: Too many open files"), std::string::npos)
      << err;
  EXPECT_EQ(parse(round_trip(socket(), say_line("after", "Hi")))["type"], "synthesis");
}

TEST_F(ServeFaults, ClientsHangingUpWhileReadQueuedActiveAndPlaying) {
  use_home("hang run\n");
  start_daemon();
  // While read: half a line, then gone.
  {
    Fd fd = connect_raw(socket());
    send_all(fd.get(), "{\"protocol\":1,");
  }
  // Active (hanging in synthesis) and queued, then both hang up.
  const auto worker = daemon_->worker_pid();
  ASSERT_TRUE(worker);
  {
    Fd active = send_say("active");
    wait_active("active");
    EXPECT_EQ(staged_files(home_->state_dir()).size(), 1u);
    Fd queued = send_say("queued");
    ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
      return parse(reply)["backend"]["requests"]["queued"].size() == 1;
    }));
  }
  ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
    const auto requests = parse(reply)["backend"]["requests"];
    return requests["active"].is_null() && requests["queued"].empty();
  }));
  EXPECT_TRUE(wait_gone(*worker));  // the hung-up active request took its worker with it
  EXPECT_TRUE(staged_files(home_->root()).empty());
  // The loop reaps a child it killed on a later pass, as soon as the child's end is seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!zombie_children(daemon_->pid()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(zombie_children(daemon_->pid()).empty());
}

TEST_F(ServeFaults, AClientHangingUpDuringPlaybackStopsThePlayer) {
  home_->env["FAKE_PLAYER_PIDS"] = player_pids_file();
  home_->env["FAKE_PW_PLAY_SLEEP"] = "30";
  start_daemon();
  {
    Fd fd = send_say("playing", false);
    ASSERT_TRUE(wait_player());
  }
  for (pid_t pid : player_pids()) EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(wait_no_process_mentioning("__voice-playback"));
  EXPECT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
    return parse(reply)["backend"]["requests"]["active"].is_null();
  }));
  EXPECT_TRUE(staged_files(home_->root()).empty());
  EXPECT_TRUE(exists(home_->state_dir() + "/last.wav"));
}

// The pause service acknowledges the hold, says one line more while the player plays, and hangs
// up: the playback child drops the line, sees the hang-up behind it, and kills the player.
TEST_F(ServeFaults, APauseServiceHangingUpBehindALineMoreStopsThePlayer) {
  home_->env["FAKE_PLAYER_PIDS"] = player_pids_file();
  // Far longer than the bounds here, and bounded itself: a player left to run fails the test.
  home_->env["FAKE_PW_PLAY_SLEEP"] = "25";
  FakeBrevask service(home_->xdg_runtime_dir() + "/brevask/control.sock", "say_and_close",
                      {"--delay", "1"});
  start_daemon();
  Fd client = send_say("held", false);
  EXPECT_EQ(parse(read_line(client.get(), 15s)),
            error_reply("held", "playback", "playback worker exited: exit status: 1"));
  EXPECT_TRUE(service.event_time("closing"));
  for (pid_t pid : player_pids()) EXPECT_TRUE(wait_gone(pid));
}

TEST_F(ServeFaults, TheReplyWaitsForThePlayerAndAFailingPlayerIsReported) {
  home_->env["FAKE_PW_PLAY_EXIT"] = "1";
  home_->env["FAKE_APLAY_EXIT"] = "1";
  start_daemon();
  EXPECT_EQ(parse(round_trip(socket(), say_line("p", "Hello", false))),
            error_reply("p", "playback", "playback worker exited: exit status: 1"));
}

TEST_F(ServeFaults, AWorkerKilledMidRequestFailsItsClientsAndIsReplaced) {
  use_home("hang run\n");
  start_daemon();
  const auto worker = daemon_->worker_pid();
  ASSERT_TRUE(worker);
  Fd active = send_say("victim");
  wait_active("victim");
  Fd queued = send_say("bystander");
  ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
    return parse(reply)["backend"]["requests"]["queued"].size() == 1;
  }));
  home_->set_directives("");  // the next worker synthesises normally
  ASSERT_EQ(::kill(*worker, SIGKILL), 0);
  const auto victim = parse(read_line(active.get()));
  EXPECT_TRUE(worker_gone_reply(victim, "victim")) << victim;
  const auto bystander = parse(read_line(queued.get()));
  EXPECT_TRUE(worker_gone_reply(bystander, "bystander")) << bystander;
  EXPECT_TRUE(staged_files(home_->root()).empty());
  const auto status = parse(round_trip(socket(), status_line()));
  EXPECT_EQ(status["backend"]["requests"]["worker_ready"], false);
  EXPECT_EQ(status["sample_rate"], 44100);  // the last ready worker's description stays
  EXPECT_EQ(parse(round_trip(socket(), say_line("next", "Hi")))["type"], "synthesis");
  EXPECT_NE(daemon_->worker_pid(), worker);
}

TEST_F(ServeFaults, AWorkerDyingBeforeItIsReadyEndsTheDaemon) {
  use_home("fail model_load\n");
  Daemon& daemon = start_daemon(false);
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_NE(daemon.stderr_text().find("kestrune: initialize synthesis worker: "), std::string::npos)
      << daemon.stderr_text();
  EXPECT_FALSE(exists(socket()));
}

TEST_F(ServeFaults, QueuedClientsOfAWorkerThatNeverGotReadyGetRuntimeErrors) {
  use_home("hang model_load\n");
  Daemon& daemon = start_daemon(false);
  ASSERT_TRUE(wait_for_status(socket(), [](const std::string&) { return true; }));
  Fd waiting = send_say("early");
  ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
    return parse(reply)["backend"]["requests"]["queued"].size() == 1;
  }));
  const auto worker = daemon.worker_pid();
  ASSERT_TRUE(worker);
  ::kill(*worker, SIGKILL);
  const auto early = parse(read_line(waiting.get()));
  EXPECT_TRUE(worker_gone_reply(early, "early")) << early;
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.stderr_text(),
            "kestrune: initialize synthesis worker: " + early["message"].get<std::string>() + "\n");
}

struct StopCase {
  const char* name;
  std::string directives;
  bool playing;             // the request is in playback when the signal comes
  bool worker_too;          // the worker gets the signal as well, first
  bool whole_tree = false;  // every process below the daemon gets it first, children first
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServeStops : public ServeFaults, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServeStops, EveryClientGetsDaemonStoppedAndTheDaemonExitsZero) {
  const StopCase& c = GetParam();
  use_home(c.directives);
  home_->env["FAKE_PLAYER_PIDS"] = player_pids_file();
  home_->env["FAKE_PW_PLAY_SLEEP"] = "30";
  start_daemon();
  Fd active = send_say("active", !c.playing);
  if (c.playing)
    ASSERT_TRUE(wait_player());
  else
    wait_active("active");
  Fd queued = send_say("queued");
  ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
    return parse(reply)["backend"]["requests"]["queued"].size() == 1;
  }));
  if (c.worker_too) {
    const auto worker = daemon_->worker_pid();
    ASSERT_TRUE(worker);
    ::kill(*worker, SIGTERM);
  }
  if (c.whole_tree) {
    for (pid_t pid : descendants_children_first(daemon_->pid())) ::kill(pid, SIGTERM);
  }
  EXPECT_EQ(daemon_->signal_and_wait(SIGTERM), 0) << daemon_->stderr_text();
  EXPECT_EQ(parse(read_line(active.get())), error_reply("active", "cancelled", "daemon stopped"));
  EXPECT_EQ(parse(read_line(queued.get())), error_reply("queued", "cancelled", "daemon stopped"));
  EXPECT_FALSE(exists(socket()));
  for (pid_t pid : player_pids()) EXPECT_TRUE(wait_gone(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeStops,
    ::testing::Values(StopCase{"DuringSynthesis", "hang run\n", false, false},
                      StopCase{"DuringPlayback", "", true, false},
                      StopCase{"DaemonAndWorkerTogether", "hang run\n", false, true},
                      StopCase{"DaemonAndWorkerTogetherDuringPlayback", "", true, true},
                      StopCase{"WholeTreeChildrenFirstDuringPlayback", "", true, false, true}),
    [](const auto& info) { return info.param.name; });

// A tracer (a debugger, strace) can hold a dead child of the daemon unreapable for as long as it
// likes: a played request whose playback child was killed under it, or a request whose worker a
// cancel killed under it. SIGTERM still ends the daemon, which waits for such a child one grace
// at most and leaves it to the system; a daemon that waited for the tracer would outlast the
// test's bound, since the tracer lets go only afterwards.
struct HeldStopCase {
  const char* name;
  bool playing;  // the playback child is held (else the synthesis worker)
};
void PrintTo(const HeldStopCase& c, std::ostream* os) { *os << c.name; }

class ServeHeldStop : public ServeFaults, public ::testing::WithParamInterface<HeldStopCase> {};

TEST_P(ServeHeldStop, SigtermEndsTheDaemonWhileATracerHoldsADeadChild) {
  const HeldStopCase& c = GetParam();
  use_home(c.playing ? "" : "hang run\n");
  home_->env["FAKE_PLAYER_PIDS"] = player_pids_file();
  home_->env["FAKE_PW_PLAY_SLEEP"] = "30";
  Daemon& daemon = start_daemon();
  Fd victim = send_say("victim", !c.playing);
  if (c.playing) {
    ASSERT_TRUE(wait_player());
  } else {
    wait_active("victim");
  }
  std::optional<pid_t> held;
  for (pid_t pid : descendants_children_first(daemon.pid())) {
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(c.playing ? "__voice-playback" : "__request-worker") != std::string::npos)
      held = pid;
  }
  ASSERT_TRUE(held);
  Tracer tracer(*held, 60s);
  if (!tracer.attached()) GTEST_SKIP() << tracer.why();
  if (c.playing) {
    ::kill(-*held, SIGKILL);
  } else {
    EXPECT_EQ(parse(round_trip(socket(), cancel_line("canceller", std::string("victim"))))["count"],
              1);
  }
  EXPECT_EQ(daemon.signal_and_wait(SIGTERM), 0) << daemon.stderr_text();
  tracer.release();
  const nlohmann::json reply = parse(read_line(victim.get(), 2s));
  if (c.playing) {
    EXPECT_EQ(reply, error_reply("victim", "cancelled", "daemon stopped"));
  } else {
    EXPECT_EQ(reply, error_reply("victim", "cancelled", "speech request cancelled"));
  }
  EXPECT_FALSE(exists(socket()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeHeldStop,
                         ::testing::Values(HeldStopCase{"DeadPlayer", true},
                                           HeldStopCase{"CancelledWorker", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServeFaults, ADaemonKilledOutrightTakesItsChildrenAndLeavesAStaleSocket) {
  home_->env["FAKE_PLAYER_PIDS"] = player_pids_file();
  home_->env["FAKE_PW_PLAY_SLEEP"] = "30";
  Daemon& daemon = start_daemon();
  const auto worker = daemon.worker_pid();
  ASSERT_TRUE(worker);
  Fd client = send_say("orphaned", false);
  ASSERT_TRUE(wait_player());
  EXPECT_EQ(daemon.signal_and_wait(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(wait_gone(*worker));
  for (pid_t pid : player_pids()) EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(wait_no_process_mentioning(home_->root()));
  EXPECT_EQ(read_line(client.get(), 2s), std::nullopt);
  EXPECT_TRUE(exists(socket()));  // stale

  home_->env.erase("FAKE_PW_PLAY_SLEEP");
  Daemon& next = start_daemon();
  EXPECT_EQ(parse(round_trip(socket(), status_line()))["pid"], next.pid());
  EXPECT_EQ(next.signal_and_wait(SIGINT), 0);
  // The killed run may leave its staged file; the next run never adopts it.
  for (const auto& file : staged_files(home_->root())) ::unlink(file.c_str());
}

}  // namespace
}  // namespace kestrune::testing
