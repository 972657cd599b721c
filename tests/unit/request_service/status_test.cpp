// The status record that the daemon, its synthesis worker and a client without a daemon share.
#include "request_service/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/json.hpp"

namespace kestrune::request_service {
namespace {

// Returns the value as compact JSON text for comparison. If writing fails, the error text is
// wrapped in angle brackets, so a failure shows up as a readable mismatch in the assertion message
// rather than stopping the test.
std::string compact(const json::Value& value) {
  Result<std::string> text = json::write_compact(value);
  return text ? *text : "<" + text.error().render() + ">";
}

// Sets only the fields the status tests read back: the model name, the language and the requested
// audio device. `status_record` and `stopped_status` copy these into the record's `model`,
// `language` and `audio.requested`.
config::Config configured() {
  config::Config config;
  config.model.name = "the-model";
  config.model.language = "de";
  config.audio.device = "default";
  return config;
}

// The brace-initialised `queue` in each row lists active, queued, capacity, loading and
// worker_ready in that order, as the expected JSON of every row shows.
struct QueueCase {
  std::string name;
  std::string backend;  // what the worker reported, as JSON
  QueueState queue;
  std::string expected_backend;
};

class DaemonRecord : public ::testing::TestWithParam<QueueCase> {};

// The daemon's queue goes into backend.requests, replacing whatever stood there, keys sorted.
TEST_P(DaemonRecord, SetsTheQueueIntoTheBackend) {
  const QueueCase& c = GetParam();
  StatusFacts facts;
  facts.model = "the-model";
  facts.sample_rate = 44100;
  // The parse result is dereferenced without a check, so every row's `backend` text must be valid
  // JSON.
  facts.backend = *json::parse(c.backend);
  facts.queue = c.queue;
  const protocol::ResultPayload::Status status = status_record(configured(), std::move(facts));
  EXPECT_TRUE(status.running);
  // The pid is the calling process's own, so the record describes the process that builds it.
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status.model, "the-model");
  EXPECT_EQ(status.language, "de");
  EXPECT_EQ(status.sample_rate, 44100);
  EXPECT_EQ(compact(status.backend), c.expected_backend);
  // Neither effective device nor error is set through `facts`, so both come out null while
  // `requested` is copied from `config.audio.device`.
  EXPECT_EQ(compact(status.audio), R"({"effective":null,"error":null,"requested":"default"})");
}

// An empty QueueState `{}` yields capacity 8, loading false and worker_ready false, which are the
// queue defaults. The second row keeps the unrelated key `z`, drops the stale `requests` object
// and writes all keys sorted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonRecord,
    ::testing::Values(
        QueueCase{"WorkerStillLoading",
                  R"({"kind":"audiocpp"})",
                  {std::nullopt, {"q1"}, 8, true, false},
                  R"({"kind":"audiocpp","requests":{"active":null,"capacity":8,"loading":true,)"
                  R"("queued":["q1"],"worker_ready":false}})"},
        QueueCase{"ReportedRequestsAreReplaced",
                  R"({"z":1,"requests":{"stale":true},"kind":"openvino"})",
                  {"a1", {"q1", "q2"}, 3, false, true},
                  R"({"kind":"openvino","requests":{"active":"a1","capacity":3,"loading":false,)"
                  R"("queued":["q1","q2"],"worker_ready":true},"z":1})"},
        QueueCase{"ABackendThatIsNoObjectStartsEmpty",
                  "null",
                  {},
                  R"({"requests":{"active":null,"capacity":8,"loading":false,"queued":[],)"
                  R"("worker_ready":false}})"}),
    [](const auto& info) { return info.param.name; });

// With no queue given in `facts`, no `requests` key is added. The backend comes back unchanged
// except for key order.
TEST(WorkerRecord, LeavesTheBackendAsTheEngineDescribesIt) {
  StatusFacts facts;
  facts.model = "m";
  facts.backend = *json::parse(R"({"kind":"audiocpp","evidence":[]})");
  const protocol::ResultPayload::Status status = status_record(configured(), std::move(facts));
  EXPECT_EQ(compact(status.backend), R"({"evidence":[],"kind":"audiocpp"})");
}

// Without a daemon nothing runs and nothing is loaded; the configuration is shown as written.
TEST(StoppedStatus, DescribesTheConfigurationAlone) {
  // An empty language is written as "" rather than null. With no daemon, pid and sample_rate are
  // null, and the queue shows the same defaults as an empty QueueState.
  config::Config config = configured();
  config.model.language = "";
  config.audio.device = "alsa:hw:1";
  config.backend.kind = "kokoro-genai";
  config.backend.runtime = backend::Runtime::Openvino;
  config.backend.device = "GPU.1";
  config.backend.fallback = backend::Fallback::Cpu;
  EXPECT_EQ(compact(stopped_status(config)),
            R"({"audio":{"effective":null,"error":null,"requested":"alsa:hw:1"},)"
            R"("backend":{"effective":null,"evidence":[],"fallback_policy":"cpu",)"
            R"("fallback_used":false,"kind":"kokoro-genai","placement_verified":false,)"
            R"("requested":{"device":"GPU.1","runtime":"openvino"},"requests":{"active":null,)"
            R"("capacity":8,"loading":false,"queued":[],"worker_ready":false},)"
            R"("supported_capabilities":["cpu","cuda","vulkan","hip","openvino"]},)"
            R"("language":"","model":"the-model","pid":null,"running":false,)"
            R"("sample_rate":null,"type":"status"})");
}

}  // namespace
}  // namespace kestrune::request_service
