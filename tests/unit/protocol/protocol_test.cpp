// The daemon protocol records: reading rules with their exact messages and positions, the
// writers' golden forms, and round trips.
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::protocol {
namespace {

// One row of the reading tables, shared by the Request and Response suites; a nonempty error
// selects the refusal branch, and otherwise written is compared with what the record writes back.
struct ReadCase {
  std::string name;
  std::string input;
  // Either the compact form it reads back as, or the error text.
  std::string written;
  // Empty means the input must read. Otherwise the read must fail with exactly this rendered text,
  // including the 1-based line and column.
  std::string error;
};

// gtest uses this to print a parameter, so a failing case is named rather than dumped as raw
// struct bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RequestReading : public ::testing::TestWithParam<ReadCase> {};

// A read that is expected to fail must fail with the exact message. A read that is expected to
// succeed must write back the exact compact form, which also checks the writer's normalisation.
TEST_P(RequestReading, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  auto request = Request::from_json(c.input);
  if (!c.error.empty()) {
    // The streamed text is only built when the assertion fails, that is when the read unexpectedly
    // succeeded, so dereferencing request there is valid.
    ASSERT_FALSE(request) << "read as " << request->to_json().value();
    EXPECT_EQ(request.error().render(), c.error);
    return;
  }
  // The same applies in reverse: error() is only rendered when the read failed.
  ASSERT_TRUE(request) << request.error().render();
  EXPECT_EQ(request->to_json().value(), c.written);
}

// This record is already in the written key order, so it serves as both input and expected output,
// and it is the base of the trailing-text cases.
const std::string kStatus = R"({"protocol":1,"id":"a","type":"status"})";

// Positions count 1-based columns over the raw text. A missing field is reported at the closing
// brace, so {"protocol":1,"id":"a"} (23 characters) gives column 23. A duplicate is reported at
// the end of the repeated key: the 14 + 9 characters before the second "id" plus its 4 give column
// 27. Trailing text reports its first non-blank character: kStatus is 39 characters, then a space,
// then x at column 41. Speeds written as integers come back as 1.0, and a voice must be a string
// or a whole number within i32.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReading,
    ::testing::Values(
        ReadCase{"status", kStatus, kStatus, ""},
        ReadCase{
            "say_without_output",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":1,"voice":0,"no_play":false})",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":1.0,"voice":0,"output":null,"no_play":false})",
            ""},
        ReadCase{
            "say_in_another_order",
            R"({"no_play":true,"output":"/o.wav","voice":"F1","speed":1.25,"text":"hi","type":"say","id":"b","protocol":1})",
            R"({"protocol":1,"id":"b","type":"say","text":"hi","speed":1.25,"voice":"F1","output":"/o.wav","no_play":true})",
            ""},
        ReadCase{
            "say_voice_number",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":0.5,"voice":3,"output":null,"no_play":true})",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":0.5,"voice":3,"output":null,"no_play":true})",
            ""},
        ReadCase{
            "say_voice_smallest_i32",
            R"({"protocol":1,"id":"a","type":"say","text":"","speed":1,"voice":-2147483648,"no_play":true})",
            R"({"protocol":1,"id":"a","type":"say","text":"","speed":1.0,"voice":-2147483648,"output":null,"no_play":true})",
            ""},
        ReadCase{"say_missing_speed",
                 R"({"protocol":1,"id":"a","type":"say","text":"hi","voice":0,"no_play":false})",
                 "", "missing field `speed` at line 1 column 74"},
        ReadCase{"say_missing_text",
                 R"({"protocol":1,"id":"a","type":"say","speed":1,"voice":0,"no_play":false})", "",
                 "missing field `text` at line 1 column 72"},
        ReadCase{"say_missing_no_play",
                 R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":1,"voice":0})", "",
                 "missing field `no_play` at line 1 column 68"},
        ReadCase{
            "say_voice_fraction",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":1,"voice":1.5,"no_play":false})",
            "",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 86"},
        ReadCase{
            "say_voice_bool",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":1,"voice":true,"no_play":false})",
            "",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 87"},
        ReadCase{
            "say_voice_beyond_i32",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","speed":1,"voice":2147483648,"no_play":false})",
            "",
            "data did not match any variant of untagged enum VoiceSelection at line 1 column 93"},
        ReadCase{
            "say_duplicate_text",
            R"({"protocol":1,"id":"a","type":"say","text":"hi","text":"ho","speed":1,"voice":0,"no_play":false})",
            "", "duplicate field `text` at line 1 column 96"},
        ReadCase{"variant_names_are_exact", R"({"protocol":1,"id":"a","type":"Say"})", "",
                 "unknown variant `Say`, expected one of `say`, `cancel`, `status`, `shutdown` at "
                 "line 1 column 36"},
        ReadCase{"unknown_members_ignored_in_status",
                 R"({"protocol":1,"extra":{"x":[1,2]},"id":"a","type":"status","text":5})", kStatus,
                 ""},
        ReadCase{"unknown_members_ignored_in_shutdown",
                 R"({"protocol":1,"id":"a","type":"shutdown","force":true})",
                 R"({"protocol":1,"id":"a","type":"shutdown"})", ""},
        ReadCase{"cancel_without_id", R"({"protocol":1,"id":"a","type":"cancel"})",
                 R"({"protocol":1,"id":"a","type":"cancel","request_id":null})", ""},
        ReadCase{"cancel_with_id", R"({"protocol":1,"id":"a","type":"cancel","request_id":"r-1"})",
                 R"({"protocol":1,"id":"a","type":"cancel","request_id":"r-1"})", ""},
        ReadCase{"empty_id", R"({"protocol":1,"id":"","type":"status"})",
                 R"({"protocol":1,"id":"","type":"status"})", ""},
        ReadCase{"duplicate_id", R"({"protocol":1,"id":"a","id":"b","type":"status"})", "",
                 "duplicate field `id` at line 1 column 27"},
        ReadCase{"duplicate_protocol", R"({"protocol":1,"protocol":1,"id":"a","type":"status"})",
                 "", "duplicate field `protocol` at line 1 column 24"},
        ReadCase{"duplicate_type", R"({"protocol":1,"id":"a","type":"status","type":"status"})", "",
                 "duplicate field `type` at line 1 column 55"},
        ReadCase{"missing_protocol", R"({"id":"a","type":"status"})", "",
                 "missing field `protocol` at line 1 column 26"},
        ReadCase{"missing_id", R"({"protocol":1,"type":"status"})", "",
                 "missing field `id` at line 1 column 30"},
        ReadCase{"missing_type", R"({"protocol":1,"id":"a"})", "",
                 "missing field `type` at line 1 column 23"},
        ReadCase{"protocol_negative", R"({"protocol":-1,"id":"a","type":"status"})", "",
                 "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        ReadCase{"protocol_beyond_u32", R"({"protocol":4294967296,"id":"a","type":"status"})", "",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        ReadCase{"protocol_fraction", R"({"protocol":1.5,"id":"a","type":"status"})", "",
                 "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
        ReadCase{"not_an_object", R"(["status"])", "",
                 "invalid type: sequence, expected struct Request at line 1 column 10"},
        ReadCase{"a_string", R"("status")", "",
                 "invalid type: string \"status\", expected struct Request at line 1 column 8"},
        ReadCase{"trailing_characters", kStatus + " x", "",
                 "trailing characters at line 1 column 41"},
        ReadCase{"trailing_white_space", " \t" + kStatus + "\r\n  \n", kStatus, ""}),
    [](const auto& info) { return info.param.name; });

class ResponseReading : public ::testing::TestWithParam<ReadCase> {};

// This mirrors the request test, but reads through Response, whose variant set and required fields
// differ.
TEST_P(ResponseReading, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  auto response = Response::from_json(c.input);
  if (!c.error.empty()) {
    ASSERT_FALSE(response) << "read as " << response->to_json().value();
    EXPECT_EQ(response.error().render(), c.error);
    return;
  }
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->to_json().value(), c.written);
}

// Responses accept any protocol number, as 7 shows. Backend objects are written with their keys
// sorted at every depth, and an absent audio is written as null. A missing language stays absent
// rather than becoming null. Empty input fails at column 0, before any character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseReading,
    ::testing::Values(
        ReadCase{
            "synthesis",
            R"({"type":"synthesis","protocol":1,"id":"a","output":"/x.wav","sample_rate":24000,"samples":12000,"audio_seconds":0.5,"load_milliseconds":3,"synthesis_milliseconds":40})",
            R"({"protocol":1,"id":"a","type":"synthesis","output":"/x.wav","sample_rate":24000,"samples":12000,"audio_seconds":0.5,"load_milliseconds":3,"synthesis_milliseconds":40})",
            ""},
        ReadCase{
            "status_without_language_or_audio",
            R"({"protocol":1,"id":"ready","type":"status","running":true,"pid":42,"model":"m","sample_rate":44100,"backend":{"z":1,"a":{"y":2,"b":3}}})",
            R"({"protocol":1,"id":"ready","type":"status","running":true,"pid":42,"model":"m","sample_rate":44100,"backend":{"a":{"b":3,"y":2},"z":1},"audio":null})",
            ""},
        ReadCase{
            "status_with_language",
            R"({"protocol":1,"id":"s","type":"status","running":true,"pid":1,"model":"m","language":"en","sample_rate":1,"backend":null,"audio":{"requested":"default"}})",
            R"({"protocol":1,"id":"s","type":"status","running":true,"pid":1,"model":"m","language":"en","sample_rate":1,"backend":null,"audio":{"requested":"default"}})",
            ""},
        ReadCase{
            "status_missing_backend",
            R"({"protocol":1,"id":"s","type":"status","running":true,"pid":1,"model":"m","sample_rate":1})",
            "", "missing field `backend` at line 1 column 90"},
        ReadCase{"any_protocol_number", R"({"protocol":7,"id":"a","type":"shutdown"})",
                 R"({"protocol":7,"id":"a","type":"shutdown"})", ""},
        ReadCase{"cancelled_without_id", R"({"protocol":1,"id":"a","type":"cancelled","count":0})",
                 R"({"protocol":1,"id":"a","type":"cancelled","request_id":null,"count":0})", ""},
        ReadCase{
            "error",
            R"({"protocol":1,"id":"a","type":"error","code":"busy","message":"speech queue is full"})",
            R"({"protocol":1,"id":"a","type":"error","code":"busy","message":"speech queue is full"})",
            ""},
        ReadCase{"error_missing_message", R"({"protocol":1,"id":"a","type":"error","code":"busy"})",
                 "", "missing field `message` at line 1 column 52"},
        ReadCase{
            "negative_samples",
            R"({"protocol":1,"id":"a","type":"synthesis","output":"o","sample_rate":1,"samples":-1,"audio_seconds":0,"load_milliseconds":0,"synthesis_milliseconds":0})",
            "", "invalid value: integer `-1`, expected u64 at line 1 column 151"},
        ReadCase{"unknown_result", R"({"protocol":1,"id":"a","type":"say"})", "",
                 "unknown variant `say`, expected one of `synthesis`, `status`, `cancelled`, "
                 "`shutdown`, `error` at line 1 column 36"},
        ReadCase{"not_an_object", "7", "",
                 "invalid type: integer `7`, expected struct Response at line 1 column 1"},
        ReadCase{"empty", "", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) { return info.param.name; });

TEST(ProtocolWriting, RequestGoldenForms) {
  Request say{
      1, "123-456",
      CommandSay{"Grüße \"du\"\n", 1.1f, voices::VoiceSelection::name("F1"), "/o.wav", true}};
  EXPECT_EQ(say.to_json().value(),
            "{\"protocol\":1,\"id\":\"123-456\",\"type\":\"say\",\"text\":\"Grüße \\\"du\\\"\\n\","
            "\"speed\":1.1,\"voice\":\"F1\",\"output\":\"/o.wav\",\"no_play\":true}");
  // A voice chosen by id is written as a bare number, and an absent output is still written, as
  // null.
  Request no_output{1, "i",
                    CommandSay{"x", 1.0f, voices::VoiceSelection::id(2), std::nullopt, false}};
  EXPECT_EQ(
      no_output.to_json().value(),
      R"({"protocol":1,"id":"i","type":"say","text":"x","speed":1.0,"voice":2,"output":null,"no_play":false})");
  // A default cancel carries no request id and writes request_id as null. Shutdown has no members
  // beyond the envelope.
  EXPECT_EQ((Request{1, "i", CommandCancel{}}).to_json().value(),
            R"({"protocol":1,"id":"i","type":"cancel","request_id":null})");
  EXPECT_EQ((Request{1, "i", CommandShutdown{}}).to_json().value(),
            R"({"protocol":1,"id":"i","type":"shutdown"})");
}

TEST(ProtocolWriting, ResponseGoldenForms) {
  Response synthesis{1, "a", ResultSynthesis{"/x.wav", 24000, 12000, 0.5, 3, 40}};
  EXPECT_EQ(
      synthesis.to_json().value(),
      R"({"protocol":1,"id":"a","type":"synthesis","output":"/x.wav","sample_rate":24000,"samples":12000,"audio_seconds":0.5,"load_milliseconds":3,"synthesis_milliseconds":40})");
  // NaN and infinity have no JSON number form, so audio_seconds is written as null. Only that
  // member is checked.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Response r{1, "a", ResultSynthesis{"o", 1, 1, odd, 0, 0}};
    EXPECT_NE(r.to_json().value().find(R"("audio_seconds":null,)"), std::string::npos);
  }
  // The remaining fields keep their defaults; an empty language is left out of the output.
  ResultStatus status;
  status.running = true;
  status.pid = 9;
  status.model = "m";
  status.sample_rate = 44100;
  // Built out of order: written in ascending key order all the same.
  status.backend = json::Value::object(
      {{"requests", json::Value::object({{"queued", 0}, {"active", nullptr}})}, {"kind", "x"}});
  // The expected text shows backend keys sorted at both depths ("kind" before "requests", "active"
  // before "queued"), and audio written as null because it was never set.
  EXPECT_EQ(
      (Response{1, "s", status}).to_json().value(),
      R"({"protocol":1,"id":"s","type":"status","running":true,"pid":9,"model":"m","sample_rate":44100,"backend":{"kind":"x","requests":{"active":null,"queued":0}},"audio":null})");
  // Once set, language appears between model and sample_rate, so the envelope keeps a fixed field
  // order rather than an alphabetical one.
  status.language = "en";
  EXPECT_NE((Response{1, "s", status})
                .to_json()
                .value()
                .find(R"("model":"m","language":"en","sample_rate")"),
            std::string::npos);
  // Cancelled writes request_id whether or not it is set, as the next case shows with null.
  EXPECT_EQ((Response{1, "c", ResultCancelled{"r-1", 2}}).to_json().value(),
            R"({"protocol":1,"id":"c","type":"cancelled","request_id":"r-1","count":2})");
  EXPECT_EQ((Response{1, "c", ResultCancelled{std::nullopt, 0}}).to_json().value(),
            R"({"protocol":1,"id":"c","type":"cancelled","request_id":null,"count":0})");
  EXPECT_EQ((Response{1, "d", ResultShutdown{}}).to_json().value(),
            R"({"protocol":1,"id":"d","type":"shutdown"})");
}

// A payload written on its own has no protocol or id. Pretty form indents by two spaces, puts each
// array element on its own line and writes an empty object as {}. Unset fields show their
// defaults: false, 0 and null.
TEST(ProtocolWriting, PrettyResultAlone) {
  ResultStatus status;
  status.model = "m";
  status.backend =
      json::Value::object({{"b", json::Value::array({1, 2})}, {"a", json::Value::object()}});
  EXPECT_EQ(ResultPayload(status).to_pretty().value(),
            "{\n"
            "  \"type\": \"status\",\n"
            "  \"running\": false,\n"
            "  \"pid\": 0,\n"
            "  \"model\": \"m\",\n"
            "  \"sample_rate\": 0,\n"
            "  \"backend\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"audio\": null\n"
            "}");
}

// As a json::Value the payload's keys come out in ascending order, unlike the fixed order of
// to_json. Language is present only once it is non-empty.
TEST(ProtocolWriting, ResultAsAValueListsKeysInOrder) {
  ResultStatus status;
  status.model = "m";
  json::Value v = ResultPayload(status).to_value();
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "backend", "model", "pid", "running",
                                            "sample_rate", "type"}));
  status.language = "de";
  keys.clear();
  json::Value with_language = ResultPayload(status).to_value();
  for (const auto& m : with_language.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "backend", "language", "model", "pid",
                                            "running", "sample_rate", "type"}));
}

// An absent language is accepted, but an explicit null is refused. Only the start and end of the
// message are pinned, leaving the wording of the type in between open.
TEST(ProtocolReading, StatusLanguageMayBeAbsentButNotNull) {
  auto refused = Response::from_json(
      R"({"protocol":1,"id":"s","type":"status","running":true,"pid":1,"model":"m","language":null,"sample_rate":1,"backend":null})");
  ASSERT_FALSE(refused);
  const std::string message = refused.error().render();
  EXPECT_TRUE(message.starts_with("invalid type: ")) << message;
  EXPECT_TRUE(message.ends_with(", expected a string at line 1 column 121")) << message;
}

// After reading, an absent language becomes an empty string and an absent audio a null value.
TEST(ProtocolWriting, StatusWithoutLanguageAndAudioRoundTrips) {
  auto read = Response::from_json(
      R"({"protocol":1,"id":"s","type":"status","running":true,"pid":1,"model":"m","sample_rate":1,"backend":{}})");
  ASSERT_TRUE(read);
  // get returns null when the result holds another alternative, so the assertion guards the
  // dereferences below.
  const auto* status = read->result.get<ResultStatus>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->language, "");
  EXPECT_TRUE(status->audio.is_null());
}

// Each record, once written, must read back equal to the original. The values include non-ASCII
// text, a quarter speed, 3.999f, a negative voice id and an absent output, all of which must
// survive the text form exactly.
TEST(ProtocolWriting, WrittenRecordsReadBackEqual) {
  std::vector<Request> requests = {
      {1, "a",
       CommandSay{"ünïcode ✓", 0.25f, voices::VoiceSelection::name("af_heart"), "/tmp/o.wav",
                  false}},
      {1, "b", CommandSay{"x", 3.999f, voices::VoiceSelection::id(-7), std::nullopt, true}},
      {1, "c", CommandCancel{"c-1"}},
      {1, "d", CommandStatus{}},
      {1, "e", CommandShutdown{}}};
  for (const auto& r : requests) {
    auto back = Request::from_json(r.to_json().value());
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, r) << r.to_json().value();
  }
  // Aggregate initialisation follows declaration order: running, pid, model, language,
  // sample_rate, backend, audio. Every optional part is filled, so each one is exercised on the
  // way back.
  ResultStatus status{true,
                      5,
                      "m",
                      "en",
                      24000,
                      json::Value::object({{"a", 1.5}}),
                      json::Value::object({{"requested", "default"}})};
  // 1u << 31 is 2147483648, one past the i32 range, and must still round-trip as a sample count.
  // The value 1.0 / 3.0 needs every digit of the double written.
  std::vector<Response> responses = {
      {1, "a", ResultSynthesis{"/o.wav", 24000, 1u << 31, 1.0 / 3.0, 1, 2}},
      {1, "b", status},
      {1, "c", ResultCancelled{std::nullopt, 3}},
      {1, "d", ResultShutdown{}},
      Response::error("e", "busy", "speech queue is full")};
  for (const auto& r : responses) {
    auto back = Response::from_json(r.to_json().value());
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, r) << r.to_json().value();
  }
}

// The OS error 2 wrapped in the context "open /x" yields only the outer text as the reply's
// message; the inner OS error text is left out.
TEST(ProtocolWriting, ErrorReplyTakesTheOutermostMessage) {
  Error chained = Error::os(2).context("open /x");
  Response r = Response::error("id-1", "runtime", chained);
  EXPECT_EQ(r.to_json().value(),
            R"({"protocol":1,"id":"id-1","type":"error","code":"runtime","message":"open /x"})");
}

}  // namespace
}  // namespace kestrune::protocol
