// Request handling against an engine whose backend is a small in-memory stand-in: the say road
// without a daemon, the status payload, voice resolution and the frozen worker configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/wav.hpp"
#include "protocol/protocol.hpp"
#include "request_service/process_worker.hpp"
#include "request_service/request_handling.hpp"
#include "support/harness.hpp"

namespace kestrune::request_service {
namespace {

// A backend whose output depends only on the text: generate ignores its other two arguments and
// returns ten samples of 0.25 per byte, so "Hello" (5 bytes) yields the 50 samples the first test
// expects.
class ToneBackend : public engine::TtsBackend {
 public:
  explicit ToneBackend(std::string_view kind) : kind_(kind) {}
  std::string_view kind() const override { return kind_; }
  std::int32_t sample_rate() const override { return 24000; }
  std::int32_t num_voices() const override { return 10; }
  Result<std::vector<float>> generate(std::string_view text, std::int32_t, float) const override {
    return std::vector<float>(text.size() * 10, 0.25f);
  }

 private:
  std::string kind_;
};

// Builds an engine around ToneBackend. The runtime and fallback flag are copied in as given, which
// lets the status rows choose the effective runtime directly.
engine::Engine make_engine(std::string_view kind,
                           backend::Runtime runtime = backend::Runtime::Default,
                           bool fallback_used = false) {
  engine::Engine engine;
  engine.model = "supertonic-3-gguf";
  // This is 1234 ms plus 999 µs. The expected load_milliseconds of 1234, not 1235, shows that the
  // reply drops the fraction rather than rounding it.
  engine.load_time = std::chrono::milliseconds(1234) + std::chrono::microseconds(999);
  engine.backend = std::make_unique<ToneBackend>(kind);
  // Taken from the backend so that engine.kind and backend->kind() always agree. In the status
  // rows the kind decides the evidence text and whether placement is verified.
  engine.kind = engine.backend->kind();
  engine.sample_rate = 24000;
  engine.effective_runtime = runtime;
  engine.fallback_used = fallback_used;
  return engine;
}

// Every request gets id "r1" and no_play set, so nothing is played. Omitting output makes
// handle_request write last.wav into the state directory.
protocol::Request say(std::string text, std::optional<std::string> output = std::nullopt,
                      voices::VoiceSelection voice = {}) {
  protocol::Command::Say command;
  command.text = std::move(text);
  command.voice = std::move(voice);
  command.output = std::move(output);
  command.no_play = true;
  return protocol::Request{protocol::kProtocolVersion, "r1", protocol::Command{command}};
}

// Each test gets a fresh temporary state directory, a default config and an engine of kind
// "audiocpp".
class HandleRequest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  config::Config config_;
  engine::Engine engine_ = make_engine("audiocpp");
};

TEST_F(HandleRequest, SayWithoutOutputWritesLastWavInTheStateDirectory) {
  const protocol::Response reply = handle_request(engine_, config_, dir_.path(), say("Hello"));
  EXPECT_EQ(reply.id, "r1");
  const auto* result = reply.result.get<protocol::ResultPayload::Synthesis>();
  ASSERT_NE(result, nullptr) << reply.to_json().value();
  EXPECT_EQ(result->output, dir_.path() + "/last.wav");
  EXPECT_EQ(result->samples, 50u);
  EXPECT_EQ(result->sample_rate, 24000);
  EXPECT_DOUBLE_EQ(result->audio_seconds, 50.0 / 24000.0);
  EXPECT_EQ(result->load_milliseconds, 1234u);
  EXPECT_EQ(wav::read_file(dir_.path() + "/last.wav")->samples.size(), 50u);
}

// The reply names the written file in UTF-8; a path it cannot name is refused unwritten.
TEST_F(HandleRequest, APathThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  // The two rows cover an invalid byte in the state directory, where last.wav would go, and an
  // invalid byte in an explicit output path.
  const std::string state_dir = dir_.path() + "/state\xff";
  for (const auto& [request, where] :
       {std::pair{say("Hello"), state_dir},
        std::pair{say("Hello", dir_.path() + "/o\xff.wav"), dir_.path()}}) {
    const protocol::Response reply = handle_request(engine_, config_, where, request);
    EXPECT_EQ(reply,
              protocol::Response::error("r1", "runtime", "path contains invalid UTF-8 characters"));
  }
  // No file and no subdirectory was created for either row, so the refusal happens before any
  // filesystem write.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// One failing request. model_family is set in the config before the call, and message is the exact
// text of the expected runtime error.
struct FailureCase {
  const char* name;
  protocol::Request request;
  std::string model_family;
  std::string message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HandleRequestFailures : public HandleRequest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HandleRequestFailures, AnswerWithARuntimeError) {
  // With an 8-byte limit, "123456789" (9 bytes) is over it. "   " (3 bytes) is under it, so that
  // row shows the blank-text check runs separately from the size check.
  config_.daemon.max_text_bytes = 8;
  config_.model.family = GetParam().model_family;
  const protocol::Response reply =
      handle_request(engine_, config_, dir_.path(), GetParam().request);
  EXPECT_EQ(reply, protocol::Response::error("r1", "runtime", GetParam().message));
  // A refused request leaves no last.wav behind.
  EXPECT_FALSE(testing::exists(dir_.path() + "/last.wav"));
}

// In the UnknownVoice row the message lists the whole supertonic inventory by name and index. The
// kokoro row fails even for a plain request without a voice, because the family itself has no
// inventory.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleRequestFailures,
    ::testing::Values(
        FailureCase{"TextOverTheLimit", say("123456789"), "supertonic", "text exceeds 8 bytes"},
        FailureCase{"BlankText", say("   "), "supertonic", "text must not be empty"},
        FailureCase{"UnknownVoice", say("Hi", std::nullopt, voices::VoiceSelection::name("Q")),
                    "supertonic",
                    "voice Q is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 (4), F1 "
                    "(5), F2 (6), F3 (7), F4 (8), F5 (9)"},
        FailureCase{"FamilyWithoutInventory", say("Hi"), "kokoro",
                    "no voice inventory for family kokoro"}),
    [](const auto& info) { return info.param.name; });

// Cancelling an unknown id "x" gives a Cancelled payload with a count of 0 rather than an error.
// Shutdown is answered with an empty Shutdown payload.
TEST_F(HandleRequest, CancelCountsNothingAndShutdownIsAcknowledged) {
  protocol::Request cancel{protocol::kProtocolVersion, "c",
                           protocol::Command{protocol::Command::Cancel{"x"}}};
  EXPECT_EQ(handle_request(engine_, config_, dir_.path(), cancel).result,
            protocol::ResultPayload(protocol::ResultPayload::Cancelled{"x", 0}));
  protocol::Request shutdown{protocol::kProtocolVersion, "s",
                             protocol::Command{protocol::Command::Shutdown{}}};
  EXPECT_EQ(handle_request(engine_, config_, dir_.path(), shutdown).result,
            protocol::ResultPayload(protocol::ResultPayload::Shutdown{}));
}

// An empty id means resolution must fail with the "no voice inventory" error for the family.
struct VoiceCase {
  std::string family;
  std::string model;
  voices::VoiceSelection selection;
  std::optional<std::int32_t> id;
};
void PrintTo(const VoiceCase& c, std::ostream* os) {
  *os << c.family << "/" << c.model << "/" << c.selection.display();
}

class ResolveSelection : public ::testing::TestWithParam<VoiceCase> {};

TEST_P(ResolveSelection, PicksTheFirstMatchingVoice) {
  config::Config config;
  config.model.family = GetParam().family;
  config.model.name = GetParam().model;
  const Result<std::int32_t> id = resolve_selection(config, GetParam().selection);
  if (GetParam().id) {
    ASSERT_TRUE(id) << id.error().render();
    EXPECT_EQ(*id, *GetParam().id);
  } else {
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().render(), "no voice inventory for family " + GetParam().family);
  }
}

// "f1" resolves to 5, so name matching ignores case. Under supertonic any model name works. Under
// kokoro only "kokoro-82m-gguf" has an inventory, and the other two models fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveSelection,
    ::testing::Values(
        VoiceCase{"supertonic", "supertonic-3-gguf", voices::VoiceSelection::name("f1"), 5},
        VoiceCase{"supertonic", "anything", voices::VoiceSelection::id(3), 3},
        VoiceCase{"kokoro", "kokoro-82m-gguf", voices::VoiceSelection::id(0), 0},
        VoiceCase{"kokoro", "supertonic-3-gguf", voices::VoiceSelection::id(0), std::nullopt},
        VoiceCase{"kokoro", "no-such-model", voices::VoiceSelection::id(0), std::nullopt}));

// With no text the configured id 7 is used. " M2 " is trimmed and resolves to index 1, while
// whitespace alone is refused.
TEST(ResolveVoice, ParsesTheTextOrTakesTheConfiguredVoice) {
  config::Config config;
  config.model.voice = voices::VoiceSelection::id(7);
  EXPECT_EQ(resolve_voice(config, std::nullopt).value(), 7);
  EXPECT_EQ(resolve_voice(config, " M2 ").value(), 1);
  EXPECT_EQ(resolve_voice(config, " ").error().render(), "voice must not be empty");
}

// Configured runtime and device go into the config, and the effective runtime goes into the
// engine. The remaining fields are the expected backend JSON members.
struct StatusCase {
  const char* name;
  std::string kind;
  backend::Runtime configured;
  std::string device;
  backend::Runtime effective;
  std::string effective_json;
  bool verified;
  std::string evidence;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusPayload : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusPayload, DescribesTheBackend) {
  const StatusCase& c = GetParam();
  config::Config config;
  config.backend.runtime = c.configured;
  config.backend.device = c.device;
  // An empty language is set here so the check at the end can confirm that the written reply omits
  // it.
  config.model.language = "";
  const engine::Engine engine = make_engine(c.kind, c.effective);
  const protocol::ResultPayload payload = status_payload(engine, config);
  const auto* status = payload.get<protocol::ResultPayload::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status->sample_rate, 24000);
  // A missing "effective" member is written as null, so it fails against every row's expected
  // object instead of dereferencing nothing.
  EXPECT_EQ(
      json::write_compact(status->backend.find("effective") ? *status->backend.find("effective")
                                                            : json::Value())
          .value(),
      c.effective_json);
  EXPECT_EQ(*status->backend.find("placement_verified"), json::Value(c.verified));
  EXPECT_EQ(*status->backend.find("evidence"), json::Value::array({c.evidence}));
  // The capability list and the audio object are the same in every row and do not depend on the
  // engine.
  EXPECT_EQ(json::write_compact(*status->backend.find("supported_capabilities")).value(),
            R"(["cpu","cuda","vulkan","hip","openvino"])");
  EXPECT_EQ(json::write_compact(status->audio).value(),
            R"({"effective":null,"error":null,"requested":"default"})");
  // An empty language is left out of the written reply.
  const std::string line =
      protocol::Response{protocol::kProtocolVersion, "ready", payload}.to_json().value();
  EXPECT_EQ(line.find("\"language\""), std::string::npos);
  EXPECT_NE(line.find(R"("backend":{"effective":)"), std::string::npos) << line;
}

// In the CPU row the configured device "auto" shows as "cpu", while the CUDA row keeps "auto". In
// the Unknown row the kind "other" gives no evidence, so placement_verified is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusPayload,
    ::testing::Values(
        StatusCase{"AudioCppOnTheCpu", "audiocpp", backend::Runtime::Default, "auto",
                   backend::Runtime::Default,
                   R"({"device":"cpu","provider":"cpu","runtime":"default"})", true,
                   "audio.cpp accepted the requested backend while creating the model session"},
        StatusCase{"AudioCppOnCuda", "audiocpp", backend::Runtime::Cuda, "auto",
                   backend::Runtime::Cuda,
                   R"({"device":"auto","provider":"cuda","runtime":"cuda"})", true,
                   "audio.cpp accepted the requested backend while creating the model session"},
        StatusCase{"Supertonic", "openvino", backend::Runtime::Openvino, "GPU",
                   backend::Runtime::Openvino,
                   R"({"device":"GPU","provider":"openvino","runtime":"openvino"})", true,
                   "OpenVINO execution devices were validated during graph compilation"},
        StatusCase{"Unknown", "other", backend::Runtime::Vulkan, "gpu", backend::Runtime::Vulkan,
                   R"({"device":"gpu","provider":"vulkan","runtime":"vulkan"})", false,
                   "backend did not provide placement evidence"}),
    [](const auto& info) { return info.param.name; });

// The paths are five arbitrary strings. Changing language away from its default checks that a
// non-default config value survives the round trip.
TEST(WorkerConfig, RoundTripsAndRefusesMissingMembers) {
  WorkerConfig frozen{config::Config{}, paths::AppPaths{"/c/config.toml", "/d", "/k", "/s", "/r"}};
  frozen.config.model.language = "de";
  const std::string text = frozen.to_json().value();
  EXPECT_TRUE(text.starts_with(R"({"config":{"backend":)")) << text;
  const WorkerConfig back = WorkerConfig::from_json_text(text).value();
  EXPECT_EQ(back.config, frozen.config);
  EXPECT_EQ(back.paths, frozen.paths);

  // The config alone, without paths, must be refused with an error that starts with the
  // missing-field text. rfind(prefix, 0) == 0 tests for a prefix.
  const std::string config_only = R"({"config":)" + frozen.config.to_json().value() + "}";
  EXPECT_EQ(
      WorkerConfig::from_json_text(config_only).error().render().rfind("missing field `paths`", 0),
      0u);
  // The closing brace is dropped and an extra member is appended; the parse must still succeed, so
  // unknown members are accepted.
  const std::string extra = text.substr(0, text.size() - 1) + R"(,"extra":1})";
  EXPECT_TRUE(WorkerConfig::from_json_text(extra));
  EXPECT_EQ(WorkerConfig::from_json_text("[]").error().render().rfind(
                "invalid type: sequence, expected struct WorkerConfig", 0),
            0u);
}

// Error paths out of the middle of building the configuration: both members read and written
// one after the other, so a failure in the second gives back what the first built.
TEST(WorkerConfig, AFailingSecondMemberIsRefused) {
  EXPECT_EQ(WorkerConfig::from_json_text(R"({"config":{},"paths":{}})")
                .error()
                .render()
                .rfind("missing field `config_file`", 0),
            0u);
  // The fourth path contains a 0xff byte, so serialising fails on the paths member after config
  // has been written, with the same UTF-8 error that handle_request gives.
  WorkerConfig frozen{config::Config{},
                      paths::AppPaths{"/c/config.toml", "/d", "/k", "/s\xff", "/r"}};
  EXPECT_EQ(frozen.to_json().error().render(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kestrune::request_service
