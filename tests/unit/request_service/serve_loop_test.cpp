// The serve loop in this process with its limits changed: the active request's time limit and
// the worker's start-up limit shortened, the read limit lengthened. The worker is the built
// program. The tests stop the loop from their client thread with a StopSwitch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.hpp"
#include "request_service/serve.hpp"
#include "request_service/socket.hpp"
#include "stop_switch.hpp"
#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

class ServeLoopLimits : public ::testing::Test {
 protected:
  void start(const std::string& directives) {
    home_.set_directives(directives);
    ::mkdir(home_.runtime_dir().c_str(), 0700);
    bound_ = request_service::bind_daemon_socket(home_.socket_path()).value();
    config_ = config::Config::load(home_.config_file()).value();
    paths_ = home_.app_paths();
    options_.self_program = kestrune_binary();
    stop_.attach(options_);
  }
  Result<void> run() {
    return request_service::serve_loop(config_, paths_, bound_.listener.get(), stop_.flag(),
                                       options_);
  }
  void TearDown() override {
    EXPECT_TRUE(wait_no_process_mentioning(home_.root()));
    EXPECT_TRUE(staged_files(home_.root()).empty());
  }

  ServeHome home_;
  request_service::BoundSocket bound_;
  config::Config config_;
  paths::AppPaths paths_;
  request_service::ServeOptions options_;
  StopSwitch stop_;
};

TEST_F(ServeLoopLimits, AnActiveRequestPastItsTimeLimitIsCancelled) {
  start("hang run\n");
  options_.limits.active_timeout = 500ms;
  nlohmann::json reply;
  std::chrono::steady_clock::duration waited{};
  std::thread client([&] {
    Fd fd;
    while (!(fd = connect_raw(home_.socket_path()))) std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    send_all(fd.get(), say_line("slow", "Hello") + "\n");
    reply = nlohmann::json::parse(read_line(fd.get()).value_or("null"));
    waited = std::chrono::steady_clock::now() - start;
    stop_.stop();
  });
  const Result<void> result = run();
  client.join();
  EXPECT_TRUE(result) << result.error().render();
  EXPECT_EQ(reply["code"], "cancelled");
  EXPECT_EQ(reply["message"], "request disconnected or timed out");
  EXPECT_GE(waited, 500ms);
}

TEST_F(ServeLoopLimits, AWorkerThatIsNotReadyInTimeEndsTheLoop) {
  start("hang model_load\n");
  options_.limits.worker_startup = 500ms;
  nlohmann::json reply;
  std::thread client([&] {
    Fd fd;
    while (!(fd = connect_raw(home_.socket_path()))) std::this_thread::sleep_for(10ms);
    send_all(fd.get(), say_line("early", "Hello") + "\n");
    reply = nlohmann::json::parse(read_line(fd.get()).value_or("null"));
  });
  const Result<void> result = run();
  client.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(),
            "initialize synthesis worker: synthesis worker startup timed out");
  EXPECT_EQ(reply["code"], "runtime");
  EXPECT_EQ(reply["message"], "synthesis worker startup timed out");
}

TEST_F(ServeLoopLimits, AStopFlagSetBeforehandStopsAtOnce) {
  start("");
  stop_.stop();
  EXPECT_TRUE(run());
}

// Every path the daemon hands its worker must be UTF-8: under a state directory that is not, the
// loop stops before it writes anything there.
TEST_F(ServeLoopLimits, AStateDirectoryThatIsNotUtf8StopsTheLoopBeforeAnythingIsWritten) {
  start("");
  paths_.state_dir = home_.root() + "/state\xff";
  const Result<void> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(exists(paths_.state_dir));
}

// Sixteen connections that send nothing hold every reading slot for as long as the read limit
// lasts. Here that limit is one no load reaches, so whatever comes later, however slowly it
// starts, finds all sixteen still being read and is refused as busy.
TEST_F(ServeLoopLimits, SixteenSilentConnectionsAndASeventeenthIsBusy) {
  start("");
  options_.limits.read_timeout = std::chrono::hours(1);
  const nlohmann::json busy = {{"protocol", 1},
                               {"id", "unknown"},
                               {"type", "error"},
                               {"code", "busy"},
                               {"message", "request admission limit reached"}};
  nlohmann::json extra_reply, refused_status;
  RunResult status, say;
  bool answers_again = false;
  std::thread client([&] {
    std::vector<Fd> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(connect_raw(home_.socket_path()));
    // Connections are accepted in the order they arrived, so the seventeenth finds all sixteen
    // already being read.
    Fd extra = connect_raw(home_.socket_path());
    extra_reply = nlohmann::json::parse(read_line(extra.get(), 60s).value_or("null"));
    // The client commands see the same refusal.
    status = run_kestrune(home_, {"status"});
    const RunResult json = run_kestrune(home_, {"status", "--json"});
    refused_status = nlohmann::json::parse(json.out, nullptr, false);
    say = run_kestrune(home_, {"say", "--no-play", "Hi"});
    // Hanging up gives the slots back.
    silent.clear();
    answers_again = wait_for_status(
        home_.socket_path(),
        [](const std::string& reply) {
          return nlohmann::json::parse(reply, nullptr, false).value("running", false);
        },
        60s);
    stop_.stop();
  });
  const Result<void> result = run();
  client.join();
  EXPECT_TRUE(result) << result.error().render();
  EXPECT_EQ(extra_reply, busy);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "stopped\n");
  EXPECT_EQ(refused_status["type"], "error");
  EXPECT_EQ(refused_status["code"], "busy");
  EXPECT_EQ(refused_status["audio"],
            (nlohmann::json{{"restart_required", true}, {"saved", "default"}}));
  EXPECT_EQ(say.status, 1);
  EXPECT_EQ(say.err, "kestrune: busy: request admission limit reached\n");
  EXPECT_TRUE(answers_again);
}

// Stand-in workers that break the line protocol: what the loop makes of their lines.
struct WorkerCase {
  const char* name;
  std::string script;      // the worker's body, a shell script
  std::string loop_error;  // how the loop ends; empty: it stops in order
  std::string reply_code;  // what the client gets; empty: no reply expected
  std::string reply_message;
};
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kReadyLine =
    R"({"protocol":1,"id":"ready","type":"status","running":true,"pid":1,"model":"m","sample_rate":44100,"backend":{}})";

class BrokenWorker : public ServeLoopLimits, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(BrokenWorker, IsHandledAsItsLineRequires) {
  const WorkerCase& c = GetParam();
  start("");
  const std::string worker = home_.root() + "/fake-worker";
  // "@SENT@" in a script names a file that appears once the client's request is on its way.
  const std::string sent = home_.root() + "/request-sent";
  std::string script = c.script;
  for (auto at = script.find("@SENT@"); at != std::string::npos; at = script.find("@SENT@"))
    script.replace(at, 6, shell_quote(sent));
  write_file(worker, "#!/bin/sh\n" + script, 0755);
  options_.self_program = worker;
  nlohmann::json reply;
  std::thread client([&] {
    Fd fd;
    while (!(fd = connect_raw(home_.socket_path()))) std::this_thread::sleep_for(10ms);
    send_all(fd.get(), say_line("job", "Hello") + "\n");
    write_file(sent, "");
    reply = nlohmann::json::parse(read_line(fd.get(), 5s).value_or("null"));
    stop_.stop();
  });
  const Result<void> result = run();
  client.join();
  if (c.loop_error.empty()) {
    EXPECT_TRUE(result) << result.error().render();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), c.loop_error);
  }
  if (c.reply_code.empty()) {
    EXPECT_TRUE(reply.is_null()) << reply;
  } else {
    EXPECT_EQ(reply["id"], "job");
    EXPECT_EQ(reply["code"], c.reply_code);
    EXPECT_EQ(reply["message"], c.reply_message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenWorker,
    ::testing::Values(
        WorkerCase{"FirstLineIsNotReady",
                   "echo '{\"protocol\":1,\"id\":\"job\",\"type\":\"shutdown\"}'\nexec sleep 30\n",
                   "invalid synthesis worker startup response", "", ""},
        WorkerCase{"AnswersWithAnotherId",
                   std::string("echo '") + kReadyLine +
                       "'\nread line\n"
                       "echo '{\"protocol\":1,\"id\":\"other\",\"type\":\"shutdown\"}'\n"
                       "exec sleep 30\n",
                   "", "runtime", "synthesis worker response ID mismatch"},
        WorkerCase{"ExitsBeforeReady", "while [ ! -e @SENT@ ]; do sleep 0.05; done\nexit 3\n",
                   "initialize synthesis worker: connection closed before a complete response",
                   "runtime", "connection closed before a complete response"}),
    [](const auto& info) { return info.param.name; });

TEST(ServeLimits, TheClientLineLimitFollowsTheTextLimit) {
  EXPECT_EQ(request_service::client_line_limit(65536), 81920u);
  EXPECT_EQ(request_service::client_line_limit(0), 16384u);
  EXPECT_EQ(request_service::client_line_limit(1'048'576), 1'064'960u);
  EXPECT_EQ(request_service::client_line_limit(1'048'577), 1'064'960u);
  EXPECT_EQ(request_service::client_line_limit(UINT64_MAX), 1'064'960u);
}

}  // namespace
}  // namespace kestrune::testing
