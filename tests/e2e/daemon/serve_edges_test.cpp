// The serve loop at its limits: admission, reading, line size, ids, texts, the queue, cancel and
// status, through a real daemon and raw connections.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "serve_fixture.hpp"
#include "support/daemon_support.hpp"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds the error reply the daemon sends, always with protocol 1; json object equality ignores
// member order, so only the member values have to match.
nlohmann::json error_reply(const std::string& id, const std::string& code,
                           const std::string& message) {
  return {{"protocol", 1}, {"id", id}, {"type", "error"}, {"code", code}, {"message", message}};
}

// Starts the daemon in SetUp so each test begins with a ready socket.
class ServeEdges : public ServeTest {
 protected:
  void SetUp() override { start_daemon(); }
};

TEST_F(ServeEdges, ASilentConnectionTimesOutAfterAboutTwoSeconds) {
  Fd fd = connect_raw(socket());
  const auto start = Clock::now();
  // The bound only keeps a broken loop from hanging the test; a busy machine may answer late.
  EXPECT_EQ(parse(read_line(fd.get(), 60s)),
            error_reply("unknown", "invalid_request", "request read timed out"));
  // The lower bound of 1900ms makes a reply that comes well before two seconds fail the test.
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_EQ(read_line(fd.get(), 1s), std::nullopt);  // and the connection is closed
}

TEST_F(ServeEdges, ARequestLineMaySendItsBytesInPieces) {
  Fd fd = connect_raw(socket());
  const std::string line = status_line("pieces") + "\n";
  // Each byte goes in its own send with 20ms between them, so the daemon has to collect partial
  // reads until the newline.
  for (char c : line) {
    send_all(fd.get(), std::string(1, c));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(parse(read_line(fd.get()))["id"], "pieces");
}

// A status request padded with a member nobody knows to exactly `size` bytes, newline included.
std::string padded_status(std::size_t size) {
  // size counts the newline; the pad fills the rest, so for 81920 the 48-byte head and 2-byte tail
  // leave 81920-48-2-1 = 81869 'x's, and size must be at least 51.
  const std::string head = R"({"protocol":1,"id":"big","type":"status","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size() - 1, 'x') + tail + "\n";
}

// 81920 is the default 65536 text bytes plus 16384; the limit includes the newline, so 81920 bytes
// pass and 81921 fail.
TEST_F(ServeEdges, TheLineLimitIsTheTextLimitPlusSixteenKiB) {
  Fd fd = connect_raw(socket());
  send_all(fd.get(), padded_status(81920));
  EXPECT_EQ(parse(read_line(fd.get()))["type"], "status");

  // A fresh connection for the second request, since a connection takes only one.
  fd = connect_raw(socket());
  send_all(fd.get(), padded_status(81921));
  EXPECT_EQ(parse(read_line(fd.get())),
            error_reply("unknown", "invalid_request", "message exceeds 81920 bytes"));
}

struct RefusalCase {
  const char* name;
  std::string bytes;
  nlohmann::json reply;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ServeRefusals : public ServeTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  void SetUp() override { start_daemon(); }
};

// After the refusal the connection ends with no further line, and no staged files are left under
// the home root.
TEST_P(ServeRefusals, AnswersWithTheReason) {
  Fd fd = connect_raw(socket());
  send_all(fd.get(), GetParam().bytes);
  EXPECT_EQ(parse(read_line(fd.get())), GetParam().reply);
  EXPECT_EQ(read_line(fd.get(), 1s), std::nullopt);
  EXPECT_TRUE(staged_files(home_->root()).empty());
}

// One byte over the 128-byte maximum for a request id.
const std::string kId129(129, 'i');

// Refusals made before a request is read in full answer with id "unknown"; once the id is parsed
// it is echoed, even when empty or too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeRefusals,
    ::testing::Values(
        RefusalCase{"TwoRequestsOnOneConnection", status_line("a") + "\n" + status_line("b") + "\n",
                    error_reply("unknown", "invalid_request",
                                "only one request per connection is allowed")},
        RefusalCase{"ProtocolTwo",
                    R"({"protocol":2,"id":"a","type":"status"})"
                    "\n",
                    error_reply("unknown", "invalid_request", "protocol 2 is unsupported")},
        RefusalCase{"EmptyId", say_line("", "Hi") + "\n",
                    error_reply("", "invalid_request", "request ID must contain 1 to 128 bytes")},
        RefusalCase{
            "IdOf129Bytes", status_line(kId129) + "\n",
            error_reply(kId129, "invalid_request", "request ID must contain 1 to 128 bytes")},
        RefusalCase{"TextOneByteOverTheLimit", say_line("long", std::string(65537, 'a')) + "\n",
                    error_reply("long", "invalid_request", "text exceeds configured limit")}),
    [](const auto& info) { return info.param.name; });

// The 128-byte upper bound on ids is inclusive.
TEST_F(ServeEdges, AnIdOf128BytesIsAccepted) {
  const std::string id(128, 'k');
  auto reply = parse(round_trip(socket(), say_line(id, "Hello")));
  EXPECT_EQ(reply["id"], id);
  EXPECT_EQ(reply["type"], "synthesis") << reply;
}

TEST_F(ServeTest, ATextOfExactlyTheConfiguredLimitIsAccepted) {
  // use_home replaces the home with a 10-byte text limit before the daemon starts, and the limit
  // is inclusive: ten bytes pass, eleven fail.
  use_home("", "[daemon]\nmax_text_bytes = 10\n");
  start_daemon();
  EXPECT_EQ(parse(round_trip(socket(), say_line("ten", "0123456789")))["type"], "synthesis");
  EXPECT_EQ(parse(round_trip(socket(), say_line("eleven", "0123456789a"))),
            error_reply("eleven", "invalid_request", "text exceeds configured limit"));
}

TEST_F(ServeEdges, ClosingTheSendingSideCountsAsAHangUp) {
  Fd fd = connect_raw(socket());
  send_all(fd.get(), "{\"protocol\":1");
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(
      parse(read_line(fd.get())),
      error_reply("unknown", "invalid_request", "connection closed before a complete response"));
}

// The queue needs a request that stays active: the stand-in engine hangs in synthesis.
class ServeQueue : public ServeTest {
 protected:
  void SetUp() override {
    use_home("hang run\n");
    start_daemon();
  }
  // Returns the open connection so the test can later read that request's own reply.
  Fd send_say(const std::string& id) {
    Fd fd = connect_raw(socket());
    send_all(fd.get(), say_line(id, "Hello") + "\n");
    return fd;
  }
  // Polls status until the named request is the active one.
  void wait_active(const std::string& id) {
    ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
      return parse(reply)["backend"]["requests"]["active"] == id;
    }));
  }
  nlohmann::json requests() {
    return parse(round_trip(socket(), status_line()))["backend"]["requests"];
  }
};

// The capacity is 8: one active request and eight queued ones fill it, and a ninth say is refused
// as busy.
TEST_F(ServeQueue, FullQueueDuplicatesAndCancelVariants) {
  Fd active = send_say("A");
  wait_active("A");
  std::vector<Fd> queued;
  for (int i = 1; i <= 8; ++i) queued.push_back(send_say("Q" + std::to_string(i)));
  ASSERT_TRUE(wait_for_status(socket(), [&](const std::string& reply) {
    return parse(reply)["backend"]["requests"]["queued"].size() == 8;
  }));
  EXPECT_EQ(requests()["queued"], (nlohmann::json{"Q1", "Q2", "Q3", "Q4", "Q5", "Q6", "Q7", "Q8"}));

  // Duplicate ids are refused whether the id is queued or active.
  EXPECT_EQ(parse(round_trip(socket(), say_line("Q3", "again"))),
            error_reply("Q3", "duplicate_request", "request ID is already active or queued"));
  EXPECT_EQ(parse(round_trip(socket(), say_line("A", "again"))),
            error_reply("A", "duplicate_request", "request ID is already active or queued"));
  EXPECT_EQ(parse(round_trip(socket(), say_line("new", "one more"))),
            error_reply("new", "busy", "speech queue is full"));

  // A queued id: that client alone is cancelled.
  EXPECT_EQ(parse(round_trip(socket(), cancel_line("c1", "Q5"))),
            (nlohmann::json{{"protocol", 1},
                            {"id", "c1"},
                            {"type", "cancelled"},
                            {"request_id", "Q5"},
                            {"count", 1}}));
  // queued[4] is Q5's connection, and it alone receives the cancel reply.
  EXPECT_EQ(parse(read_line(queued[4].get())),
            error_reply("Q5", "cancelled", "queued speech request cancelled"));

  // An id that matches nothing.
  EXPECT_EQ(parse(round_trip(socket(), cancel_line("c2", "nobody")))["count"], 0);

  // Without an id only the active request goes; the queue stays and waits for a new worker.
  const auto worker = daemon_->worker_pid();
  ASSERT_TRUE(worker);
  // A cancel without an id ends the active request, reports a null request_id and replaces the
  // worker; Q1 moves up to active.
  auto reply = parse(round_trip(socket(), cancel_line("c3", std::nullopt)));
  EXPECT_EQ(reply["count"], 1);
  EXPECT_TRUE(reply["request_id"].is_null());
  EXPECT_EQ(parse(read_line(active.get())),
            error_reply("A", "cancelled", "speech request cancelled"));
  EXPECT_TRUE(wait_gone(*worker));
  wait_active("Q1");
  // Eight queued, minus Q5 cancelled and Q1 now active, leaves six.
  EXPECT_EQ(requests()["queued"].size(), 6u);
  EXPECT_TRUE(daemon_->worker_pid() && *daemon_->worker_pid() != *worker);

  // The stop answers everything that waits.
  EXPECT_EQ(daemon_->signal_and_wait(SIGTERM), 0);
  // Index i holds Q(i+1); Q5 was already answered, so it is skipped.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (i == 4) continue;
    EXPECT_EQ(parse(read_line(queued[i].get())),
              error_reply("Q" + std::to_string(i + 1), "cancelled", "daemon stopped"));
  }
  // Stopping removes the control socket.
  EXPECT_FALSE(exists(socket()));
}

TEST_F(ServeEdges, StatusWhenReady) {
  const auto status = parse(round_trip(socket(), status_line("s")));
  EXPECT_EQ(status["id"], "s");
  EXPECT_EQ(status["sample_rate"], 44100);
  EXPECT_EQ(status["language"], "en");
  EXPECT_EQ(status["model"], "supertonic-3-gguf");
  EXPECT_EQ(status["pid"], daemon_->pid());
  // A ready daemon has no active request, an empty queue of capacity 8 and a ready worker.
  EXPECT_EQ(status["backend"]["requests"], (nlohmann::json{{"active", nullptr},
                                                           {"capacity", 8},
                                                           {"loading", false},
                                                           {"queued", nlohmann::json::array()},
                                                           {"worker_ready", true}}));
  EXPECT_EQ(status["backend"]["kind"], "audiocpp");
  EXPECT_EQ(status["backend"]["placement_verified"], true);
  EXPECT_EQ(status["audio"],
            (nlohmann::json{{"effective", nullptr}, {"error", nullptr}, {"requested", "default"}}));
}

TEST_F(ServeTest, StatusWhileTheWorkerIsLoading) {
  use_home("hang model_load\n");
  // The engine hangs while loading the model, and the wait below needs only some status reply.
  start_daemon(false);
  ASSERT_TRUE(wait_for_status(socket(), [](const std::string&) { return true; }));
  const auto status = parse(round_trip(socket(), status_line()));
  EXPECT_EQ(status["sample_rate"], 0);
  // Comparing the whole backend object shows that placement_verified is absent while loading, and
  // sample_rate above is 0.
  EXPECT_EQ(status["backend"], (nlohmann::json{{"kind", "audiocpp"},
                                               {"requests",
                                                {{"active", nullptr},
                                                 {"capacity", 8},
                                                 {"loading", true},
                                                 {"queued", nlohmann::json::array()},
                                                 {"worker_ready", false}}}}));
  // A stop during loading still exits 0.
  EXPECT_EQ(daemon_->signal_and_wait(SIGINT), 0);
}

}  // namespace
}  // namespace kestrune::testing
