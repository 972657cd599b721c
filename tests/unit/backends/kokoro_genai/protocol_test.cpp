// The Kokoro worker's wire forms as the parent reads and writes them, the interpreter choice and
// the carried Python programs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>

#include "backends/kokoro_genai/backend.hpp"
#include "base/embedded.hpp"
#include "base/json.hpp"

namespace kestrune::kokoro_genai {
namespace {

// ---- Interpreter choice ---------------------------------------------------------------------

struct PythonCase {
  // Case name as shown in test listings.
  const char* name;
  // Backend options; only the exact key "python" counts.
  std::map<std::string, std::string> options;
  const char* env;  // KESTRUNE_KOKORO_PYTHON, or nullptr for unset
  // The interpreter command python_command must return.
  std::string expected;
};
// Test names in listings show the case's name.
void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.name; }

// Each row sets or clears the variable itself, and it is removed afterwards so later suites do not
// inherit it.
class PythonCommand : public ::testing::TestWithParam<PythonCase> {
 protected:
  void TearDown() override { ::unsetenv("KESTRUNE_KOKORO_PYTHON"); }
};

// The python option wins, unchanged even when empty or padded, then KESTRUNE_KOKORO_PYTHON (even
// empty), then "python3"; an environment value that is not UTF-8 is skipped.
TEST_P(PythonCommand, FirstMatchWins) {
  const PythonCase& c = GetParam();
  if (c.env)
    ::setenv("KESTRUNE_KOKORO_PYTHON", c.env, 1);
  else
    ::unsetenv("KESTRUNE_KOKORO_PYTHON");
  EXPECT_EQ(python_command(c.options), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Order, PythonCommand,
    ::testing::Values(
        PythonCase{"option_over_environment",
                   {{"python", "/opt/py/bin/python3"}},
                   "/env/python",
                   "/opt/py/bin/python3"},
        PythonCase{"option_unchanged", {{"python", " python3 "}}, nullptr, " python3 "},
        PythonCase{"empty_option_kept", {{"python", ""}}, "/env/python", ""},
        PythonCase{"other_options_ignored", {{"Python", "/x"}}, "/env/python", "/env/python"},
        PythonCase{"environment", {}, "/env/python", "/env/python"},
        PythonCase{"empty_environment_kept", {}, "", ""},
        PythonCase{"environment_not_utf8", {}, "/env/\xff", "python3"},
        PythonCase{"nothing_set", {}, nullptr, "python3"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Device ---------------------------------------------------------------------------------

TEST(ExplicitDevice, CanonicalUpperCaseOrNothing) {
  // Device names are trimmed and upper-cased; "auto" succeeds with no device, and an unknown name
  // is the same invalid_device error the backend reports.
  EXPECT_EQ(*explicit_device(backend::Runtime::Openvino, " gpu "), "GPU");
  EXPECT_EQ(*explicit_device(backend::Runtime::Openvino, "Npu"), "NPU");
  EXPECT_EQ(*explicit_device(backend::Runtime::Openvino, "cpu"), "CPU");
  EXPECT_EQ(*explicit_device(backend::Runtime::Openvino, "auto"), std::nullopt);
  auto bad = explicit_device(backend::Runtime::Openvino, "tpu");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().render(),
      Error(backend::BackendError::invalid_device(backend::Runtime::Openvino, "tpu")).render());
}

// ---- Ready line -----------------------------------------------------------------------------

struct ReadyCase {
  const char* name;
  std::string line;
  std::string device;
  std::string error;  // empty: accepted
};
// Test names in listings show the case's name.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyLine : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyLine, IsCheckedAgainstTheRequestedDevice) {
  const ReadyCase& c = GetParam();
  auto header = parse_header(c.line);
  // A parse error is passed on unchanged, so rows like not_json see the parser's own message.
  Result<void> checked = header ? check_ready(*header, c.device) : fail(header.error());
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error().render();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().render(), c.error);
  }
}

// A complete ready line as the worker sends it; the extra version keys are not required.
const std::string kReady =
    R"({"ready":true,"sample_rate":24000,"openvino":"2026.4.0","genai":"2026.4.0","device":"CPU"})";

// Accepted only when ready is the boolean true, sample_rate is the integer 24000 (24000.0 is
// refused), and device equals the requested name exactly, case included; other keys are ignored.
// Rejections quote the parsed line, while a parse failure or invalid UTF-8 gives the parser's
// error instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadyLine,
    ::testing::Values(
        ReadyCase{"accepted", kReady + "\n", "CPU", ""},
        ReadyCase{"other_keys_ignored",
                  R"( {"device":"GPU","sample_rate":24000,"ready":true,"extra":[1]} )", "GPU", ""},
        ReadyCase{
            "float_rate", R"({"ready":true,"sample_rate":24000.0,"device":"CPU"})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000.0,"device":"CPU"})"},
        ReadyCase{
            "other_device", R"({"ready":true,"sample_rate":24000,"device":"GPU"})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000,"device":"GPU"})"},
        ReadyCase{
            "lower_case_device", R"({"ready":true,"sample_rate":24000,"device":"cpu"})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000,"device":"cpu"})"},
        ReadyCase{
            "ready_as_text", R"({"ready":"true","sample_rate":24000,"device":"CPU"})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":"true","sample_rate":24000,"device":"CPU"})"},
        ReadyCase{
            "not_ready", R"({"ready":false,"sample_rate":24000,"device":"CPU"})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":false,"sample_rate":24000,"device":"CPU"})"},
        ReadyCase{
            "other_rate", R"({"ready":true,"sample_rate":22050,"device":"CPU"})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":22050,"device":"CPU"})"},
        ReadyCase{
            "no_device", R"({"ready":true,"sample_rate":24000})", "CPU",
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000})"},
        ReadyCase{"array", "[1,2]", "CPU",
                  "Kokoro worker did not confirm the requested device: [1,2]"},
        ReadyCase{"not_json", "ready\n", "CPU",
                  "parse Kokoro worker response: expected value at line 1 column 1"},
        ReadyCase{"two_values", "{} {}\n", "CPU",
                  "parse Kokoro worker response: trailing characters at line 1 column 4"},
        ReadyCase{"not_utf8", "{\"ready\":\"\xff\"}\n", "CPU",
                  "stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reply header ---------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::string line;
  Reply::Kind kind;
  std::uint64_t bytes;
  std::string error;
};
// Test names in listings show the case's name.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyHeader : public ::testing::TestWithParam<ReplyCase> {};

// parse_header must succeed for every row; read_reply then classifies the header, and bytes is
// nonzero only for Audio.
TEST_P(ReplyHeader, SaysWhatFollows) {
  const ReplyCase& c = GetParam();
  auto header = parse_header(c.line);
  ASSERT_TRUE(header) << header.error().render();
  Reply reply = read_reply(*header);
  EXPECT_EQ(reply.kind, c.kind);
  EXPECT_EQ(reply.bytes, c.bytes);
  EXPECT_EQ(reply.error, c.error);
}

// A count must be an unsigned integer, nonzero, a multiple of 4 (whole 32-bit samples) and at most
// 536870912; 536870916 and 2^64-1 are too large. A float, negative or text count counts as
// missing. A text error wins even beside ok:true, a non-text error is ignored, and ok:false or
// unknown keys are Unexpected.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyHeader,
    ::testing::Values(
        ReplyCase{"audio", R"({"ok":true,"bytes":96000})", Reply::Kind::Audio, 96000, ""},
        ReplyCase{"smallest", R"({"ok":true,"bytes":4})", Reply::Kind::Audio, 4, ""},
        ReplyCase{"largest", R"({"ok":true,"bytes":536870912})", Reply::Kind::Audio, 536870912, ""},
        ReplyCase{"zero", R"({"ok":true,"bytes":0})", Reply::Kind::BadCount, 0,
                  "invalid Kokoro audio byte count 0"},
        ReplyCase{"not_whole_samples", R"({"ok":true,"bytes":6})", Reply::Kind::BadCount, 0,
                  "invalid Kokoro audio byte count 6"},
        ReplyCase{"above_limit", R"({"ok":true,"bytes":536870916})", Reply::Kind::BadCount, 0,
                  "invalid Kokoro audio byte count 536870916"},
        ReplyCase{"huge", R"({"ok":true,"bytes":18446744073709551615})", Reply::Kind::BadCount, 0,
                  "invalid Kokoro audio byte count 18446744073709551615"},
        ReplyCase{"float_count", R"({"ok":true,"bytes":4.0})", Reply::Kind::BadCount, 0,
                  "Kokoro response has no byte count"},
        ReplyCase{"negative_count", R"({"ok":true,"bytes":-4})", Reply::Kind::BadCount, 0,
                  "Kokoro response has no byte count"},
        ReplyCase{"text_count", R"({"ok":true,"bytes":"4"})", Reply::Kind::BadCount, 0,
                  "Kokoro response has no byte count"},
        ReplyCase{"no_count", R"({"ok":true})", Reply::Kind::BadCount, 0,
                  "Kokoro response has no byte count"},
        ReplyCase{"error", R"({"error":"boom"})", Reply::Kind::Failed, 0,
                  "Kokoro synthesis failed: boom"},
        ReplyCase{"error_and_ok", R"({"ok":true,"bytes":4,"error":"both"})", Reply::Kind::Failed, 0,
                  "Kokoro synthesis failed: both"},
        ReplyCase{"error_not_text", R"({"error":5,"ok":true,"bytes":8})", Reply::Kind::Audio, 8,
                  ""},
        ReplyCase{"ok_false", R"({"ok":false,"bytes":4})", Reply::Kind::Unexpected, 0,
                  R"(unexpected Kokoro worker response: {"ok":false,"bytes":4})"},
        ReplyCase{"unknown", R"({"status":"fine"})", Reply::Kind::Unexpected, 0,
                  R"(unexpected Kokoro worker response: {"status":"fine"})"},
        ReplyCase{"not_object", R"("ok")", Reply::Kind::Unexpected, 0,
                  R"(unexpected Kokoro worker response: "ok")"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Request line ---------------------------------------------------------------------------

TEST(RequestLine, SortedKeysAndTheSpeedWidened) {
  // Keys come out sorted, and speed is written as a 64-bit number.
  EXPECT_EQ(*request_line("Hello there", 1, 1.0f),
            R"({"speed":1.0,"text":"Hello there","voice":1})");
  // A float speed widened to 64 bits shows its binary value.
  EXPECT_EQ(*request_line("x", 0, 1.1f), R"({"speed":1.100000023841858,"text":"x","voice":0})");
  // Quote, backslash, newline, tab and control characters are escaped; é and U+2028 stay raw
  // UTF-8.
  EXPECT_EQ(*request_line("a\"b\\c\n\t\x01\u00e9\u2028", 0, 1.5f),
            "{\"speed\":1.5,\"text\":\"a\\\"b\\\\c\\n\\t\\u0001\u00e9\u2028\",\"voice\":0}");
}

TEST(DecodeSamples, LittleEndianFloats) {
  // Every four bytes are one little-endian float, so eight bytes give two samples.
  const std::string bytes("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8);
  EXPECT_EQ(decode_samples(bytes), (std::vector<float>{1.0f, -0.5f}));
}

// ---- Carried programs -----------------------------------------------------------------------

TEST(CarriedPrograms, FitOneArgumentAndHoldNoNul) {
  // Both embedded Python programs are checked: the worker's and the probe's.
  for (const char* name : {"kokoro_genai/worker.py", "kokoro_genai/probe.py"}) {
    SCOPED_TRACE(name);
    // Each program must exist among the embedded files and be non-empty.
    auto script = embedded::file(name);
    ASSERT_TRUE(script);
    EXPECT_GT(script->size(), 0u);
    // The kernel's limit on one argument string, its terminating NUL included.
    EXPECT_LT(script->size(), 128u * 1024u);
    // A NUL would end the C string early and cut off the rest of the program.
    EXPECT_EQ(script->find('\0'), std::string_view::npos);
  }
}

}  // namespace
}  // namespace kestrune::kokoro_genai
