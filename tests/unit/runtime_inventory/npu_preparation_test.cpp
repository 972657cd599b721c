// The NPU preparation request, the decoding of a child's output, child runs against a scripted
// stand-in child, and the install transaction over a scripted runner.
#include "runtime_inventory/npu_preparation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e/openvino/openvino_home.hpp"
#include "support/harness.hpp"
#include "support/serve_support.hpp"

namespace kestrune::runtime_inventory {
namespace {

namespace st = supertonic;
using testing::TempDir;

// Builds a raw wait status for a normal exit: the code sits in the second byte, so exited(2) holds
// 512.
process::ExitStatus exited(int code) { return process::ExitStatus{code << 8}; }

// Ten compiled models and one blob, "a.blob". The decoding cases that expect success check for
// that blob.
const std::string body =
    R"({"compiled_models":10,"cache_blobs":["a.blob"],"loaded_from_cache_required":false})";
// Wraps the JSON between the begin and end markers, as the child writes its result.
// NoFinalLineFeed shows that dropping the frame's last character leaves it incomplete.
std::string frame(const std::string& json = body) {
  return std::string(kNpuFrameBegin) + json + std::string(kNpuFrameEnd);
}

// ---- Request ----------------------------------------------------------------------------------

NpuPreparationRequest sample_request() {
  // Paths chosen so the compact JSON contains no spaces, which the whitespace check below needs.
  NpuPreparationRequest r;
  r.paths.config_file = "/h/.config/kestrune/config.toml";
  r.paths.cache_dir = "/h/.cache/kestrune";
  r.cache_dir = "/h/.cache/kestrune/openvino/npu/static-v1/.prepare-1-2";
  r.require_cache_hits = true;
  return r;
}

// The request is written compactly with keys in the order config, paths, cache_dir,
// require_cache_hits, and parsing it gives back equal fields.
TEST(NpuPreparationRequestJson, CompactInKeyOrderAndReadBack) {
  const NpuPreparationRequest r = sample_request();
  const std::string text = r.to_json().value();
  EXPECT_EQ(text.find(R"({"config":{)"), 0u) << text;
  EXPECT_LT(text.find(R"(,"paths":{)"), text.find(R"(,"cache_dir":")"));
  EXPECT_NE(text.find(R"(,"cache_dir":"/h/.cache/kestrune/openvino/npu/static-v1/.prepare-1-2",)"
                      R"("require_cache_hits":true})"),
            std::string::npos)
      << text;
  // No space or line feed appears anywhere in the written request.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  const NpuPreparationRequest back = NpuPreparationRequest::parse(text).value();
  EXPECT_EQ(back.config, r.config);
  EXPECT_EQ(back.paths.cache_dir, r.paths.cache_dir);
  EXPECT_EQ(back.cache_dir, r.cache_dir);
  EXPECT_TRUE(back.require_cache_hits);
}

// A 0xff byte makes the path invalid UTF-8, so writing the request fails instead of emitting it.
TEST(NpuPreparationRequestJson, CacheDirThatIsNotUtf8CannotBeWritten) {
  NpuPreparationRequest r = sample_request();
  r.cache_dir = std::string("/tmp/bad\xff");
  EXPECT_EQ(r.to_json().error().render(), "string is not valid UTF-8");
}

// One edit to the written sample request, with the expected parse outcome.
struct RequestCase {
  const char* name;
  // Edits the written request's text.
  std::string (*edit)(std::string);
  const char* error;  // prefix of the rendered error; nullptr when it reads
};

// 26 is the length of `,"require_cache_hits":true`: 1 comma, 20 for the quoted key, 1 colon and 4
// for true.
std::string drop_hits(std::string t) {
  t.erase(t.find(R"(,"require_cache_hits":true)"), 26);
  return t;
}
// Inserts a second require_cache_hits before the closing brace, which the parser must reject as a
// duplicate.
std::string repeat_hits(std::string t) {
  t.insert(t.size() - 1, R"(,"require_cache_hits":false)");
  return t;
}
// An unknown key with a nested value is inserted before the closing brace; the parser must skip
// it.
std::string extra_key(std::string t) {
  t.insert(t.size() - 1, R"(,"later":{"x":[1,2]})");
  return t;
}
std::string trailing(std::string t) { return t + " {}"; }
std::string not_object(std::string) { return "[1]"; }
// Whitespace around the object is accepted.
std::string whitespace(std::string t) { return "\n " + t + " \n"; }

class NpuPreparationRequestRead : public ::testing::TestWithParam<RequestCase> {};

// rfind(prefix, 0) == 0 tests that the error starts with the expected text; parser position
// details may follow.
TEST_P(NpuPreparationRequestRead, Reads) {
  const std::string text = GetParam().edit(sample_request().to_json().value());
  auto r = NpuPreparationRequest::parse(text);
  if (!GetParam().error) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(r->require_cache_hits);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render().rfind(GetParam().error, 0), 0u) << r.error().render();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NpuPreparationRequestRead,
    ::testing::Values(
        RequestCase{"ExtraKeyAccepted", extra_key, nullptr},
        RequestCase{"SurroundingWhitespace", whitespace, nullptr},
        RequestCase{"WithoutRequireCacheHits", drop_hits, "missing field `require_cache_hits`"},
        RequestCase{"RepeatedKey", repeat_hits, "duplicate field `require_cache_hits`"},
        RequestCase{"TrailingText", trailing, "trailing characters"},
        RequestCase{"NotAnObject", not_object,
                    "invalid type: sequence, expected struct NpuPreparationRequest"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Decoding -----------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  int code;
  std::string out;
  std::string err;
  std::string error;  // empty: decodes to a.blob
};

// Feeds collected output straight to the decoder, with no process involved.
class DecodeNpuPreparation : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNpuPreparation, Decodes) {
  const DecodeCase& c = GetParam();
  auto r = decode_npu_preparation(CollectedOutput{exited(c.code), c.out, c.err});
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->cache_blobs, std::vector<fs::path>{"a.blob"});
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), c.error);
}

// Differs from body only in its blob name, so a result can show which frame was used.
const std::string other_body =
    R"({"compiled_models":10,"cache_blobs":["b.blob"],"loaded_from_cache_required":false})";

// Cases: log text before the frame, several frames, text after the JSON, incomplete frames, no
// frame, and non-zero exits that may carry output.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeNpuPreparation,
    ::testing::Values(
        DecodeCase{"Frame", 0, frame(), "", ""},
        DecodeCase{"LogLinesBefore", 0, "log one\nlog two\n" + frame(), "warn\n", ""},
        DecodeCase{"LastBeginMarkerCounts", 0, frame(other_body) + frame(), "", ""},
        DecodeCase{"FirstEndAfterLastBegin", 0, frame() + "\nKESTRUNE_NPU_PREPARATION_V1_END\n", "",
                   ""},
        DecodeCase{"TextAfterJson", 0, frame(body + " extra"), "",
                   "read isolated NPU preparation evidence: trailing characters at line 1 "
                   "column 84"},
        DecodeCase{"TextAfterJsonWithLogs", 0, "  log\n" + frame(body + " extra"), " oops \n",
                   "read isolated NPU preparation evidence; native stdout: log; native stderr: "
                   "oops: trailing characters at line 1 column 84"},
        DecodeCase{"NoFinalLineFeed", 0, frame().substr(0, frame().size() - 1), "",
                   "NPU cache preparation returned an incomplete result frame"},
        DecodeCase{"NothingAfterBegin", 0, std::string(kNpuFrameBegin), "",
                   "NPU cache preparation returned an incomplete result frame"},
        DecodeCase{"Nothing", 0, "", "", "NPU cache preparation returned no result frame"},
        DecodeCase{"NoFrameWithStderr", 0, "", "\n late \n",
                   "NPU cache preparation returned no result frame; native stderr: late"},
        DecodeCase{"ExitTwoAfterFrame", 2, frame(), "",
                   "NPU cache preparation terminated: exit status: 2"},
        DecodeCase{"ExitTwoWithSuffix", 2, "compiling\n" + frame(), "kestrune: boom\n",
                   "NPU cache preparation terminated: exit status: 2: ; native stdout: "
                   "compiling; native stderr: kestrune: boom"},
        DecodeCase{"StdoutCutAtLastBeginMarker", 1, "a\n" + frame() + "b\n" + frame(), "",
                   "NPU cache preparation terminated: exit status: 1: ; native stdout: a\n" +
                       std::string(kNpuFrameBegin) + body + std::string(kNpuFrameEnd) + "b"},
        DecodeCase{
            "InvalidUtf8Replaced", 1, "x\xff", "",
            "NPU cache preparation terminated: exit status: 1: ; native stdout: x\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw status equal to SIGKILL means the process was killed by signal 9, not that it exited.
TEST(DecodeNpuPreparationSignal, KilledChildIsTerminated) {
  auto r = decode_npu_preparation(CollectedOutput{process::ExitStatus{SIGKILL}, "", ""});
  EXPECT_EQ(r.error().render(), "NPU cache preparation terminated: signal: 9 (SIGKILL)");
}

// ---- Child runs against the stand-in
// -------------------------------------------------------------

std::string fake_child() { return testing::fakes_dir() + "/npu/fake_npu_child.py"; }

// The state letter follows the last ')' and one space in the stat line; the last is used because
// the command name may itself contain ')'. A missing stat file means the process is gone.
bool gone(pid_t pid) {
  // A child reparented to an init that does not reap shows up as a zombie; that is gone too.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!testing::exists(stat)) return true;
  const std::string text = testing::read_file(stat);
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Every run uses the scripted child, the temporary directory as its cache directory, and a 20
// second limit unless a test lowers it.
class ChildRun : public ::testing::Test {
 protected:
  ChildRun() {
    request.cache_dir = dir.path();
    hooks.program = fake_child();
    hooks.limit = std::chrono::seconds(20);
  }
  // The mode variable is process-wide and is cleared after each test.
  ~ChildRun() override { ::unsetenv("NPU_FAKE_CHILD"); }
  // Runs after every test, so each run is also checked for leaving no process behind and no
  // unreaped child of this test process.
  void TearDown() override {
    // The request's directory is on the child's command line.
    EXPECT_TRUE(testing::wait_no_process_mentioning(dir.path()));
    EXPECT_TRUE(testing::zombie_children(::getpid()).empty());
  }
  // The mode string selects the scripted child's behaviour through NPU_FAKE_CHILD.
  Result<st::NpuNativePreparation> run(const char* mode) {
    ::setenv("NPU_FAKE_CHILD", mode, 1);
    return run_npu_preparation_child(request, hooks);
  }

  TempDir dir;
  NpuPreparationRequest request;
  NpuChildHooks hooks;
};

// A scripted child mode and the exact error expected from running it.
struct ChildCase {
  const char* mode;
  const char* error;  // nullptr: a.blob
};

class ChildRunCases : public ChildRun, public ::testing::WithParamInterface<ChildCase> {};

// Each mode drives one path of decoding output from a real child process.
TEST_P(ChildRunCases, Runs) {
  auto r = run(GetParam().mode);
  if (!GetParam().error) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->cache_blobs, std::vector<fs::path>{"a.blob"});
    EXPECT_EQ(r->compiled_models, 10u);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), GetParam().error);
}

// The "flood" mode still decodes successfully through a real child run.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChildRunCases,
    ::testing::Values(
        ChildCase{"frame", nullptr}, ChildCase{"logs_frame", nullptr}, ChildCase{"flood", nullptr},
        ChildCase{"trailing",
                  "read isolated NPU preparation evidence: trailing characters at line 1 column "
                  "84"},
        ChildCase{"no_newline", "NPU cache preparation returned an incomplete result frame"},
        ChildCase{"exit2", "NPU cache preparation terminated: exit status: 2"},
        ChildCase{"nothing", "NPU cache preparation returned no result frame"},
        ChildCase{"stderr1",
                  "NPU cache preparation terminated: exit status: 1: ; native stderr: kestrune: "
                  "OpenVINO exploded"}),
    [](const auto& info) { return std::string(info.param.mode); });

// The child prints two frames; only the later one, naming second.blob, is used.
TEST_F(ChildRun, TwoFramesTheLastCounts) {
  auto r = run("two");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->cache_blobs, std::vector<fs::path>{"second.blob"});
}

// A child that would sleep is stopped at the 1 second limit. The 30 second bound proves the wait
// did not run to the child's end, and no process mentioning the directory remains.
TEST_F(ChildRun, TimeLimitKillsAndReapsTheChild) {
  hooks.limit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = run("sleep");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "NPU cache preparation timed out after 1 seconds");
  EXPECT_TRUE(testing::processes_mentioning(dir.path()).empty());
}

// The stop callback is polled while waiting; it returns true on its third call. Exactly 3 calls
// shows polling ends once stop is reported.
TEST_F(ChildRun, StopEndsTheWaitAndReapsTheChild) {
  int asked = 0;
  hooks.stop = [&asked] { return ++asked == 3; };
  auto r = run("sleep");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "NPU cache preparation was interrupted");
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(testing::processes_mentioning(dir.path()).empty());
}

// The parent's LD_LIBRARY_PATH must not reach the child. In "ld_path" mode the child reports its
// loader path as the blob name, and with no library directories that name is empty.
TEST_F(ChildRun, LoaderPathIsSetEvenWhenEmpty) {
  ::setenv("LD_LIBRARY_PATH", "/should/not/leak", 1);
  auto r = run("ld_path");
  ::unsetenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->cache_blobs, std::vector<fs::path>{""});
}

// The library directories become the child's loader path, joined with ':' in their given order.
TEST_F(ChildRun, LoaderPathJoinsTheLibraryDirectories) {
  request.config.backend.library_dirs = {"/opt/a/lib", "/opt/b"};
  auto r = run("ld_path");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->cache_blobs, std::vector<fs::path>{"/opt/a/lib:/opt/b"});
}

// A relative library directory fails the run with this message before the child could get it.
TEST_F(ChildRun, RelativeLibraryDirectoryIsNeverPassed) {
  request.config.backend.library_dirs = {"lib"};
  auto r = run("ld_path");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "library directory \"lib\" is not absolute");
}

// A program that does not exist fails with the start error prefix; the rest of the message comes
// from the operating system.
TEST_F(ChildRun, ProgramThatCannotStart) {
  hooks.program = dir / "missing";
  auto r = run("frame");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render().rfind("start isolated NPU cache preparation: ", 0), 0u)
      << r.error().render();
}

// Runs the preparation in a forked copy of the test, kills that copy with SIGKILL, and expects the
// preparation child to disappear with it.
TEST_F(ChildRun, KilledParentTakesTheChildWithIt) {
  const std::string pid_file = dir / "child.pid";
  ::setenv("NPU_FAKE_CHILD", "sleep", 1);
  ::setenv("NPU_FAKE_PIDFILE", pid_file.c_str(), 1);
  // The forked copy runs the preparation and leaves through _exit, so the test framework does not
  // run its own teardown in that process.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto r = run_npu_preparation_child(request, hooks);
    ::_exit(r ? 0 : 1);
  }
  ::unsetenv("NPU_FAKE_PIDFILE");
  // One 20 second deadline covers all the waits below together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!testing::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string pid_text;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_text = testing::exists(pid_file) ? testing::read_file(pid_file) : "";
    // A trailing line feed shows the child finished writing its pid, so a partly written number is
    // not read.
    if (!pid_text.empty() && pid_text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  ASSERT_FALSE(pid_text.empty());
  const pid_t child = std::stoi(pid_text);
  // The child may take a moment to go after its parent dies, so it is polled until the shared
  // deadline.
  while (!gone(child) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(child));
}

// ---- Removal check -----------------------------------------------------------------------------

const std::string fingerprint(64, 'a');

// A path below the temporary directory and whether check_removable should allow removing it for
// preparation id "7-9".
struct RemovalCase {
  const char* name;
  std::string relative;  // below the temporary directory
  bool allowed;
};

// The layout holds a hex-named cache directory, staging and backup directories for id 7-9, a
// backup for id 7-8, an unrelated directory, a regular file with a hex name, and a hex-named link
// to a directory outside the layout.
class RemovalCheck : public ::testing::TestWithParam<RemovalCase> {
 protected:
  RemovalCheck() {
    fs::create_directories(layout / fingerprint);
    fs::create_directories(layout / ".prepare-7-9");
    fs::create_directories(layout / ".backup-7-9");
    fs::create_directories(layout / ".backup-7-8");
    fs::create_directories(layout / "models");
    fs::create_directories(fs::path(dir.path()) / "elsewhere" / fingerprint);
    testing::write_file(layout / std::string(64, 'b'), "file");
    fs::create_directory_symlink(fs::path(dir.path()) / "elsewhere", layout / std::string(64, 'c'));
  }
  TempDir dir;
  fs::path layout = fs::path(dir.path()) / "openvino/npu/static-v1";
};

// An allowed path returns success. Any refusal renders the same message, naming the path.
TEST_P(RemovalCheck, OnlyWhatThisPreparationFormed) {
  const fs::path path = fs::path(dir.path()) / GetParam().relative;
  auto r = check_removable(path, layout, "7-9");
  if (GetParam().allowed) {
    EXPECT_TRUE(r) << r.error().render();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "refusing to remove " + path.string() +
                                    ": not an NPU cache directory of this preparation");
}

// Allowed: a 64-character lowercase hex directory, this id's staging and backup, and a hex-named
// link, judged as a link. Refused: another id, other names, regular files, missing entries, paths
// outside the layout, uppercase hex, the layout itself, and a path ending in "..".
INSTANTIATE_TEST_SUITE_P(
    Shapes, RemovalCheck,
    ::testing::Values(
        RemovalCase{"Fingerprint", "openvino/npu/static-v1/" + fingerprint, true},
        RemovalCase{"Staging", "openvino/npu/static-v1/.prepare-7-9", true},
        RemovalCase{"Backup", "openvino/npu/static-v1/.backup-7-9", true},
        RemovalCase{"LinkAsLink", "openvino/npu/static-v1/" + std::string(64, 'c'), true},
        RemovalCase{"OtherId", "openvino/npu/static-v1/.backup-7-8", false},
        RemovalCase{"OtherName", "openvino/npu/static-v1/models", false},
        RemovalCase{"RegularFile", "openvino/npu/static-v1/" + std::string(64, 'b'), false},
        RemovalCase{"Missing", "openvino/npu/static-v1/" + std::string(64, 'd'), false},
        RemovalCase{"OutsideLayout", "elsewhere/" + fingerprint, false},
        RemovalCase{"UpperCaseHex", "openvino/npu/static-v1/" + std::string(64, 'A'), false},
        RemovalCase{"TheLayoutItself", "openvino/npu/static-v1", false},
        RemovalCase{"DotDot", "openvino/npu/static-v1/" + fingerprint + "/..", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The transaction over a scripted runner
// ------------------------------------------------------

// One run of the scripted runner: it makes sure `blobs` blob files exist in the request's
// directory and reports them with `compiled`, or fails.
struct Step {
  // The number of blob files b00, b01, ... that a run makes sure exist.
  int blobs = 10;
  // The compiled-model count the run reports, whatever the number of blobs.
  std::size_t compiled = 10;
  bool fail = false;
  bool empty = false;  // the blob files it writes are empty
};

// Runs the scripted steps in order and records every request it receives.
struct ScriptedRunner {
  std::vector<Step> steps;  // runs beyond these use Step{}
  std::vector<NpuPreparationRequest> seen;

  // The returned function captures this, so the ScriptedRunner must outlive it; assigning the
  // fixture's `script` anew replaces the object the runner refers to.
  NpuPreparationRunner runner() {
    return [this](const NpuPreparationRequest& request) -> Result<st::NpuNativePreparation> {
      // The step is chosen by how many requests came before, so the first request uses steps[0].
      const Step step = seen.size() < steps.size() ? steps[seen.size()] : Step{};
      seen.push_back(request);
      if (step.fail) return fail("scripted run failed");
      for (int i = 0; i < step.blobs; ++i) {
        // Blobs that already exist are left alone, so a later pass over the same directory keeps
        // earlier files and their contents.
        const fs::path blob = request.cache_dir / fmt::format("b{:02}.blob", i);
        if (!fs::exists(blob))
          testing::write_file(blob.string(), step.empty ? "" : "blob " + std::to_string(i));
      }
      // The reported blobs are those actually in the directory. So Step{.blobs = 11} reports 11
      // files, and earlier files count too.
      std::vector<fs::path> blobs = TRY(st::cache_blobs(request.cache_dir));
      return st::NpuNativePreparation{step.compiled, std::move(blobs), request.require_cache_hits};
    };
  }
};

// The one error every failing seam returns, so expected messages can embed its rendering.
const Error io_error = Error::os(EIO);

class Transaction : public ::testing::Test {
 protected:
  // The home is set up with device " NPU ", so the configuration has to normalise it. The
  // preparation id is fixed at "7-9", giving staging ".prepare-7-9" and backup ".backup-7-9"
  // beside the target.
  void SetUp() override {
    home_ = std::make_unique<testing::OpenvinoHome>(" NPU ");
    ::setenv("KESTRUNE_OPENVINO_LIBRARY", home_->env["KESTRUNE_OPENVINO_LIBRARY"].c_str(), 1);
    ::setenv("KESTRUNE_OPENVINO_PLUGINS", home_->env["KESTRUNE_OPENVINO_PLUGINS"].c_str(), 1);
    // The OpenVINO library variables are set before this load, so the loaded configuration can
    // resolve them.
    config = config::Config::load(home_->config_file()).value();
    paths = home_->app_paths();
    seams.preparation_id = [] { return std::string("7-9"); };
    target = st::npu_cache_directory(config, paths).value();
    layout = target.parent_path();
  }
  void TearDown() override {
    ::unsetenv("KESTRUNE_OPENVINO_LIBRARY");
    ::unsetenv("KESTRUNE_OPENVINO_PLUGINS");
  }

  // Runs the preparation with the current config, paths, scripted runner and seams. The config is
  // passed so the preparation can update it, as AbsentCacheIsCompiledSwappedAndVerified shows.
  Result<std::optional<st::NpuCacheState>> prepare() {
    return prepare_npu_cache_with(config, paths, script.runner(), seams);
  }
  // What the target's parent holds, by name ("T" for the target).
  std::set<std::string> listing() const {
    std::set<std::string> out;
    if (!fs::exists(layout)) return out;
    for (const auto& e : fs::directory_iterator(layout)) {
      const std::string name = e.path().filename().string();
      out.insert(e.path() == target ? "T" : name);
    }
    return out;
  }
  // A ready cache from an earlier preparation, marked so that it can be recognised.
  void install_previous() {
    ScriptedRunner earlier;
    config::Config c = config;
    ASSERT_TRUE(prepare_npu_cache_with(c, paths, earlier.runner(), {}).value()->ready);
    testing::write_file((target / "previous.mark").string(), "old");
  }
  // The previous cache made stale, so that a preparation replaces it.
  void make_previous_stale() { fs::remove(target / "b03.blob"); }
  // The cache directory of each recorded request, in order, with the target shown as "T".
  std::vector<std::string> seen_dirs() const {
    std::vector<std::string> out;
    for (const auto& r : script.seen)
      out.push_back(r.cache_dir == target ? "T" : r.cache_dir.filename().string());
    return out;
  }

  std::unique_ptr<testing::OpenvinoHome> home_;
  config::Config config;
  paths::AppPaths paths;
  NpuPreparationSeams seams;
  ScriptedRunner script;
  fs::path target, layout;
};

// "gpu", "npu0" and "npu.1" are not the NPU request, nor is "npu" on the Default runtime. Each
// returns no state, leaves the config as it was and never calls the runner.
TEST_F(Transaction, NotAskedForLeavesEverythingAlone) {
  for (const char* device : {"gpu", "npu0", "npu.1"}) {
    config.backend.device = device;
    const config::Config before = config;
    auto r = prepare();
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(config, before);
  }
  config.backend.device = "npu";
  config.backend.runtime = backend::Runtime::Default;
  EXPECT_FALSE(prepare().value().has_value());
  EXPECT_TRUE(script.seen.empty());
}

// With no cache, one compile pass runs in staging without requiring cache hits, the result is
// moved into place, and a second run verifies at the target requiring hits. Only the target and
// its manifest remain.
TEST_F(Transaction, AbsentCacheIsCompiledSwappedAndVerified) {
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->ready);
  EXPECT_EQ((*r)->detail, "10 prepared OpenVINO cache blobs");
  EXPECT_EQ(seen_dirs(), (std::vector<std::string>{".prepare-7-9", "T"}));
  EXPECT_FALSE(script.seen[0].require_cache_hits);
  EXPECT_TRUE(script.seen[1].require_cache_hits);
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
  EXPECT_TRUE(fs::exists(target / st::kNpuCacheManifestName));
  // Every request carries the resolved backend section.
  EXPECT_EQ(script.seen[0].config.backend.openvino_library, config.backend.openvino_library);
  // The caller's config now holds the resolved OpenVINO library as well.
  EXPECT_TRUE(config.backend.openvino_library.has_value());
}

// A ready cache is not rebuilt: one verifying run at the target, and the marker survives.
TEST_F(Transaction, ReadyCacheIsOnlyVerified) {
  install_previous();
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE((*r)->ready);
  EXPECT_EQ(seen_dirs(), std::vector<std::string>{"T"});
  EXPECT_TRUE(script.seen[0].require_cache_hits);
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
  EXPECT_TRUE(fs::exists(target / "previous.mark"));
}

// The blob is deleted after the verifying run returns. The function still succeeds but reports the
// freshly read state, which is no longer ready.
TEST_F(Transaction, ReadyCacheVerifyReturnsTheFreshStateEvenWhenNoLongerReady) {
  install_previous();
  fs::path victim = target / "b05.blob";
  script.steps = {Step{}};
  auto runner = script.runner();
  auto r = prepare_npu_cache_with(
      config, paths,
      [&](const NpuPreparationRequest& request) {
        auto out = runner(request);
        fs::remove(victim);
        return out;
      },
      seams);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE((*r)->ready);
}

// Verifying a ready cache that reports 9 compiled keys fails, and the existing cache is left in
// place.
TEST_F(Transaction, ReadyCacheFailingVerification) {
  install_previous();
  script.steps = {Step{.compiled = 9}};
  auto r = prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "verify prepared OpenVINO NPU cache in an isolated process: NPU preparation covered 9 "
            "compiled graph-shape keys; expected 10");
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
}

// A short pass is repeated in the same staging directory: 9 blobs, then 10, then verification at
// the target.
TEST_F(Transaction, NineThenTenBlobsTakesTwoPasses) {
  script.steps = {Step{.blobs = 9}, Step{.blobs = 10}};
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(seen_dirs(), (std::vector<std::string>{".prepare-7-9", ".prepare-7-9", "T"}));
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
}

struct ShortCase {
  const char* name;
  int blobs;
};

class TransactionPasses : public Transaction, public ::testing::WithParamInterface<ShortCase> {};

// After five complete passes any blob count other than 10 fails: 9, or 11 with one extra. The
// staging directory is removed, leaving the layout empty.
TEST_P(TransactionPasses, WrongBlobCountAfterFivePassesFailsAndCleansUp) {
  script.steps = std::vector<Step>(5, Step{.blobs = GetParam().blobs});
  auto r = prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            fmt::format("OpenVINO persisted {} of 10 required NPU cache blobs after 5 complete "
                        "static-plan passes; close other applications using the NPU, then retry "
                        "`kestrune setup cache --prepare`",
                        GetParam().blobs));
  EXPECT_EQ(script.seen.size(), 5u);
  EXPECT_EQ(listing(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Counts, TransactionPasses,
                         ::testing::Values(ShortCase{"Nine", 9}, ShortCase{"Eleven", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wrong compiled count or zero blobs fails on pass 1 with no further pass, unlike a count of 9
// blobs, which is retried. Either way nothing is left.
TEST_F(Transaction, PassCheckFailures) {
  script.steps = {Step{.compiled = 9}};
  auto r = prepare();
  EXPECT_EQ(r.error().render(),
            "compile OpenVINO models for Intel NPU (pass 1 of 5): NPU preparation covered 9 "
            "compiled graph-shape keys; expected 10");
  EXPECT_EQ(listing(), std::set<std::string>{});

  // A fresh runner, so recorded requests and steps start over for the second half.
  script = {};
  script.steps = {Step{.blobs = 0}};
  r = prepare();
  EXPECT_EQ(r.error().render(),
            "compile OpenVINO models for Intel NPU (pass 1 of 5): NPU preparation returned 0 "
            "compiled-model cache blobs; expected 10");
  EXPECT_EQ(listing(), std::set<std::string>{});
}

// Empty blob files are refused when the manifest is formed, after one run, and nothing is left.
TEST_F(Transaction, ManifestRefusedLeavesNothingBehind) {
  script.steps = {Step{.empty = true}};
  auto r = prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "OpenVINO NPU preparation created an empty compiled-model blob");
  EXPECT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(listing(), std::set<std::string>{});
}

// A runner error is returned as is and is never retried.
TEST_F(Transaction, RunnerErrorStopsWithoutRetry) {
  script.steps = {Step{.fail = true}};
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "scripted run failed");
  EXPECT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(listing(), std::set<std::string>{});
}

// Failing verification with no earlier cache removes the newly installed one, leaving the layout
// empty.
TEST_F(Transaction, FailingVerificationWithoutPreviousRemovesTheNewCache) {
  script.steps = {Step{}, Step{.fail = true}};
  auto r = prepare();
  EXPECT_EQ(r.error().render(),
            "verify OpenVINO loads every prepared NPU model from cache: scripted run failed");
  EXPECT_EQ(listing(), std::set<std::string>{});
}

// When verification fails, the stale previous cache returns to the target: the marker is back and
// b03 is still missing.
TEST_F(Transaction, FailingVerificationRestoresThePreviousCacheInPlace) {
  install_previous();
  make_previous_stale();
  script.steps = {Step{}, Step{.fail = true}};
  auto r = prepare();
  EXPECT_EQ(r.error().render(),
            "verify OpenVINO loads every prepared NPU model from cache: scripted run failed");
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
  EXPECT_TRUE(fs::exists(target / "previous.mark"));
  EXPECT_FALSE(fs::exists(target / "b03.blob"));
}

// After a passing verification the backup is dropped, so the target is the new cache and has no
// marker.
TEST_F(Transaction, PassingVerificationDropsTheBackup) {
  install_previous();
  make_previous_stale();
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE((*r)->ready);
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
  EXPECT_FALSE(fs::exists(target / "previous.mark"));
}

// A staging directory that already exists is not reused or cleared: preparation fails with EEXIST
// before any run, and its contents stay.
TEST_F(Transaction, ExistingStagingDirectoryIsLeftAlone) {
  fs::create_directories(layout / ".prepare-7-9");
  testing::write_file((layout / ".prepare-7-9/keep").string(), "x");
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "create staging NPU cache " + (layout / ".prepare-7-9").string() +
                                    ": " + Error::os(EEXIST).render());
  EXPECT_TRUE(fs::exists(layout / ".prepare-7-9/keep"));
  EXPECT_TRUE(script.seen.empty());
}

// The rename the seams fall back to; a failure reports errno.
Result<void> real_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  return {};
}

// Removes a tree and reports success whatever remove_all did.
Result<void> real_remove(const fs::path& path) {
  fs::remove_all(path);
  return {};
}

// Seams whose n-th call (counting from 1) fails with EIO.
using RenameSeam = std::function<Result<void>(const fs::path&, const fs::path&)>;
using RemoveSeam = std::function<Result<void>(const fs::path&)>;
// Call n, counting from 1 through the shared counter, fails with io_error; every other call really
// renames.
RenameSeam failing_rename(int n, int* calls) {
  return [=](const fs::path& from, const fs::path& to) -> Result<void> {
    if (++*calls == n) return fail(io_error);
    return real_rename(from, to);
  };
}
// Same counting as failing_rename, for removals.
RemoveSeam failing_remove(int n, int* calls) {
  return [=](const fs::path& path) -> Result<void> {
    if (++*calls == n) return fail(io_error);
    return real_remove(path);
  };
}

// The renames run in this order: previous to backup, staging to target, then backup back if
// needed. Failing the second makes the third restore the previous cache with its marker.
TEST_F(Transaction, SwapFailsAndTheRestoreWorks) {
  install_previous();
  make_previous_stale();
  int calls = 0;
  seams.rename = failing_rename(2, &calls);
  auto r = prepare();
  EXPECT_EQ(r.error().render(),
            "install prepared NPU cache at " + target.string() + ": " + io_error.render());
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
  EXPECT_TRUE(fs::exists(target / "previous.mark"));
}

// Every rename from the second on fails, so both the install and the restore fail. Only the backup
// remains, both errors appear in the message, and the staging directory is gone too.
TEST_F(Transaction, SwapAndRestoreBothFail) {
  install_previous();
  make_previous_stale();
  int calls = 0;
  seams.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    // Unlike failing_rename, this seam fails every call from the second onwards, the restoring
    // rename included.
    if (++calls >= 2) return fail(io_error);
    return real_rename(from, to);
  };
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "restore previous NPU cache " + target.string() +
                                    " after install failed: " + io_error.render() + ": " +
                                    io_error.render());
  EXPECT_EQ(listing(), std::set<std::string>{".backup-7-9"});
}

// Failing the first rename stops before anything moves, so the previous cache stays at the target.
TEST_F(Transaction, MovingThePreviousCacheAwayFails) {
  install_previous();
  make_previous_stale();
  int calls = 0;
  seams.rename = failing_rename(1, &calls);
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "move previous NPU cache " + target.string() + " to " +
                                    (layout / ".backup-7-9").string() + ": " + io_error.render());
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
}

// The first removal, of the rejected new cache, fails. Both the new cache and the backup stay, and
// the message puts the rollback error before the verification error.
TEST_F(Transaction, RollbackCannotRemoveTheRejectedCache) {
  install_previous();
  make_previous_stale();
  script.steps = {Step{}, Step{.fail = true}};
  int calls = 0;
  seams.remove_all = failing_remove(1, &calls);
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "NPU cache rollback also failed: remove rejected NPU cache " +
                                    target.string() + ": " + io_error.render() +
                                    ": verify OpenVINO loads every prepared NPU model from cache: "
                                    "scripted run failed");
  EXPECT_EQ(listing(), (std::set<std::string>{"T", ".backup-7-9"}));
}

// The third rename, restoring the backup, fails. The rejected cache is already removed, so only
// the backup remains.
TEST_F(Transaction, RollbackCannotRestoreThePreviousCache) {
  install_previous();
  make_previous_stale();
  script.steps = {Step{}, Step{.fail = true}};
  int calls = 0;
  seams.rename = failing_rename(3, &calls);
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "NPU cache rollback also failed: restore previous NPU cache " +
                                    target.string() + ": " + io_error.render() +
                                    ": verify OpenVINO loads every prepared NPU model from cache: "
                                    "scripted run failed");
  EXPECT_EQ(listing(), std::set<std::string>{".backup-7-9"});
}

// Only removing the backup fails. The error is returned, but the new cache is installed and reads
// as ready.
TEST_F(Transaction, RemovingTheSupersededCacheFails) {
  install_previous();
  make_previous_stale();
  int calls = 0;
  seams.remove_all = failing_remove(1, &calls);
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "remove superseded NPU cache " + (layout / ".backup-7-9").string() +
                                    ": " + io_error.render());
  EXPECT_EQ(listing(), (std::set<std::string>{"T", ".backup-7-9"}));
  EXPECT_TRUE(st::npu_cache_state(config, paths).ready);
}

// A regular file at the target is moved aside as the backup, then refused by the removal check.
// The file survives unchanged, and the new cache is installed as a directory.
TEST_F(Transaction, SupersededEntryThatIsNotADirectoryIsNotRemoved) {
  fs::create_directories(layout);
  testing::write_file(target.string(), "not a cache");
  auto r = prepare();
  const std::string backup = (layout / ".backup-7-9").string();
  EXPECT_EQ(r.error().render(), "remove superseded NPU cache " + backup + ": refusing to remove " +
                                    backup + ": not an NPU cache directory of this preparation");
  EXPECT_EQ(listing(), (std::set<std::string>{"T", ".backup-7-9"}));
  EXPECT_EQ(testing::read_file(backup), "not a cache");
  EXPECT_TRUE(fs::is_directory(target));
}

// A link at the target is moved aside and removed as a link. The directory it pointed to keeps its
// contents, and the new target is a real directory.
TEST_F(Transaction, SupersededLinkIsRemovedAsALink) {
  const fs::path elsewhere = fs::path(home_->root()) / "elsewhere";
  fs::create_directories(elsewhere);
  testing::write_file((elsewhere / "keep").string(), "mine");
  fs::create_directories(layout);
  fs::create_directory_symlink(elsewhere, target);
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE((*r)->ready);
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(testing::read_file((elsewhere / "keep").string()), "mine");
}

// The runner fails and then the staging cleanup fails too. Both appear in the message, and the
// staging directory stays.
TEST_F(Transaction, CleanupOfTheStagingDirectoryFails) {
  script.steps = {Step{.fail = true}};
  int calls = 0;
  seams.remove_all = failing_remove(1, &calls);
  auto r = prepare();
  EXPECT_EQ(r.error().render(), "partial NPU cache cleanup also failed: " + io_error.render() +
                                    ": scripted run failed");
  EXPECT_EQ(listing(), std::set<std::string>{".prepare-7-9"});
}

// The second run is the verification. Deleting a blob right after it makes the final state check
// fail, yet the new cache stays installed.
TEST_F(Transaction, FinalValidationFailureKeepsTheNewCache) {
  auto runner = script.runner();
  int runs = 0;
  auto r = prepare_npu_cache_with(
      config, paths,
      [&](const NpuPreparationRequest& request) {
        auto out = runner(request);
        // The verification passes, then a blob disappears before the state is read.
        if (++runs == 2) fs::remove(target / "b00.blob");
        return out;
      },
      seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render().rfind("prepared NPU cache failed validation: ", 0), 0u)
      << r.error().render();
  EXPECT_EQ(listing(), std::set<std::string>{"T"});
}

}  // namespace
}  // namespace kestrune::runtime_inventory
