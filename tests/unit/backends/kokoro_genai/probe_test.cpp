// The Kokoro runtime probe: the carried probe program under Debian's Python with the stand-in
// packages, and shell stand-ins for interpreters that answer oddly or never.
#include "backends/kokoro_genai/probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "base/json.hpp"
#include "fakes/kokoro_genai/stand_in.hpp"
#include "support/harness.hpp"

namespace kestrune::kokoro_genai {
namespace {

using testing::read_file;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;
namespace stand_in = testing::kokoro;

// Variables the tests set, cleared before and after each test so a value from one case, or from
// the shell running the suite, cannot reach another; with PYTHONOPTIMIZE set Python drops assert
// statements.
const char* const kVariables[] = {"KOKORO_FAKE_OPENVINO_VERSION", "KOKORO_FAKE_GENAI_VERSION",
                                  "KOKORO_FAKE_DEVICES",          "KOKORO_FAKE_CHATTY",
                                  "KESTRUNE_KOKORO_PYTHON",       "PYTHONOPTIMIZE"};

class KokoroProbe : public ::testing::Test {
 protected:
  // Each test starts from a configuration the probe accepts: kind kokoro-genai, the OpenVINO
  // runtime, device cpu, and the interpreter named by stand_in::kPython; PYTHONPATH points at the
  // package directory of the stand_in helpers.
  void SetUp() override {
    // Cleared first, so only what a test sets itself is seen by the probe's child process.
    for (const char* name : kVariables) ::unsetenv(name);
    ::setenv("PYTHONPATH", stand_in::python_path().c_str(), 1);
    config_.kind = "kokoro-genai";
    config_.runtime = backend::Runtime::Openvino;
    config_.device = "cpu";
    config_.options["python"] = stand_in::kPython;
  }
  // setenv changes the whole process, so PYTHONPATH is removed here too; otherwise it would still
  // be set for later suites such as KokoroProbeLimit.
  void TearDown() override {
    for (const char* name : kVariables) ::unsetenv(name);
    ::unsetenv("PYTHONPATH");
  }
  // An interpreter stand-in: a shell script with this body.
  std::string shell(const std::string& name, const std::string& body) {
    // The script lives in this test's own temporary directory, so scripts of the same name in
    // different tests never meet.
    const std::string path = dir_ / name;
    // Mode 0755 makes the file executable, and the shebang line puts the given body on the second
    // line.
    write_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  // The one error line of a failure record, after checking the rest of the record.
  std::string failure_line(const runtime_inventory::Probe& p) {
    // A default record carrying only these errors: comparing the whole record proves every other
    // field is still at its default, so a failure is never partly loadable or ready.
    runtime_inventory::Probe expected;
    expected.errors = p.errors;
    EXPECT_EQ(p, expected);
    // Exactly one error line is expected, never several.
    EXPECT_EQ(p.errors.size(), 1u);
    // Guarded so a record with no errors yields an empty line instead of reading past the vector.
    return p.errors.empty() ? "" : p.errors[0];
  }

  // Test fixtures are built anew for every test, so each test gets a fresh directory.
  TempDir dir_;
  backend::BackendConfig config_;
};

// The device text " Gpu " is expected to be trimmed and upper-cased, and of the listed
// "CPU,GPU.0,NPU" only "GPU" is expected among the available devices; versions are shown as JSON
// values joined by a middle dot.
TEST_F(KokoroProbe, SuccessRecordFieldByField) {
  ::setenv("KOKORO_FAKE_DEVICES", "CPU,GPU.0,NPU", 1);
  config_.device = " Gpu ";
  const runtime_inventory::Probe p = probe(config_);
  EXPECT_TRUE(p.loadable);
  EXPECT_EQ(p.device_accessible, std::optional<bool>(true));
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(p.evidence.versions,
            std::vector<std::string>{"OpenVINO \"2026.4.0-fake\" \u00b7 GenAI \"2026.4.0-fake\""});
  EXPECT_TRUE(p.evidence.provider_registration);
  EXPECT_EQ(p.evidence.available_devices, std::vector<std::string>{"GPU"});
  EXPECT_EQ(p.evidence.selected_device, std::optional<std::string>("GPU"));
  EXPECT_EQ(p.evidence.provider_path, std::optional<std::filesystem::path>("/usr/bin/python3"));
  EXPECT_FALSE(p.evidence.model_inference_verified);
  // The streamed error is evaluated only when the expectation fails, that is, when there is at
  // least one error.
  EXPECT_TRUE(p.errors.empty()) << p.errors[0];
}

// The script writes each argument on its own line and answers with an empty object. The test
// expects the program text after -c, followed by the minimum version 2026.4.0 and the device
// upper-cased to NPU.
TEST_F(KokoroProbe, PassesTheMinimumVersionAndTheUpperCaseDevice) {
  config_.device = "npu";
  config_.options["python"] =
      shell("record", "printf '%s\\n' \"$@\" > " + shell_quote(dir_ / "argv") + "\necho '{}'\n");
  const runtime_inventory::Probe p = probe(config_);
  EXPECT_TRUE(p.ready) << p.errors[0];
  // printf '%s\n' "$@" puts each argument on its own line, so the start and end of the file show
  // the argument order.
  EXPECT_TRUE(read_file(dir_ / "argv").starts_with("-c\n# Kokoro runtime probe"));
  EXPECT_TRUE(read_file(dir_ / "argv").ends_with("\n2026.4.0\nNPU\n"));
  EXPECT_EQ(p.evidence.selected_device, std::optional<std::string>("NPU"));
}

// Whitespace around the object is accepted, absent version keys show as null, and the reported
// provider path is the configured interpreter path itself.
TEST_F(KokoroProbe, AnEmptyAnswerIsReadyWithNullVersions) {
  config_.options["python"] = shell("empty", "echo ' {} '\n");
  const runtime_inventory::Probe p = probe(config_);
  EXPECT_TRUE(p.ready);
  EXPECT_EQ(p.evidence.versions, std::vector<std::string>{"OpenVINO null \u00b7 GenAI null"});
  EXPECT_EQ(p.evidence.provider_path, std::optional<std::filesystem::path>(dir_ / "empty"));
}

// Importing this module would exit with an error, so a ready record shows the working directory is
// not searched for openvino.
TEST_F(KokoroProbe, AnOpenvinoModuleInTheWorkingDirectoryIsNeverImported) {
  write_file(dir_ / "cwd/openvino.py", "raise SystemExit('imported from the working directory')\n");
  const std::string before = std::filesystem::current_path();
  // The previous directory is restored right after the call, so no expectation runs while later
  // tests would still be inside this directory.
  std::filesystem::current_path(dir_ / "cwd");
  const runtime_inventory::Probe p = probe(config_);
  std::filesystem::current_path(before);
  EXPECT_TRUE(p.ready) << p.errors[0];
}

// Setting KOKORO_FAKE_CHATTY must not keep the probe from a ready record.
TEST_F(KokoroProbe, AChattyImportStillAnswers) {
  ::setenv("KOKORO_FAKE_CHATTY", "1", 1);
  const runtime_inventory::Probe p = probe(config_);
  EXPECT_TRUE(p.ready) << p.errors[0];
}

// 3145728 bytes (3 MiB) go to standard error before the answer. That is far more than a Linux pipe
// buffer holds, so the child would block unless standard error is drained while standard output is
// read.
TEST_F(KokoroProbe, MebibytesOnStandardErrorDoNotStallIt) {
  config_.options["python"] = shell(
      "noisy", "head -c 3145728 /dev/zero | tr '\\0' x >&2\necho '{\"openvino\": \"2026.4.0\"}'\n");
  const runtime_inventory::Probe p = probe(config_);
  EXPECT_TRUE(p.ready) << p.errors[0];
  EXPECT_EQ(p.evidence.versions,
            std::vector<std::string>{"OpenVINO \"2026.4.0\" \u00b7 GenAI null"});
}

// One failing row: change edits the configuration (nullptr leaves it alone), env is set after
// SetUp has cleared the variables, and the single error line must match prefix and suffix.
struct FailureCase {
  const char* name;
  std::function<void(backend::BackendConfig&)> change;
  std::map<std::string, std::string> env;
  std::string prefix;  // the error line starts with this
  std::string suffix;  // and ends with this
};
// Test names in listings show the case's name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Deriving from KokoroProbe gives every table row the same SetUp, TearDown and failure_line.
class KokoroProbeFailure : public KokoroProbe, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KokoroProbeFailure, IsTheFailureRecord) {
  const FailureCase& c = GetParam();
  for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
  if (c.change) c.change(config_);
  // failure_line also checks that nothing but the one error is set.
  const std::string line = failure_line(probe(config_));
  EXPECT_TRUE(line.starts_with(c.prefix)) << line;
  EXPECT_TRUE(line.ends_with(c.suffix)) << line;
}

// Failures inside the Python program put this message first and then the start of the traceback
// from standard error.
const std::string kFailed = "Kokoro GenAI runtime probe failed: Traceback (most recent call last):";

// An empty suffix always matches, so those rows check only the prefix. "(os error 2)" is errno 2,
// ENOENT. An empty interpreter path fails the same way as a missing one. Erasing the python option
// makes the probe fall back to KESTRUNE_KOKORO_PYTHON.
INSTANTIATE_TEST_SUITE_P(
    Table, KokoroProbeFailure,
    ::testing::Values(
        FailureCase{"runtime_default",
                    [](backend::BackendConfig& c) { c.runtime = backend::Runtime::Default; },
                    {},
                    "Kokoro GenAI requires runtime=openvino",
                    "Kokoro GenAI requires runtime=openvino"},
        FailureCase{"device_auto",
                    [](backend::BackendConfig& c) { c.device = "auto"; },
                    {},
                    "Kokoro GenAI requires an explicit CPU, GPU, or NPU device",
                    "Kokoro GenAI requires an explicit CPU, GPU, or NPU device"},
        FailureCase{"device_unknown",
                    [](backend::BackendConfig& c) { c.device = "tpu"; },
                    {},
                    Error(backend::BackendError::invalid_device(backend::Runtime::Openvino, "tpu"))
                        .render(),
                    ""},
        FailureCase{"openvino_too_old",
                    nullptr,
                    {{"KOKORO_FAKE_OPENVINO_VERSION", "2026.3.1"}},
                    kFailed,
                    "AssertionError: OpenVINO runtime is too old"},
        FailureCase{"openvino_too_old_optimized",
                    nullptr,
                    {{"KOKORO_FAKE_OPENVINO_VERSION", "2026.3.1"}, {"PYTHONOPTIMIZE", "2"}},
                    kFailed,
                    "AssertionError: OpenVINO runtime is too old"},
        FailureCase{"genai_too_old",
                    nullptr,
                    {{"KOKORO_FAKE_GENAI_VERSION", "2025.9.9"}},
                    kFailed,
                    "AssertionError: OpenVINO GenAI is too old"},
        FailureCase{"device_missing",
                    nullptr,
                    {{"KOKORO_FAKE_DEVICES", "GPU.0,NPU"}},
                    kFailed,
                    "AssertionError: device is unavailable"},
        FailureCase{"two_part_version",
                    nullptr,
                    {{"KOKORO_FAKE_OPENVINO_VERSION", "2026.4"}},
                    kFailed,
                    "ValueError: unrecognized OpenVINO version: 2026.4"},
        FailureCase{"missing_interpreter",
                    [](backend::BackendConfig& c) { c.options["python"] = "/nonexistent/python3"; },
                    {},
                    "run Kokoro GenAI probe with /nonexistent/python3: No such file or directory "
                    "(os error 2)",
                    ""},
        FailureCase{"empty_interpreter",
                    [](backend::BackendConfig& c) { c.options["python"] = ""; },
                    {},
                    "run Kokoro GenAI probe with : No such file or directory (os error 2)",
                    ""},
        FailureCase{"interpreter_from_environment",
                    [](backend::BackendConfig& c) { c.options.erase("python"); },
                    {{"KESTRUNE_KOKORO_PYTHON", "/nonexistent/env-python"}},
                    "run Kokoro GenAI probe with /nonexistent/env-python: No such file",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KokoroProbe, TwoJsonObjectsAreRefused) {
  config_.options["python"] = shell("two", "echo '{}'\necho '{}'\n");
  EXPECT_EQ(failure_line(probe(config_)),
            "parse Kokoro GenAI runtime probe: trailing characters at line 2 column 1");
}

// Of a long standard error the end is kept: that is where a traceback says what failed.
TEST_F(KokoroProbe, AFailureWithLongStandardErrorKeepsItsEnd) {
  // 3 MiB of x, then the real message, then exit status 1 so the run counts as failed.
  config_.options["python"] =
      shell("long",
            "head -c 3145728 /dev/zero | tr '\\0' x >&2\necho 'AssertionError: end' >&2\nexit 1\n");
  const std::string line = failure_line(probe(config_));
  EXPECT_TRUE(line.starts_with("Kokoro GenAI runtime probe failed: xxx")) << line.substr(0, 80);
  EXPECT_TRUE(line.ends_with("xxAssertionError: end")) << line.substr(line.size() - 80);
  // The 1048575 characters after the prefix match the last 1048576 bytes of standard error with
  // the final newline trimmed; that tail begins among the x's.
  EXPECT_EQ(line.size(),
            std::string("Kokoro GenAI runtime probe failed: ").size() + (1u << 20) - 1);
}

// The leading newline and spaces and the trailing newlines are trimmed, the inner newline is kept,
// and the byte \377 (0xFF), invalid as UTF-8, becomes U+FFFD.
TEST_F(KokoroProbe, AFailureShowsStandardErrorTrimmedAndMadeText) {
  config_.options["python"] =
      shell("fails", "printf '\\n  first\\nlast \\377\\n\\n' >&2\nexit 3\n");
  EXPECT_EQ(failure_line(probe(config_)), "Kokoro GenAI runtime probe failed: first\nlast \uFFFD");
}

// The real check is at compile time: probe must convert to the inventory's function type.
TEST(KokoroProbeLimit, FitsTheInventorysProbeSlot) {
  const std::function<runtime_inventory::Probe(const backend::BackendConfig&)> slot = probe;
  EXPECT_TRUE(slot);
}

// The default limit renders as 60 seconds, a whole second uses the singular, and a limit that is
// not a whole number of seconds stays in milliseconds.
TEST(KokoroProbeLimit, SaysHowLongItWaited) {
  EXPECT_EQ(timeout_message(ProbeLimits{}.time_limit),
            "Kokoro GenAI runtime probe timed out after 60 seconds");
  EXPECT_EQ(timeout_message(std::chrono::milliseconds(1000)),
            "Kokoro GenAI runtime probe timed out after 1 second");
}

TEST_F(KokoroProbe, IsKilledAtItsTimeLimit) {
  // exec keeps the shell's process ID, so the recorded ID is the sleeping process.
  config_.options["python"] =
      shell("slow", "echo $$ > " + shell_quote(dir_ / "pid") + "\nexec sleep 60\n");
  ProbeLimits limits;
  limits.time_limit = std::chrono::milliseconds(300);
  // At 300 ms the sleep is still running, so the failure is the timeout line.
  EXPECT_EQ(failure_line(probe_with_limits(config_, limits)),
            "Kokoro GenAI runtime probe timed out after 300 milliseconds");
  // A zombie keeps its /proc entry until reaped, so its absence shows the child was both killed
  // and waited for. substr drops echo's trailing newline.
  EXPECT_FALSE(testing::exists(
      "/proc/" + read_file(dir_ / "pid").substr(0, read_file(dir_ / "pid").find('\n'))));
}

}  // namespace
}  // namespace kestrune::kokoro_genai
