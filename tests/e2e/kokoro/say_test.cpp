// `kestrune say` with the Kokoro backend: the built program starts Debian's Python with the
// worker program it carries, against the stand-in openvino and openvino_genai packages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "base/scope_guard.hpp"
#include "fakes/kokoro_genai/stand_in.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

namespace stand_in = kokoro;

// The last line of a text (without its line feed).
std::string last_line(const std::string& text) {
  // Works on a copy with trailing line feeds stripped, so "a\nb\n\n" gives "b"; a text without any
  // line feed is returned whole.
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// Copies four bytes starting at `at` in host byte order. The caller must ensure `at + 4` is within
// `bytes`; `wav_data` checks the size first.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Waits (bounded) until `pid` has ended.
bool ends_within(pid_t pid, std::chrono::seconds bound) {
  // Polls every 20 ms until the deadline. A zombie counts as ended, and the result is false once
  // the bound has passed with the process still running.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!gone_or_zombie(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class KokoroSay : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env["PYTHONPATH"] = stand_in::python_path();
    home_.env["KOKORO_FAKE_LOG"] = log();
    home_.env["KOKORO_SCRIPTED_DIR"] = scripted_dir_.path();
    stand_in::make_model_dir(model_dir());
    options_["python"] = stand_in::kPython;
  }

  std::string model_dir() const { return home_.data_dir() + "/models/kokoro-82m-openvino"; }
  std::string log() const { return home_.root() + "/fake.log"; }
  std::string out(const std::string& name = "x.wav") const { return home_.root() + "/" + name; }

  // Writes the configuration: the Kokoro model on OpenVINO with the given device and fallback.
  void write_config() {
    // Values are placed inside quotes unescaped, so a device, option or model name holding a quote
    // would break the TOML.
    std::string toml = "[backend]\nkind = \"kokoro-genai\"\nruntime = \"openvino\"\n";
    toml += "device = \"" + device_ + "\"\nfallback = \"" + fallback_ + "\"\n\n[backend.options]\n";
    for (const auto& [key, value] : options_) toml += key + " = \"" + value + "\"\n";
    toml += "\n[model]\nfamily = \"kokoro\"\nname = \"" + model_ + "\"\n";
    // `say()` calls this each time, so changes to `device_`, `fallback_`, `options_` or `model_`
    // made before a run take effect in that run.
    write_file(home_.config_file(), toml);
  }

  RunResult say(std::vector<std::string> args) {
    write_config();
    // Every run writes to the same `x.wav`, so each `wav_data(out())` reads the latest run's
    // audio.
    std::vector<std::string> argv = {"say", "--no-play", "--out", out()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_kestrune(home_, argv);
  }

  // Checks a 24000 Hz mono WAV and returns its samples' bytes.
  std::string wav_data(const std::string& path) {
    // Assumes the 44-byte header layout: the sample rate sits at offset 24 and the data size at
    // offset 40, which must equal everything after the header. A file shorter than 44 bytes
    // records the failure and yields empty data.
    const std::string wav = read_file(path);
    EXPECT_GE(wav.size(), 44u);
    if (wav.size() < 44) return {};
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 24), 24000u);
    EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
    return wav.substr(44);
  }

  TempHome home_;
  TempDir scripted_dir_;
  std::string device_ = "cpu";
  std::string fallback_ = "error";
  std::string model_ = "kokoro-82m-openvino";
  std::map<std::string, std::string> options_;
};

TEST_F(KokoroSay, WritesA24kWavWithVoiceZero) {
  const RunResult r = say({"Hello there"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = wav_data(out());
  // 2 × 12000 bytes is 12000 two-byte samples, which at the checked 24000 Hz is half a second.
  EXPECT_EQ(data.size(), 2u * 12000u);
  // The log shows one pipeline built on the model directory with "CPU" upper-cased from the
  // configured "cpu", then one generation in "en-us" of the spoken text.
  EXPECT_EQ(read_file(log()), "pipeline " + model_dir() + " CPU\ngenerate en-us Hello there\n");
}

// The default voice's audio is the baseline. The voice given by name and the one given by index
// must each differ from it with the same length, and must match each other exactly.
TEST_F(KokoroSay, VoiceByNameAndByIndexIsVoiceOne) {
  ASSERT_EQ(say({"Hello there"}).status, 0);
  const std::string heart = wav_data(out());
  for (const char* voice : {"am_michael", "1"}) {
    SCOPED_TRACE(voice);
    const RunResult r = say({"--voice", voice, "Hello there"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string michael = wav_data(out());
    EXPECT_EQ(michael.size(), heart.size());
    EXPECT_NE(michael, heart);
  }
  ASSERT_EQ(say({"--voice", "am_michael", "Hello there"}).status, 0);
  const std::string by_name = wav_data(out());
  ASSERT_EQ(say({"--voice", "1", "Hello there"}).status, 0);
  EXPECT_EQ(wav_data(out()), by_name);
}

TEST_F(KokoroSay, BlankedLowerCaseGpuReachesTheWorkerAsGpu) {
  // Surrounding blanks and lower case in the configured device are normalised, so " gpu " reaches
  // the pipeline as "GPU".
  device_ = " gpu ";
  home_.env["KOKORO_FAKE_DEVICES"] = "CPU,GPU.0";
  const RunResult r = say({"Hello there"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(log()), "pipeline " + model_dir() + " GPU\ngenerate en-us Hello there\n");
}

// With fallback "cpu", a GPU compile failure is reported as a warning, and the log shows a GPU
// pipeline attempt followed by a CPU pipeline that does the generation.
TEST_F(KokoroSay, FallsBackToTheCpuAfterAGpuFailure) {
  device_ = "gpu";
  fallback_ = "cpu";
  home_.env["KOKORO_FAKE_DEVICES"] = "CPU,GPU.0";
  home_.env["KOKORO_FAKE_FAIL_DEVICE"] = "GPU";
  const RunResult r = say({"Hello there"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("RuntimeError: stand-in cannot compile for GPU\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("kestrune: warning: accelerated backend initialization failed: load Kokoro "
                       "OpenVINO GenAI worker: Kokoro worker exited before responding; falling "
                       "back to cpu\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(wav_data(out()).size(), 2u * 12000u);
  EXPECT_EQ(read_file(log()), "pipeline " + model_dir() + " GPU\npipeline " + model_dir() +
                                  " CPU\ngenerate en-us Hello there\n");
}

TEST_F(KokoroSay, AcceptsNewerAndTwoPartVersions) {
  // A longer four-part version and a two-part version are both accepted when given to both
  // packages.
  for (const char* version : {"2026.10.0-17000-abcdef", "2026.4"}) {
    SCOPED_TRACE(version);
    home_.env["KOKORO_FAKE_OPENVINO_VERSION"] = version;
    home_.env["KOKORO_FAKE_GENAI_VERSION"] = version;
    const RunResult r = say({"Hello there"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// ---- Failures, as the last line of standard error -------------------------------------------

struct FailureCase {
  const char* name;
  // When left empty, the test substitutes the single argument "Hello there".
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::string device = "cpu";
  std::string model = "kokoro-82m-openvino";
  // This replaces the interpreter that `SetUp` configured, so each case runs with this one unless
  // it sets `python` itself.
  std::string python = "/usr/bin/python3";
  std::string last_line;         // "<model>" stands for the model directory
  std::string also_on_stderr{};  // the worker's own message, when it has one
  // A path relative to the model directory, deleted before the run.
  const char* remove_file = nullptr;
};
// Test names in listings show the case's name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KokoroSayFailure : public KokoroSay, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KokoroSayFailure, LastLineOfStandardError) {
  const FailureCase& c = GetParam();
  // The case's environment and settings are applied before `say()` writes the config and runs.
  for (const auto& [k, v] : c.env) home_.env[k] = v;
  device_ = c.device;
  model_ = c.model;
  options_["python"] = c.python;
  if (c.remove_file) std::remove((model_dir() + "/" + c.remove_file).c_str());
  std::vector<std::string> args = c.args;
  if (args.empty()) args = {"Hello there"};
  const RunResult r = say(args);
  EXPECT_EQ(r.status, 1);
  std::string expected = c.last_line;
  // Only the first "<model>" is replaced; 7 is the length of that placeholder.
  if (auto at = expected.find("<model>"); at != std::string::npos)
    expected.replace(at, 7, model_dir());
  EXPECT_EQ(last_line(r.err), expected) << r.err;
  if (!c.also_on_stderr.empty()) {
    EXPECT_NE(r.err.find(c.also_on_stderr), std::string::npos) << r.err;
  }
  // No failing case may leave an output file behind.
  EXPECT_FALSE(exists(out()));
}

// The last line when the worker ends before replying. Cases that expect it also name the worker's
// own error text in `also_on_stderr`.
const std::string kExited =
    "kestrune: load Kokoro OpenVINO GenAI worker: Kokoro worker exited before responding";

// Fields a case does not name keep the defaults of `FailureCase`, so most rows differ from a
// working run in one respect only.
INSTANTIATE_TEST_SUITE_P(
    Table, KokoroSayFailure,
    ::testing::Values(
        FailureCase{.name = "speed",
                    .args = {"--speed", "1.5", "Hello there"},
                    .last_line = "kestrune: runtime: Kokoro synthesis failed: Kokoro OpenVINO "
                                 "GenAI currently supports speed 1.0"},
        FailureCase{
            .name = "two_speeches",
            .args = {"[two-speeches]"},
            .last_line =
                "kestrune: runtime: Kokoro synthesis failed: unexpected Kokoro audio format"},
        FailureCase{
            .name = "other_rate",
            .args = {"[rate-22050]"},
            .last_line =
                "kestrune: runtime: Kokoro synthesis failed: unexpected Kokoro audio format"},
        FailureCase{.name = "nan",
                    .args = {"[nan]"},
                    .last_line = "kestrune: runtime: Kokoro synthesis failed: Kokoro returned "
                                 "empty or non-finite audio"},
        FailureCase{.name = "no_samples",
                    .args = {"[empty]"},
                    .last_line = "kestrune: runtime: Kokoro synthesis failed: Kokoro returned "
                                 "empty or non-finite audio"},
        FailureCase{
            .name = "exception",
            .args = {"[raise]"},
            .last_line = "kestrune: runtime: Kokoro synthesis failed: stand-in synthesis exploded"},
        FailureCase{.name = "missing_voice_file",
                    .last_line = "kestrune: Kokoro OpenVINO asset is missing: "
                                 "<model>/voices/am_michael.bin",
                    .remove_file = "voices/am_michael.bin"},
        FailureCase{
            .name = "device_auto",
            .device = "auto",
            .last_line = "kestrune: Kokoro OpenVINO requires an explicit CPU, GPU, or NPU device"},
        FailureCase{
            .name = "other_model",
            .model = "kokoro-82m-gguf",
            .last_line = "kestrune: kokoro-genai requires the pinned Kokoro OpenVINO model"},
        FailureCase{.name = "empty_interpreter",
                    .python = "",
                    .last_line = "kestrune: start Kokoro GenAI Python worker with : No such file "
                                 "or directory (os error 2)"},
        FailureCase{.name = "missing_interpreter",
                    .python = "/nonexistent/python3",
                    .last_line = "kestrune: start Kokoro GenAI Python worker with "
                                 "/nonexistent/python3: No such file or directory (os error 2)"},
        FailureCase{.name = "device_unavailable",
                    .env = {{"KOKORO_FAKE_DEVICES", "GPU.0"}},
                    .last_line = kExited,
                    .also_on_stderr = "RuntimeError: OpenVINO device CPU is unavailable\n"},
        FailureCase{
            .name = "openvino_too_old",
            .env = {{"KOKORO_FAKE_OPENVINO_VERSION", "2026.3.1"}},
            .last_line = kExited,
            .also_on_stderr = "RuntimeError: Kokoro needs OpenVINO >=2026.4.0; found 2026.3.1\n"},
        FailureCase{.name = "genai_too_old",
                    .env = {{"KOKORO_FAKE_GENAI_VERSION", "2025.4.0"}},
                    .last_line = kExited,
                    .also_on_stderr =
                        "RuntimeError: Kokoro needs OpenVINO GenAI >=2026.4.0; found 2025.4.0\n"},
        FailureCase{
            .name = "unreadable_version",
            .env = {{"KOKORO_FAKE_OPENVINO_VERSION", "custom-build"}},
            .last_line = kExited,
            .also_on_stderr = "RuntimeError: unrecognized OpenVINO version: custom-build\n"},
        FailureCase{.name = "wrong_embedding_size",
                    .env = {{"KOKORO_FAKE_EMBEDDING_SHAPE", "3,4"}},
                    .last_line = kExited,
                    .also_on_stderr = "/voices/af_heart.bin has 8 floats; expected [3, 4]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Interpreter choice ---------------------------------------------------------------------

TEST_F(KokoroSay, ChoosesTheInterpreterOptionThenEnvironmentThenPath) {
  TempDir bin;
  const std::string record = bin / "used";
  // Each wrapper notes its name and runs Debian's interpreter.
  for (const char* name : {"by-option", "by-env", "python3"})
    write_file(bin / name,
               std::string("#!/bin/sh\necho ") + name + " >> " + shell_quote(record) +
                   "\nexec /usr/bin/python3 \"$@\"\n",
               0755);
  options_["python"] = bin / "by-option";
  home_.env["KESTRUNE_KOKORO_PYTHON"] = bin / "by-env";
  // `bin` comes first on `PATH`, so the bare name "python3" finds the wrapper before the system
  // interpreter.
  home_.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  // Three runs: first with the option and the variable set, then with the option removed, then
  // with the variable removed too. The record must read option, environment, then path, in that
  // order.
  ASSERT_EQ(say({"Hello"}).status, 0);
  options_.erase("python");
  ASSERT_EQ(say({"Hello"}).status, 0);
  home_.env.erase("KESTRUNE_KOKORO_PYTHON");
  const RunResult r = say({"Hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(record), "by-option\nby-env\npython3\n");
}

TEST_F(KokoroSay, AnOpenvinoModuleInTheWorkingDirectoryIsNeverImported) {
  TempDir cwd;
  // Either module ends the interpreter at once if imported. A successful run started from this
  // directory shows neither was picked up from it.
  write_file(cwd / "openvino.py", "raise SystemExit('imported from the working directory')\n");
  write_file(cwd / "openvino_genai.py",
             "raise SystemExit('imported from the working directory')\n");
  write_config();
  RunOptions in_cwd;
  in_cwd.cwd = cwd.path();
  // Runs from the prepared directory via `RunOptions.cwd` instead of `say()`; the config was
  // written just before.
  const RunResult r = run_kestrune(home_, {"say", "--no-play", "--out", out(), "Hello"}, in_cwd);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(KokoroSay, ALibraryPrintingOnDescriptorOneCannotCorruptReplies) {
  home_.env["KOKORO_FAKE_CHATTY"] = "1";
  const RunResult r = say({"Hello there"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("openvino stand-in: hello on descriptor 1"), std::string::npos) << r.err;
  EXPECT_EQ(wav_data(out()).size(), 2u * 12000u);
}

// ---- Nothing left behind --------------------------------------------------------------------

TEST_F(KokoroSay, NoWorkerOutlivesSay) {
  home_.env["KOKORO_FAKE_PID_FILE"] = home_.root() + "/worker.pid";
  ASSERT_EQ(say({"Hello there"}).status, 0);
  const pid_t worker = std::stoi(read_file(home_.root() + "/worker.pid"));
  EXPECT_TRUE(gone_or_zombie(worker));
}

TEST_F(KokoroSay, AWorkerThatFailsToConfirmIsKilledEvenWhenItIgnoresSigterm) {
  options_["python"] = stand_in::scripted_python();
  // The plan sends a ready line claiming "GPU" while the config asks for "cpu", then hangs. The
  // client must reject the mismatch and end the worker.
  home_.env["KOKORO_SCRIPTED_PLAN"] =
      R"([{"send":"{\"ready\":true,\"sample_rate\":24000,\"device\":\"GPU\"}\n"},{"hang":true}])";
  const RunResult r = say({"Hello there"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      last_line(r.err),
      R"(kestrune: Kokoro worker did not confirm the requested device: {"ready":true,"sample_rate":24000,"device":"GPU"})");
  const pid_t worker = std::stoi(read_file(scripted_dir_ / "pid"));
  EXPECT_TRUE(gone_or_zombie(worker));
}

// A client that dies while its worker loads takes the worker with it, even a worker that was
// stopped (which acts on no signal but SIGKILL).
struct ClientDeathCase {
  const char* name;
  int signal;        // sent to the client
  bool stop_worker;  // SIGSTOP the worker first
};

class KokoroClientDeath : public KokoroSay,
                          public ::testing::WithParamInterface<ClientDeathCase> {};

TEST_P(KokoroClientDeath, TakesTheLoadingWorkerWithIt) {
  // A 60 second load keeps the worker loading while the client is signalled.
  const std::string pid_file = home_.root() + "/worker.pid";
  home_.env["KOKORO_FAKE_PID_FILE"] = pid_file;
  home_.env["KOKORO_FAKE_LOAD_SECONDS"] = "60";
  write_config();
  process::Command cmd(kestrune_binary(), {"say", "--no-play", "--out", out(), "Hello"});
  cmd.env_clear = true;
  // `envp()` entries are "KEY=VALUE" strings, split at the first '=' so values may contain more of
  // them.
  for (const auto& entry : home_.envp()) {
    const auto eq = entry.find('=');
    cmd.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  cmd.in = process::Stdio::Null;
  cmd.hooks.push_back(default_stop_signals);
  auto client = process::Child::start(cmd);
  ASSERT_TRUE(client) << client.error().render();
  // The worker writes its pid once the model is being loaded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(read_file(pid_file).empty());
  const pid_t worker = std::stoi(read_file(pid_file));
  // Whatever the outcome, no worker is left behind, stopped or not.
  ScopeGuard kill_worker([worker] { ::kill(worker, SIGKILL); });
  if (GetParam().stop_worker) {
    // The worker is stopped and confirmed in state 'T' before the client is signalled, so only
    // SIGKILL can end it.
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    const auto stop_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (process_state(worker) != 'T' && std::chrono::steady_clock::now() < stop_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(process_state(worker), 'T');
  }
  // The client is signalled and waited on, then the worker must end within 20 seconds without help
  // from the test.
  client->signal(GetParam().signal);
  ASSERT_TRUE(client->wait());
  EXPECT_TRUE(ends_within(worker, std::chrono::seconds(20)));
}

// One case kills the client outright. The other interrupts it with SIGINT while the worker is
// stopped.
INSTANTIATE_TEST_SUITE_P(Cases, KokoroClientDeath,
                         ::testing::Values(ClientDeathCase{"Killed", SIGKILL, false},
                                           ClientDeathCase{"InterruptedWithAStoppedWorker", SIGINT,
                                                           true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
