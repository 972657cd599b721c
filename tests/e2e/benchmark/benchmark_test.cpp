// `benchmark` through the binary with the audio.cpp stand-in: the report, the files it names, the
// percentiles, the warm-ups, the failures and what is left running afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/serve_support.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The stand-in home with a configuration of our own: the provider and its model, plus `backend`
// keys and `daemon` keys.
class BenchHome : public ServeHome {
 public:
  // Writes the TOML: `[backend]` points at the fake library and takes `backend_keys` after it, the
  // model is <root>/model/model.gguf, and `daemon_keys` fill `[daemon]`. AUDIOCPP_FAKE_PID_FILE
  // names the file that expect_nothing_left reads worker pids from.
  explicit BenchHome(const std::string& backend_keys = "", const std::string& daemon_keys = "",
                     const std::string& directives = "")
      : ServeHome(directives) {
    std::ostringstream toml;
    toml << "[backend]\nlibrary = \"" << fakes_build_dir() << "/audiocpp/libaudiocpp.so\"\n"
         << backend_keys << "\n[model]\ndirectory = \"" << root()
         << "/model\"\nfile = \"model.gguf\"\n\n[daemon]\n"
         << daemon_keys << "\n";
    write_file(config_file(), toml.str());
    env["AUDIOCPP_FAKE_PID_FILE"] = root() + "/pids";
  }
  // The directory name holds a space, and the report's `out_dir` must still equal it exactly.
  std::string out_dir() const { return root() + "/bench out"; }
  RunResult bench(std::vector<std::string> extra, const std::string& text = "Hello there") const {
    std::vector<std::string> args{"--config", config_file(), "benchmark",
                                  text,       "--out-dir",   out_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kestrune(*this, args);
  }
  // Every provider process the run started has ended.
  void expect_nothing_left() const {
    // A missing pid file fails the test outright. Each listed pid must have exited, or be a zombie
    // not yet reaped.
    ASSERT_TRUE(exists(root() + "/pids")) << "the provider never started";
    std::istringstream in(read_file(root() + "/pids"));
    for (pid_t pid; in >> pid;) EXPECT_TRUE(gone_or_zombie(pid)) << "worker " << pid << " left";
  }
};

// ordered_json keeps the keys in the order the program wrote them. This checks that every object,
// at any depth, was written with sorted keys, and it names the failing spot by a path such as
// "report.iterations[].backend".
void expect_sorted_everywhere(const ordered_json& v, const std::string& where) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where;
    for (auto it = v.begin(); it != v.end(); ++it)
      expect_sorted_everywhere(it.value(), where + "." + it.key());
  } else if (v.is_array()) {
    for (const auto& item : v) expect_sorted_everywhere(item, where + "[]");
  }
}

struct Wav {
  std::uint32_t rate = 0;
  std::uint64_t samples = 0;
};

// Walks the RIFF chunks from byte 12, past the 12-byte RIFF header. Each chunk has an 8-byte id
// and size header, and odd sizes are padded by one byte. The rate is read 4 bytes into the "fmt "
// body, and samples are counted at two bytes each, so a 44100-byte "data" chunk gives 22050
// samples.
Wav read_wav(const std::string& path) {
  const std::string b = read_file(path);
  Wav w;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt ") w.rate = u32(at + 12);
    if (id == "data") w.samples = size / 2;
    at += 8 + size + (size & 1);
  }
  return w;
}

TEST(Benchmark, ReportMatchesTheFilesItWrote) {
  BenchHome home;
  // The text keeps its surrounding blanks in the report. Voice "f2" must be reported as number 6,
  // matching F2 (6) in the unknown-voice list.
  RunResult r =
      home.bench({"--warmup", "2", "--iterations", "4", "--voice", "f2"}, " Hello there ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const ordered_json ordered = ordered_json::parse(r.out);
  expect_sorted_everywhere(ordered, "report");
  const json report = json::parse(r.out);

  for (const char* member :
       {"schema_version", "benchmark", "text", "voice", "out_dir", "model_load_milliseconds",
        "warmup_iterations", "measured_iterations", "backend", "iterations", "summary"})
    EXPECT_TRUE(report.contains(member)) << member;
  EXPECT_EQ(report.size(), 11u);
  EXPECT_EQ(report["schema_version"], 1);
  EXPECT_EQ(report["benchmark"], "kestrune-file-synthesis");
  EXPECT_EQ(report["text"], " Hello there ");
  EXPECT_EQ(report["voice"], 6);
  EXPECT_EQ(report["out_dir"], home.out_dir());
  EXPECT_EQ(report["warmup_iterations"], 2);
  EXPECT_EQ(report["measured_iterations"], 4);
  EXPECT_TRUE(report["model_load_milliseconds"].is_number_unsigned());
  EXPECT_EQ(
      report["backend"],
      json({{"kind", "audiocpp"},
            {"model", "supertonic-3-gguf"},
            {"requested_runtime", "default"},
            {"requested_device", "auto"},
            {"effective_runtime", "default"},
            {"fallback_used", false},
            {"placement_verified", true},
            {"placement_evidence", "audio.cpp CPU backend initialized in a supervised worker"}}));

  // Two warm-ups write exactly warmup-0001.wav and warmup-0002.wav.
  EXPECT_TRUE(exists(home.out_dir() + "/warmup-0001.wav"));
  EXPECT_TRUE(exists(home.out_dir() + "/warmup-0002.wav"));
  EXPECT_FALSE(exists(home.out_dir() + "/warmup-0003.wav"));

  ASSERT_EQ(report["iterations"].size(), 4u);
  std::vector<double> elapsed, synthesis, rtf;
  for (int n = 1; n <= 4; ++n) {
    const json& it = report["iterations"][n - 1];
    // Each iteration has eight members, and each is checked against the file it names. The
    // duration is 1000 × samples ÷ rate, so 22050 samples at 44100 Hz is 500 ms. The real-time
    // factor is synthesis time divided by that duration.
    EXPECT_EQ(it.size(), 8u);
    EXPECT_EQ(it["iteration"], n);
    const std::string path = home.out_dir() + "/iteration-000" + std::to_string(n) + ".wav";
    EXPECT_EQ(it["output"], path);
    const Wav wav = read_wav(path);
    EXPECT_EQ(it["samples"], wav.samples);
    EXPECT_EQ(it["sample_rate"], wav.rate);
    const double audio_ms = it["audio_duration_milliseconds"];
    EXPECT_NEAR(audio_ms, 1000.0 * double(wav.samples) / wav.rate, 1e-6);
    EXPECT_NEAR(it["real_time_factor"].get<double>(),
                it["synthesis_milliseconds"].get<double>() / audio_ms, 1e-12);
    elapsed.push_back(it["elapsed_milliseconds"]);
    synthesis.push_back(it["synthesis_milliseconds"]);
    rtf.push_back(it["real_time_factor"]);
  }
  EXPECT_FALSE(exists(home.out_dir() + "/iteration-0005.wav"));
  // After sorting four values, p50 must be index 1 and p95 index 3. Both fit ceil(p × n) − 1:
  // ceil(0.5 × 4) − 1 = 1 and ceil(0.95 × 4) − 1 = 3.
  for (auto* list : {&elapsed, &synthesis, &rtf}) std::sort(list->begin(), list->end());
  const json& s = report["summary"];
  EXPECT_EQ(s["samples"], 4);
  EXPECT_EQ(s["p50_elapsed_milliseconds"], elapsed[1]);
  EXPECT_EQ(s["p95_elapsed_milliseconds"], elapsed[3]);
  EXPECT_EQ(s["p50_synthesis_milliseconds"], synthesis[1]);
  EXPECT_EQ(s["p95_synthesis_milliseconds"], synthesis[3]);
  EXPECT_EQ(s["p50_real_time_factor"], rtf[1]);
  EXPECT_EQ(s["p95_real_time_factor"], rtf[3]);
  home.expect_nothing_left();
}

TEST(Benchmark, PercentilesOverTwentyAndOne) {
  BenchHome home;
  RunResult r = home.bench({"--warmup", "0", "--iterations", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  json report = json::parse(r.out);
  std::vector<double> elapsed;
  for (const json& it : report["iterations"]) elapsed.push_back(it["elapsed_milliseconds"]);
  ASSERT_EQ(elapsed.size(), 20u);
  std::sort(elapsed.begin(), elapsed.end());
  // For 20 values the same arithmetic gives ceil(0.95 × 20) − 1 = 18 and ceil(0.5 × 20) − 1 = 9.
  EXPECT_EQ(report["summary"]["p95_elapsed_milliseconds"], elapsed[18]);
  EXPECT_EQ(report["summary"]["p50_elapsed_milliseconds"], elapsed[9]);
  EXPECT_FALSE(exists(home.out_dir() + "/warmup-0001.wav"));
  EXPECT_TRUE(exists(home.out_dir() + "/iteration-0020.wav"));

  // With a single iteration, both percentiles are that one value.
  r = home.bench({"--warmup", "0", "--iterations", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  report = json::parse(r.out);
  const double only = report["iterations"][0]["elapsed_milliseconds"];
  EXPECT_EQ(report["summary"]["p50_elapsed_milliseconds"], only);
  EXPECT_EQ(report["summary"]["p95_elapsed_milliseconds"], only);
  home.expect_nothing_left();
}

TEST(Benchmark, RequestedGpuOnCuda) {
  // The device " GPU " must be reported trimmed and in lower case, as "gpu". The evidence then
  // comes from model-session creation rather than from the CPU backend.
  BenchHome home("runtime = \"cuda\"\ndevice = \" GPU \"\n");
  RunResult r = home.bench({"--warmup", "0", "--iterations", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report["backend"]["requested_runtime"], "cuda");
  EXPECT_EQ(report["backend"]["requested_device"], "gpu");
  EXPECT_EQ(report["backend"]["effective_runtime"], "cuda");
  EXPECT_EQ(report["backend"]["placement_evidence"],
            "audio.cpp accepted the requested backend while creating the model session");
  home.expect_nothing_left();
}

struct Refused {
  std::string name;
  std::string text;
  std::string daemon_keys;
  std::string message;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class BenchmarkRefuses : public ::testing::TestWithParam<Refused> {};

// A refused text fails before any worker starts: no output directory and no pid file may exist.
TEST_P(BenchmarkRefuses, BeforeTheEngineLoads) {
  BenchHome home("", GetParam().daemon_keys);
  RunResult r = home.bench({}, GetParam().text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: " + GetParam().message + "\n");
  EXPECT_FALSE(exists(home.out_dir()));
  EXPECT_FALSE(exists(home.root() + "/pids"));
}

// "   abc   " trims to three bytes but is nine bytes as given, so with max_text_bytes = 5 it is
// refused. The limit applies to the untrimmed text.
INSTANTIATE_TEST_SUITE_P(Cases, BenchmarkRefuses,
                         ::testing::Values(Refused{"Empty", "", "", "text must not be empty"},
                                           Refused{"Blanks", " \t\n ", "",
                                                   "text must not be empty"},
                                           Refused{"TooLongUntrimmed", "   abc   ",
                                                   "max_text_bytes = 5", "text exceeds 5 bytes"}),
                         [](const auto& info) { return info.param.name; });

// With "fail run", the first synthesis fails, and the message must name that file. It is the first
// warm-up when there is one, otherwise the first measured iteration. rfind(…, 0) == 0 checks for a
// prefix.
TEST(Benchmark, SynthesisFailuresNameTheirFile) {
  BenchHome home("", "", "fail run");
  RunResult r = home.bench({"--warmup", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestrune: warm up synthesis " + home.out_dir() + "/warmup-0001.wav: ", 0),
            0u)
      << r.err;

  r = home.bench({"--warmup", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind("kestrune: benchmark synthesis " + home.out_dir() + "/iteration-0001.wav: ", 0),
      0u)
      << r.err;
  home.expect_nothing_left();
}

// The voice is checked only after the model has loaded, so a worker did start, and it must still
// be gone afterwards.
TEST(Benchmark, UnknownVoiceFailsAfterLoadingAndLeavesNoWorker) {
  BenchHome home;
  RunResult r = home.bench({"--voice", "Q9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrune: voice Q9 is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 (4), F1 "
            "(5), F2 (6), F3 (7), F4 (8), F5 (9)\n");
  home.expect_nothing_left();
}

TEST(Benchmark, OutputDirectoryThatIsNotUtf8FailsWithoutAReport) {
  BenchHome home;
  // The byte 0xff cannot occur in UTF-8, so this path is refused and no report is written.
  const std::string odd = home.root() + "/out\xff";
  RunResult r = run_kestrune(home, {"--config", home.config_file(), "benchmark", "Hi", "--out-dir",
                                    odd, "--warmup", "0", "--iterations", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: path contains invalid UTF-8 characters\n");
  home.expect_nothing_left();
}

// Like `say`, the benchmark prepares the loader path first; for a backend that loads its native
// code in this process, missing configured directories stop it there, before any engine.
TEST(Benchmark, PreparesTheNativeLibraryPathFirst) {
  TempHome home;
  const std::string config = home.root() + "/config.toml";
  // A backend of kind supertonic with one library directory that does not exist. The run must stop
  // on that directory before creating the output directory.
  write_file(config,
             "[backend]\nkind = \"supertonic\"\nlibrary_dirs = [\"" + home.root() + "/none\"]\n");
  RunResult r = run_kestrune(
      home, {"--config", config, "benchmark", "Hi", "--out-dir", home.root() + "/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: configured native library directories do not exist: " + home.root() +
                       "/none\n");
  EXPECT_FALSE(exists(home.root() + "/out"));
}

}  // namespace
}  // namespace kestrune::testing
