// The Kokoro backend against a scripted interpreter (exact wire bytes and every way a worker can
// answer) and against the carried worker program under Debian's Python with the stand-in
// packages.
#include "backends/kokoro_genai/backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "base/embedded.hpp"
#include "base/json.hpp"
#include "fakes/kokoro_genai/stand_in.hpp"
#include "support/harness.hpp"

namespace kestrune::kokoro_genai {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace stand_in = testing::kokoro;

// Every variable that the Kokoro fakes, the scripted interpreter or the interpreter choice may
// read. SetUp and TearDown unset them all, so no test sees another's settings.
const char* const kFakeVariables[] = {"KOKORO_FAKE_OPENVINO_VERSION", "KOKORO_FAKE_GENAI_VERSION",
                                      "KOKORO_FAKE_DEVICES",          "KOKORO_FAKE_CHATTY",
                                      "KOKORO_FAKE_EMBEDDING_SHAPE",  "KOKORO_FAKE_LOAD_SECONDS",
                                      "KOKORO_FAKE_FAIL_DEVICE",      "KOKORO_FAKE_LOG",
                                      "KOKORO_SCRIPTED_PLAN",         "KOKORO_SCRIPTED_DIR",
                                      "KESTRUNE_KOKORO_PYTHON"};

// Newline-terminated because the worker protocol is line based; its 24000 becomes the backend's
// sample rate.
const std::string kReady =
    R"({"ready":true,"sample_rate":24000,"openvino":"2026.4.0","genai":"2026.4.0","device":"CPU"})"
    "\n";

class KokoroBackend : public ::testing::Test {
 protected:
  // Puts the fake Python packages on PYTHONPATH and builds a model directory with every asset.
  // Configures kokoro-genai on openvino with cpu, run by stand_in::kPython. Tests that call
  // script() swap that interpreter for the scripted one.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* name : kFakeVariables) ::unsetenv(name);
    ::setenv("PYTHONPATH", stand_in::python_path().c_str(), 1);
    ::setenv("KOKORO_SCRIPTED_DIR", dir_.path().c_str(), 1);
    stand_in::make_model_dir(model_dir());
    config_.model.name = std::string(kModelName);
    config_.model.directory = model_dir();
    config_.backend.kind = "kokoro-genai";
    config_.backend.runtime = backend::Runtime::Openvino;
    config_.backend.device = "cpu";
    config_.backend.options["python"] = stand_in::kPython;
  }
  void TearDown() override {
    for (const char* name : kFakeVariables) ::unsetenv(name);
    ::unsetenv("PYTHONPATH");
  }

  std::string model_dir() const { return dir_ / "model"; }
  // Runs the scripted interpreter with this plan (a JSON list of steps).
  void script(const std::string& plan) {
    config_.backend.options["python"] = stand_in::scripted_python();
    ::setenv("KOKORO_SCRIPTED_PLAN", plan.c_str(), 1);
  }
  // The pid file exists only once the scripted interpreter has run.
  pid_t scripted_pid() const { return std::stoi(read_file(dir_ / "pid")); }
  std::string scripted_input() const { return read_file(dir_ / "input"); }
  Result<std::unique_ptr<KokoroGenAiBackend>> create() {
    return KokoroGenAiBackend::create(config_, paths_);
  }

  TempDir dir_;
  config::Config config_;
  paths::AppPaths paths_;
};

// A plan step that sends `text` (a JSON string literal is built from it).
std::string send(const std::string& text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  return R"({"send":)" + quoted + "}";
}
// The comma goes in only once something follows the opening bracket: plan({a, b}) gives "[a,b]".
std::string plan(std::initializer_list<std::string> steps) {
  std::string out = "[";
  for (const auto& s : steps) out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}
// Consumes one request line from the worker's stdin, which the interpreter records.
const std::string kReadLine = R"({"read_line":true})";
// Keeps the process alive without reading, so only a forced kill ends it.
const std::string kHang = R"({"hang":true})";

// ---- Start ----------------------------------------------------------------------------------

TEST_F(KokoroBackend, StartsTheInterpreterWithTheCarriedProgram) {
  script(plan({send(kReady)}));
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  // The scripted interpreter records the argv it was given as a JSON list.
  auto argv = json::parse(read_file(dir_ / "argv.json"));
  ASSERT_TRUE(argv);
  ASSERT_EQ(argv->items().size(), 6u);
  // -u keeps Python's output unbuffered, so each reply line reaches the backend as soon as it is
  // written.
  EXPECT_EQ(argv->items()[0].as_string(), "-u");
  EXPECT_EQ(argv->items()[1].as_string(), "-c");
  EXPECT_EQ(argv->items()[2].as_string(), *embedded::file("kokoro_genai/worker.py"));
  EXPECT_EQ(argv->items()[3].as_string(), model_dir());
  // The configured "cpu" reaches the worker upper-cased.
  EXPECT_EQ(argv->items()[4].as_string(), "CPU");
  EXPECT_EQ(argv->items()[5].as_string(), "2026.4.0");
  EXPECT_EQ((*backend)->kind(), "kokoro-genai");
  EXPECT_EQ((*backend)->sample_rate(), 24000);
  // The voice count matches the two voice files in the model directory.
  EXPECT_EQ((*backend)->num_voices(), 2);
}

struct RefusalCase {
  const char* name;
  std::function<void(config::Config&, const std::string& model_dir)> change;
  // The placeholder is replaced once, at its first occurrence.
  std::string error;  // "<model>" stands for the model directory
};
// Test names in listings show the case's name.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartRefusal : public KokoroBackend, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusal, NamesWhatIsWrong) {
  script(plan({send(kReady)}));
  // The plan is set first, so any start that did happen would leave a pid file behind.
  GetParam().change(config_, model_dir());
  auto backend = create();
  ASSERT_FALSE(backend);
  std::string expected = GetParam().error;
  if (auto at = expected.find("<model>"); at != std::string::npos)
    expected.replace(at, 7, model_dir());
  EXPECT_EQ(backend.error().render(), expected);
  // Nothing was started for a refusal before the start.
  EXPECT_FALSE(testing::exists(dir_ / "pid"));
}

// Assets are checked in a fixed order and the first one missing is named, so config.json wins over
// a voice file. A directory where a file belongs counts as missing. Device auto and unknown
// devices are refused before anything starts. An empty or absent interpreter fails at spawn with
// the OS error.
INSTANTIATE_TEST_SUITE_P(
    BeforeTheWorker, StartRefusal,
    ::testing::Values(
        RefusalCase{"other_model",
                    [](config::Config& c, const std::string&) { c.model.name = "kokoro-82m"; },
                    "kokoro-genai requires the pinned Kokoro OpenVINO model"},
        RefusalCase{"missing_voice",
                    [](config::Config&, const std::string& dir) {
                      std::remove((dir + "/voices/am_michael.bin").c_str());
                    },
                    "Kokoro OpenVINO asset is missing: <model>/voices/am_michael.bin"},
        RefusalCase{"first_missing_file_wins",
                    [](config::Config&, const std::string& dir) {
                      std::remove((dir + "/config.json").c_str());
                      std::remove((dir + "/voices/af_heart.bin").c_str());
                    },
                    "Kokoro OpenVINO asset is missing: <model>/config.json"},
        RefusalCase{"directory_instead_of_file",
                    [](config::Config&, const std::string& dir) {
                      std::remove((dir + "/openvino_model.bin").c_str());
                      std::filesystem::create_directory(dir + "/openvino_model.bin");
                    },
                    "Kokoro OpenVINO asset is missing: <model>/openvino_model.bin"},
        RefusalCase{"device_auto",
                    [](config::Config& c, const std::string&) { c.backend.device = "auto"; },
                    "Kokoro OpenVINO requires an explicit CPU, GPU, or NPU device"},
        RefusalCase{"device_unknown",
                    [](config::Config& c, const std::string&) { c.backend.device = "tpu"; },
                    Error(backend::BackendError::invalid_device(backend::Runtime::Openvino, "tpu"))
                        .render()},
        RefusalCase{"empty_interpreter",
                    [](config::Config& c, const std::string&) { c.backend.options["python"] = ""; },
                    "start Kokoro GenAI Python worker with : No such file or directory (os error "
                    "2)"},
        RefusalCase{"missing_interpreter",
                    [](config::Config& c, const std::string& dir) {
                      c.backend.options["python"] = dir + "/no-python";
                    },
                    "start Kokoro GenAI Python worker with <model>/no-python: No such file or "
                    "directory (os error 2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The asset check follows symbolic links, so a link to a regular file passes.
TEST_F(KokoroBackend, SymbolicLinksToModelFilesCount) {
  script(plan({send(kReady)}));
  write_file(dir_ / "real.xml", "<net/>");
  std::remove((model_dir() + "/openvino_model.xml").c_str());
  std::filesystem::create_symlink(dir_ / "real.xml", model_dir() + "/openvino_model.xml");
  auto backend = create();
  EXPECT_TRUE(backend) << backend.error().render();
}

struct ReadyLineCase {
  const char* name;
  std::string plan;
  std::string error;
};
// Test names in listings show the case's name.
void PrintTo(const ReadyLineCase& c, std::ostream* os) { *os << c.name; }

class FailedStart : public KokoroBackend, public ::testing::WithParamInterface<ReadyLineCase> {};

// Whatever went wrong after the worker was started, it is killed and reaped, even when it
// ignores SIGTERM and never reads its input.
TEST_P(FailedStart, KillsAndReapsTheWorker) {
  script(GetParam().plan);
  auto backend = create();
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().render(), GetParam().error);
  // The pid is gone from /proc entirely, so the worker was reaped, not left as a zombie.
  EXPECT_TRUE(testing::gone_or_zombie(scripted_pid()));
  EXPECT_FALSE(testing::exists("/proc/" + std::to_string(scripted_pid())));
}

// A ready line must carry an integer sample_rate and the device that was asked for; otherwise the
// raw line is quoted. Text that is not JSON or not UTF-8, or an exit before any line, fails the
// load. kHang keeps each worker alive so that only a kill ends it.
INSTANTIATE_TEST_SUITE_P(
    ReadyLine, FailedStart,
    ::testing::Values(
        ReadyLineCase{
            "float_rate",
            plan({send(R"({"ready":true,"sample_rate":24000.0,"device":"CPU"})"
                       "\n"),
                  kHang}),
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000.0,"device":"CPU"})"},
        ReadyLineCase{
            "other_device",
            plan({send(R"({"ready":true,"sample_rate":24000,"device":"GPU"})"
                       "\n"),
                  kHang}),
            R"(Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000,"device":"GPU"})"},
        ReadyLineCase{"not_json", plan({send("Loading model...\n"), kHang}),
                      "load Kokoro OpenVINO GenAI worker: parse Kokoro worker response: expected "
                      "value at line 1 column 1"},
        ReadyLineCase{"not_utf8", plan({R"({"send_hex":"7b22ff227d0a"})", kHang}),
                      "load Kokoro OpenVINO GenAI worker: stream did not contain valid UTF-8"},
        ReadyLineCase{"early_exit", plan({R"({"exit":1})"}),
                      "load Kokoro OpenVINO GenAI worker: Kokoro worker exited before responding"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Generate -------------------------------------------------------------------------------

TEST_F(KokoroBackend, SendsOneRequestLineAndReadsTheSamples) {
  // The reply announces 8 bytes and then sends them, which is two 4-byte floats.
  script(plan({send(kReady), kReadLine, send("{\"ok\":true,\"bytes\":8}\n"),
               R"({"send_floats":[0.25,-1.5]})", kHang}));
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  auto samples = (*backend)->generate("Hello there", 1, 1.0f);
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(*samples, (std::vector<float>{0.25f, -1.5f}));
  // The request line has its keys in sorted order and shows the speed as 1.0.
  EXPECT_EQ(scripted_input(), "{\"speed\":1.0,\"text\":\"Hello there\",\"voice\":1}\n");
}

TEST_F(KokoroBackend, AcceptsTheLargestPayload) {
  script(plan({send(kReady), kReadLine, send("{\"ok\":true,\"bytes\":536870912}\n"),
               R"({"send_zeros":536870912})", kHang}));
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  auto samples = (*backend)->generate("long", 0, 1.0f);
  ASSERT_TRUE(samples) << samples.error().render();
  // 536870912 bytes at 4 bytes per float is 134217728 samples. One more sample, 536870916 bytes,
  // is refused in the table below.
  EXPECT_EQ(samples->size(), 134217728u);
}

struct ReplyCase {
  const char* name;
  // Plan steps sent after the request was read.
  std::vector<std::string> reply;  // plan steps after the request was read
  std::string error;
  // The backend kills the worker, and later calls say so.
  bool out_of_step;  // the worker was killed and later calls say so
};
// Test names in listings show the case's name.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTable : public KokoroBackend, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, FailsWithItsMessage) {
  const ReplyCase& c = GetParam();
  // Every case starts with the ready line and one read of the request.
  std::string steps = "[" + send(kReady) + "," + kReadLine;
  for (const auto& s : c.reply) steps += "," + s;
  // A second request gets a good reply when the worker is still in use.
  steps += "," + kReadLine + "," + send("{\"ok\":true,\"bytes\":4}\n") +
           R"(,{"send_floats":[0.5]})" + "," + kHang + "]";
  script(steps);
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  auto first = (*backend)->generate("Hello", 0, 1.0f);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().render(), c.error);
  auto second = (*backend)->generate("Again", 0, 1.0f);
  // After a framing error the backend has killed the worker, and refuses every later call without
  // sending it.
  if (c.out_of_step) {
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().render(),
              "Kokoro worker stopped after an earlier protocol error; load the engine again");
    EXPECT_FALSE(testing::exists("/proc/" + std::to_string(scripted_pid())));
    // Only the first request reached the worker.
    EXPECT_EQ(scripted_input(), "{\"speed\":1.0,\"text\":\"Hello\",\"voice\":0}\n");
  } else {
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_EQ(*second, std::vector<float>{0.5f});
  }
}

// Cases that read the whole reply keep the worker in step: an error field, which wins even beside
// ok; an unknown reply; or a payload read in full that holds non-finite floats. Cases are out of
// step when the byte count is 0, not a multiple of 4, over the limit, not a non-negative integer,
// or short. The same holds when the line is not JSON or not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyTable,
    ::testing::Values(
        ReplyCase{"worker_error",
                  {send("{\"error\":\"no voice today\"}\n")},
                  "Kokoro synthesis failed: no voice today",
                  false},
        ReplyCase{"error_and_ok",
                  {send("{\"ok\":true,\"bytes\":4,\"error\":\"both\"}\n")},
                  "Kokoro synthesis failed: both",
                  false},
        ReplyCase{"unknown_reply",
                  {send("{\"done\":1}\n")},
                  "unexpected Kokoro worker response: {\"done\":1}",
                  false},
        ReplyCase{"nan",
                  {send("{\"ok\":true,\"bytes\":8}\n"), R"({"send_hex":"0000803f0000c07f"})"},
                  "Kokoro returned non-finite audio",
                  false},
        ReplyCase{"infinity",
                  {send("{\"ok\":true,\"bytes\":4}\n"), R"({"send_hex":"000080ff"})"},
                  "Kokoro returned non-finite audio",
                  false},
        ReplyCase{"zero_bytes",
                  {send("{\"ok\":true,\"bytes\":0}\n")},
                  "invalid Kokoro audio byte count 0",
                  true},
        ReplyCase{"six_bytes",
                  {send("{\"ok\":true,\"bytes\":6}\n"), R"({"send_hex":"000000000000"})"},
                  "invalid Kokoro audio byte count 6",
                  true},
        ReplyCase{"above_limit",
                  {send("{\"ok\":true,\"bytes\":536870916}\n")},
                  "invalid Kokoro audio byte count 536870916",
                  true},
        ReplyCase{"float_count",
                  {send("{\"ok\":true,\"bytes\":4.0}\n")},
                  "Kokoro response has no byte count",
                  true},
        ReplyCase{"negative_count",
                  {send("{\"ok\":true,\"bytes\":-4}\n")},
                  "Kokoro response has no byte count",
                  true},
        ReplyCase{"not_json",
                  {send("oops\n")},
                  "parse Kokoro worker response: expected value at line 1 column 1",
                  true},
        ReplyCase{
            "not_utf8", {R"({"send_hex":"ff0a"})"}, "stream did not contain valid UTF-8", true},
        ReplyCase{
            "short_payload",
            {send("{\"ok\":true,\"bytes\":8}\n"), R"({"send_floats":[0.5]})", R"({"exit":0})"},
            "read Kokoro audio payload: failed to fill whole buffer",
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KokoroBackend, AWorkerThatExitedIsReapedAndLaterCallsFail) {
  // The worker reads the request and exits without replying.
  script(plan({send(kReady), kReadLine, R"({"exit":0})"}));
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  auto first = (*backend)->generate("Hello", 0, 1.0f);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().render(), "Kokoro worker exited before responding");
  EXPECT_FALSE(testing::exists("/proc/" + std::to_string(scripted_pid())));
  auto second = (*backend)->generate("Again", 0, 1.0f);
  ASSERT_FALSE(second);
  // The dead worker's stdin is closed, so the next write fails with EPIPE, since SIGPIPE is
  // ignored.
  EXPECT_EQ(second.error().render(), "send Kokoro synthesis request: Broken pipe (os error 32)");
}

TEST_F(KokoroBackend, ReleasingKillsAndReapsTheWorker) {
  script(plan({send(kReady), kHang}));
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  const pid_t pid = (*backend)->worker_pid();
  EXPECT_EQ(pid, scripted_pid());
  EXPECT_FALSE(testing::gone_or_zombie(pid));
  // Destroying the backend kills its worker and reaps it before the reset returns.
  backend->reset();
  EXPECT_FALSE(testing::exists("/proc/" + std::to_string(pid)));
}

// ---- The carried worker program -------------------------------------------------------------

TEST_F(KokoroBackend, CarriedWorkerSpeaksWithEachVoice) {
  // Runs the carried worker program under the fake packages, which log the pipeline and each
  // generate call here.
  const std::string log = dir_ / "fake.log";
  ::setenv("KOKORO_FAKE_LOG", log.c_str(), 1);
  // The device is trimmed and upper-cased to GPU, which the fake device list (CPU, GPU.0) accepts.
  config_.backend.device = " gpu ";
  ::setenv("KOKORO_FAKE_DEVICES", "CPU,GPU.0", 1);
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  auto heart = (*backend)->generate("Hello there", 0, 1.0f);
  auto michael = (*backend)->generate("Hello there", 1, 1.0f);
  ASSERT_TRUE(heart) << heart.error().render();
  ASSERT_TRUE(michael) << michael.error().render();
  EXPECT_EQ(heart->size(), 12000u);
  EXPECT_EQ(michael->size(), 12000u);
  EXPECT_NE(*heart, *michael);
  // A text with a line separator in it is one request.
  auto separated = (*backend)->generate("one\u2028two\u0085three", 1, 1.0f);
  ASSERT_TRUE(separated) << separated.error().render();
  // One pipeline is built for all requests, and both voices are logged with en-us.
  EXPECT_EQ(read_file(log), "pipeline " + model_dir() +
                                " GPU\ngenerate en-us Hello there\ngenerate en-us Hello "
                                "there\ngenerate en-us one\u2028two\u0085three\n");
}

// One buffer filled again and again holds exactly each request's own samples: a shorter reply
// after a longer one leaves nothing of the longer one behind.
TEST_F(KokoroBackend, AReusedBufferHoldsExactlyEachReply) {
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  // Bracketed markers in the text steer the fake synthesis, here to a length in seconds.
  auto fresh_short = (*backend)->generate("Short [seconds=0.25]", 0, 1.0f);
  ASSERT_TRUE(fresh_short) << fresh_short.error().render();
  std::vector<float> kept;
  ASSERT_TRUE((*backend)->generate_into("Long [seconds=2]", 1, 1.0f, kept));
  // Two seconds at 24000 Hz is 48000 samples.
  EXPECT_EQ(kept.size(), 48000u);
  const float* storage = kept.data();
  ASSERT_TRUE((*backend)->generate_into("Short [seconds=0.25]", 0, 1.0f, kept));
  EXPECT_EQ(kept, *fresh_short);
  // Refilling with a shorter reply keeps the same storage: the vector shrinks and does not
  // reallocate.
  EXPECT_EQ(kept.data(), storage);
  // A failed request leaves the buffer without meaning, and the next one fills it whole again.
  EXPECT_FALSE((*backend)->generate_into("Boom [raise]", 0, 1.0f, kept));
  ASSERT_TRUE((*backend)->generate_into("Short [seconds=0.25]", 0, 1.0f, kept));
  EXPECT_EQ(kept, *fresh_short);
}

struct WorkerErrorCase {
  const char* name;
  std::string text;
  std::int32_t voice;
  float speed;
  std::string error;
};
// Test names in listings show the case's name.
void PrintTo(const WorkerErrorCase& c, std::ostream* os) { *os << c.name; }

class CarriedWorkerError : public KokoroBackend,
                           public ::testing::WithParamInterface<WorkerErrorCase> {};

// Every failure of one request is that request's error; the same worker serves the next one.
TEST_P(CarriedWorkerError, LeavesTheWorkerInUse) {
  auto backend = create();
  ASSERT_TRUE(backend) << backend.error().render();
  // An unchanged pid afterwards shows the same process served the next request, with no restart.
  const pid_t pid = (*backend)->worker_pid();
  const WorkerErrorCase& c = GetParam();
  auto failed = (*backend)->generate(c.text, c.voice, c.speed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), c.error);
  auto next = (*backend)->generate("fine", 0, 1.0f);
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_EQ((*backend)->worker_pid(), pid);
}

// Each failure comes back from the worker as an error reply, which is why the message starts with
// "Kokoro synthesis failed: ". Speeds other than 1.0 and voices beyond the two are refused; the
// bracketed markers make the fake synthesis return bad audio or raise.
INSTANTIATE_TEST_SUITE_P(
    Table, CarriedWorkerError,
    ::testing::Values(
        WorkerErrorCase{"speed", "Hello", 0, 1.5f,
                        "Kokoro synthesis failed: Kokoro OpenVINO GenAI currently supports speed "
                        "1.0"},
        WorkerErrorCase{"voice", "Hello", 2, 1.0f,
                        "Kokoro synthesis failed: invalid Kokoro voice 2"},
        WorkerErrorCase{"two_speeches", "[two-speeches]", 0, 1.0f,
                        "Kokoro synthesis failed: unexpected Kokoro audio format"},
        WorkerErrorCase{"other_rate", "[rate-22050]", 0, 1.0f,
                        "Kokoro synthesis failed: unexpected Kokoro audio format"},
        WorkerErrorCase{"nan", "[nan]", 1, 1.0f,
                        "Kokoro synthesis failed: Kokoro returned empty or non-finite audio"},
        WorkerErrorCase{"no_samples", "[empty]", 1, 1.0f,
                        "Kokoro synthesis failed: Kokoro returned empty or non-finite audio"},
        WorkerErrorCase{"exception", "[raise]", 0, 1.0f,
                        "Kokoro synthesis failed: stand-in synthesis exploded"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::kokoro_genai
