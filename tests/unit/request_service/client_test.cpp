// The client's round trip against a small stand-in daemon, and how replies are shown.
#include "request_service/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "support/harness.hpp"

namespace kestrune::request_service {
namespace {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;

// Accepts one connection, reads the request line, waits `delay`, answers `reply` and closes.
class OneShotDaemon {
 public:
  // Binds and listens on path in the constructor, so a client started right after construction
  // finds a listener; only the single accept runs on the thread.
  OneShotDaemon(const std::string& path, std::string reply, std::chrono::milliseconds delay = 0ms) {
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char c;
      // The request is read one byte at a time and stops at the first newline, so nothing past the
      // request line is consumed.
      while (::read(conn.get(), &c, 1) == 1) {
        received_ += c;
        if (c == '\n') break;
      }
      // The delay lets a test check that the client waits for a late reply instead of giving up.
      std::this_thread::sleep_for(delay);
      (void)!::write(conn.get(), reply.data(), reply.size());
    });
  }
  // Joining here keeps the thread from outliving the listener and buffer it uses.
  ~OneShotDaemon() { thread_.join(); }
  // The join makes received_ complete before it is read. Replacing the thread with an empty one
  // gives the destructor a joinable thread, because joining a finished one again would throw.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  Fd listener_;
  std::thread thread_;
  std::string received_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so runtime already holds its path when the
  // directory is made.
  ClientTest() { std::filesystem::create_directories(runtime); }
  testing::TempDir tmp{testing::TempDir::Access::Sockets};
  std::string runtime = tmp / "run";
  std::string sock = runtime + "/control.sock";
  Request status{1, "42-7", protocol::CommandStatus{}};
};

// With nothing listening, the send succeeds with no reply rather than failing, and it leaves
// nothing in the runtime directory.
TEST_F(ClientTest, NoDaemonMeansNothing) {
  auto sent = try_send_request(sock, status);
  ASSERT_TRUE(sent) << sent.error().render();
  EXPECT_FALSE(*sent);
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// The 300 ms delay makes the client wait for a reply that arrives after the request is sent.
TEST_F(ClientTest, RoundTripSendsOneLineAndDecodesTheReply) {
  const std::string reply =
      R"({"protocol":1,"id":"other","type":"cancelled","request_id":null,"count":1})"
      "\n";
  OneShotDaemon daemon(sock, reply, 300ms);
  Request cancel{1, "42-7", protocol::CommandCancel{}};
  auto sent = try_send_request(sock, cancel);
  ASSERT_TRUE(sent) << sent.error().render();
  ASSERT_TRUE(*sent);
  // The id is not compared with the request's.
  EXPECT_EQ((*sent)->id, "other");
  EXPECT_EQ((*sent)->result.get<protocol::ResultCancelled>()->count, 1u);
  // The daemon sees exactly one compact line, ended by a newline.
  EXPECT_EQ(daemon.received(), R"({"protocol":1,"id":"42-7","type":"cancel","request_id":null})"
                               "\n");
}

// A daemon at its admission limit answers "busy" and closes without reading. A request larger
// than the socket buffer makes the client's write fail for certain; the waiting reply is what the
// client reports, and without any reply the write's own error is.
TEST_F(ClientTest, RefusalBeforeTheRequestIsReadStillReachesTheClient) {
  // Each pass listens afresh; removing the socket file left by the previous pass lets bind
  // succeed.
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "closes silently");
    std::filesystem::remove(sock);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::thread refuser([&] {
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      const std::string busy =
          R"({"protocol":1,"id":"unknown","type":"error","code":"busy","message":"request admission limit reached"})"
          "\n";
      if (answers) (void)!::write(conn.get(), busy.data(), busy.size());
    });
    protocol::CommandSay say;
    // The text is 4 << 20 bytes (4 MiB), which is larger than the socket buffer, so the write
    // cannot finish while the peer does not read.
    say.text = std::string(4 << 20, 'a');
    Request big{1, "42-7", say};
    auto sent = try_send_request(sock, big);
    // The join comes before the checks so the refuser's connection is closed and the thread is
    // finished in both outcomes.
    refuser.join();
    if (answers) {
      ASSERT_TRUE(sent) << sent.error().render();
      ASSERT_TRUE(*sent);
      EXPECT_EQ((*sent)->result.get<protocol::ResultError>()->code, "busy");
    } else {
      ASSERT_FALSE(sent);
      // Either error can come from writing to a peer that closed without reading, depending on
      // when the close is seen.
      EXPECT_TRUE(sent.error().os_error() == EPIPE || sent.error().os_error() == ECONNRESET)
          << sent.error().render();
    }
  }
}

struct ReplyCase {
  std::string name;
  std::string reply;
  std::string error;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Combines the socket fixture with a table of malformed replies, each served by a one-shot daemon.
class BadReplies : public ClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(BadReplies, FailWithTheirReason) {
  OneShotDaemon daemon(sock, GetParam().reply);
  auto sent = try_send_request(sock, status);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().render(), GetParam().error);
}

// An empty reply fails at column 0, much as empty input does in the protocol tests. Invalid UTF-8
// is reported without the decode prefix, while a reply that lacks its type carries it.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadReplies,
    ::testing::Values(
        ReplyCase{"closed_without_reply", "",
                  "decode daemon response: EOF while parsing a value at line 1 column 0"},
        ReplyCase{"not_utf8", "{\"x\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
        ReplyCase{"not_a_response",
                  R"({"protocol":1,"id":"a"})"
                  "\n",
                  "decode daemon response: missing field `type` at line 1 column 23"}),
    [](const auto& info) { return info.param.name; });

// An error result is returned as an error rendered as "code: message", and nothing reaches stdout.
TEST(PrintResponse, ErrorResultBecomesTheErrorAndPrintsNothing) {
  ::testing::internal::CaptureStdout();
  auto printed = print_response(Response::error("a", "cancelled", "speech request cancelled"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().render(), "cancelled: speech request cancelled");
}

// Other results are printed as their payload in pretty form, without protocol and id, and followed
// by a newline.
TEST(PrintResponse, OtherResultsArePrettyWithoutProtocolAndId) {
  ::testing::internal::CaptureStdout();
  auto printed =
      print_response(Response{1, "a", protocol::ResultSynthesis{"/o.wav", 24000, 10, 0.25, 1, 2}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(printed);
  EXPECT_EQ(out,
            "{\n"
            "  \"type\": \"synthesis\",\n"
            "  \"output\": \"/o.wav\",\n"
            "  \"sample_rate\": 24000,\n"
            "  \"samples\": 10,\n"
            "  \"audio_seconds\": 0.25,\n"
            "  \"load_milliseconds\": 1,\n"
            "  \"synthesis_milliseconds\": 2\n"
            "}\n");
}

}  // namespace
}  // namespace kestrune::request_service
