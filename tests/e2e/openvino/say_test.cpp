// `say` with the Supertonic backend on the OpenVINO stand-in, in-process and through a daemon:
// the WAV at the model's rate, identical bytes for a configured seed, compiled graphs reused, the
// status payload, and nothing left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "openvino_home.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Python's wave module reads the file: "<rate> <channels> <sample width> <frames>".
std::string python_wave(const std::string& path) {
  // Runs python3 with PATH as its only environment variable, passing the WAV path as its one
  // argument. The printed line ends in a newline, so a 12000-frame mono 16-bit file at 8000 Hz
  // reads "8000 1 2 12000\n".
  const RunResult r = run_program(
      {"/usr/bin/python3", "-c",
       "import sys, wave\nw = wave.open(sys.argv[1])\nprint(w.getframerate(), w.getnchannels(), "
       "w.getsampwidth(), w.getnframes())",
       path},
      {"PATH=/usr/bin:/bin"});
  // A failed read still returns whatever was printed, so the caller's string checks fail too and
  // show that text.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The bool parameter picks the road: false runs `say` in the test's own process tree, and true has
// start() bring up a Daemon over the home first.
class OpenvinoSay : public ::testing::TestWithParam<bool> {
 protected:
  // The daemon is reset before the process checks, so its processes have had the chance to end
  // before no process may still name the home's root and no child of this test may be a zombie.
  void TearDown() override {
    daemon_.reset();
    EXPECT_TRUE(wait_no_process_mentioning(home_->root())) << "a process of the test is left";
    EXPECT_TRUE(zombie_children(::getpid()).empty());
  }
  bool through_daemon() const { return GetParam(); }
  void use_home(std::unique_ptr<OpenvinoHome> home) { home_ = std::move(home); }
  // The Daemon is built over *home_, so use_home must come before start(); replacing the home
  // afterwards would leave the daemon on the old one.
  void start() {
    if (through_daemon()) daemon_ = std::make_unique<Daemon>(*home_);
  }
  RunResult say(const std::string& out, const std::string& text = "Hello there.") {
    return run_kestrune(*home_, {"say", "--no-play", "--out", out, text});
  }
  std::size_t compiles() const {
    return openvino_log_calls(home_->log_path(), "ov_core_compile_model").size();
  }

  std::unique_ptr<OpenvinoHome> home_ = std::make_unique<OpenvinoHome>();
  std::unique_ptr<Daemon> daemon_;
};

// The JSON result and the file must agree: 8000 Hz, one channel, two-byte samples, and exactly the
// reported number of samples as frames.
TEST_P(OpenvinoSay, WritesAWavAtTheModelRate) {
  start();
  const std::string out = home_->root() + "/x.wav";
  const RunResult r = say(out);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["sample_rate"], 8000);
  const std::string wave = python_wave(out);
  // The prefix check fails with a clearer message when the format itself is wrong, before the full
  // line with the frame count is compared.
  EXPECT_TRUE(wave.starts_with("8000 1 2 ")) << wave;
  EXPECT_EQ(wave, "8000 1 2 " + std::to_string(result["samples"].get<std::size_t>()) + "\n");
}

TEST_P(OpenvinoSay, ConfiguredSeedGivesIdenticalBytes) {
  // The second argument is configuration text appended to a CPU home, so both runs share the seed
  // 42.
  use_home(std::make_unique<OpenvinoHome>("cpu", "seed = \"42\"\n"));
  start();
  const std::string a = home_->root() + "/a.wav", b = home_->root() + "/b.wav";
  ASSERT_EQ(say(a).status, 0);
  ASSERT_EQ(say(b).status, 0);
  EXPECT_EQ(read_file(a), read_file(b));
  // Two empty files would also be equal, so the bytes must also be non-empty.
  EXPECT_FALSE(read_file(a).empty());
}

TEST_P(OpenvinoSay, SecondIdenticalRequestReusesWhatWasCompiled) {
  start();
  ASSERT_EQ(say(home_->root() + "/a.wav").status, 0);
  const std::size_t first = compiles();
  // One `say` compiles four times; later counts are compared against this number.
  EXPECT_EQ(first, 4u);
  ASSERT_EQ(say(home_->root() + "/b.wav").status, 0);
  const auto lines = openvino_log_calls(home_->log_path(), "ov_core_compile_model");
  if (through_daemon()) {
    // The worker keeps its compiled graphs: nothing is compiled again.
    EXPECT_EQ(lines.size(), first);
  } else {
    // A new process compiles again, but from OpenVINO's cache directory.
    ASSERT_EQ(lines.size(), 2 * first);
    // The second process's compile lines are those from index `first` on, and each must report a
    // cache hit.
    for (std::size_t i = first; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].ends_with(" cache=YES")) << lines[i];
  }
  // The per-device cache directory exists on both roads.
  EXPECT_TRUE(fs::is_directory(home_->cache_dir() + "/openvino/cpu"));
}

// The suffixes InProcess and Daemon name each test by its road.
INSTANTIATE_TEST_SUITE_P(Roads, OpenvinoSay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Daemon" : "InProcess"; });

TEST(OpenvinoSayInProcess, ReleasesEveryOpenvinoObject) {
  OpenvinoHome home;
  const RunResult r =
      run_kestrune(home, {"say", "--no-play", "--out", home.root() + "/x.wav", "Hi."});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto log = openvino_log(home.log_path());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "live 0");
}

TEST(OpenvinoSayInProcess, StatusThroughTheDaemonReportsTheOpenvinoKind) {
  OpenvinoHome home;
  Daemon daemon(home);
  const RunResult r = run_kestrune(home, {"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto status = nlohmann::json::parse(r.out);
  EXPECT_EQ(status["backend"]["kind"], "openvino") << r.out;
  EXPECT_EQ(status["backend"]["placement_verified"], true) << r.out;
  EXPECT_EQ(status["sample_rate"], 8000) << r.out;
}

TEST(OpenvinoSayInProcess, GpuFailingFallsBackToTheCpu) {
  OpenvinoHome home("gpu");
  home.env["OPENVINO_FAKE_DEVICES"] = "CPU";
  const std::string toml = read_file(home.config_file());
  // `device = "gpu"\n` is 15 bytes, so that line is swapped for itself plus a fallback line. If
  // the line were missing, find would return npos and replace would throw.
  write_file(home.config_file(),
             std::string(toml).replace(toml.find("device = \"gpu\"\n"), 15,
                                       "device = \"gpu\"\nfallback = \"cpu\"\n"));
  const RunResult r =
      run_kestrune(home, {"say", "--no-play", "--out", home.root() + "/x.wav", "Hi."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "kestrune: warning: accelerated backend initialization failed: OpenVINO runtime is "
            "installed, but device GPU is not accessible; available devices: CPU; "
            "falling back to cpu\n");
  EXPECT_TRUE(python_wave(home.root() + "/x.wav").starts_with("8000 1 2 "));
}

TEST(OpenvinoSayInProcess, GpuListedOnlyWithIndicesSpeaks) {
  OpenvinoHome home("gpu");
  // A bare GPU request is met by the indexed GPU.0 and GPU.1, so no warning and no fallback
  // appear.
  home.env["OPENVINO_FAKE_DEVICES"] = "CPU,GPU.0,GPU.1";
  const RunResult r =
      run_kestrune(home, {"say", "--no-play", "--out", home.root() + "/x.wav", "Hi."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(python_wave(home.root() + "/x.wav").starts_with("8000 1 2 "));
}

TEST(OpenvinoSayInProcess, NpuWithoutAPreparedCacheIsRefused) {
  OpenvinoHome home("npu");
  home.env["OPENVINO_FAKE_DEVICES"] = "CPU";
  const RunResult r =
      run_kestrune(home, {"say", "--no-play", "--out", home.root() + "/x.wav", "Hi."});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrune: Intel NPU compiled-model cache is not prepared: "))
      << r.err;
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

// `error` is the message without its "kestrune: " prefix or trailing newline; the test adds both.
struct FailedRunCase {
  const char* name;
  const char* device;
  const char* env_devices;     // "" for the plugins.xml list
  const char* env_directives;  // "" for none
  std::string error;
};

class OpenvinoFailedSay : public ::testing::TestWithParam<FailedRunCase> {};

// Whatever step fails, what was built is released before the program ends.
TEST_P(OpenvinoFailedSay, ReleasesWhatItBuilt) {
  const FailedRunCase& c = GetParam();
  OpenvinoHome home(c.device);
  if (*c.env_devices) home.env["OPENVINO_FAKE_DEVICES"] = c.env_devices;
  if (*c.env_directives) home.env["OPENVINO_FAKE_DIRECTIVES"] = c.env_directives;
  const RunResult r =
      run_kestrune(home, {"say", "--no-play", "--out", home.root() + "/x.wav", "Hello there."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: " + c.error + "\n");
  // A failed run must leave no partial WAV behind.
  EXPECT_FALSE(exists(home.root() + "/x.wav"));
  const auto log = openvino_log(home.log_path());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "live 0");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpenvinoFailedSay,
    ::testing::Values(
        FailedRunCase{"UnlistedDevice", "gpu", "CPU,NPU.0,GPUX", "",
                      "OpenVINO runtime is installed, but device GPU is not accessible; available "
                      "devices: CPU, NPU.0, GPUX"},
        FailedRunCase{"Property", "cpu", "", "fail_property INFERENCE_NUM_THREADS",
                      "configure OpenVINO CPU thread count: property INFERENCE_NUM_THREADS "
                      "refused as the test asked"},
        // A synthesis failure is reported by its outermost phrase.
        FailedRunCase{"Compile", "cpu", "", "fail ov_core_compile_model",
                      "runtime: compile duration_predictor for CPU"},
        FailedRunCase{"Inference", "cpu", "", "fail ov_infer_request_infer",
                      "runtime: run duration_predictor with OpenVINO"},
        FailedRunCase{"Placement", "gpu", "", "execution_devices CPU",
                      "runtime: OpenVINO compiled duration_predictor for unexpected device CPU; "
                      "requested GPU"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::testing
