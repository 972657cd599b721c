#include "setup/menu/voice_preview.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/harness.hpp"

namespace kestrune::voice_preview {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Texts returned by toggle and poll. The failure and timeout texts arrive as rendered errors.
const std::string kPreparing = "Preparing sample \u00b7 Space to stop";
const std::string kStopped = "Sample stopped \u00b7 Space to replay";
const std::string kPlaying = "Preparing playback \u00b7 Space to stop";
const std::string kFinished = "Sample finished \u00b7 Space to replay";
const std::string kFailed =
    "Voice sample failed; check the model, runtime and audio output with setup check.";
const std::string kTimedOut = "Voice sample timed out; check the selected runtime.";

// Stands in for this program in both child roles. It writes the job's output for
// `__voice-preview`, records its arguments and LD_LIBRARY_PATH, and obeys the PREVIEW_* switches
// of the test's environment.
const char* kStandIn = R"SH(#!/bin/sh
log="$PREVIEW_LOG"
arg="$2"
[ "$1" = "__voice-preview" ] && arg=$(printf %s "$2" | head -c 40)
printf '%s %s LD=%s\n' "$1" "$arg" "${LD_LIBRARY_PATH-unset}" >>"$log"
if [ "$1" = "__voice-preview" ]; then
  [ -n "$PREVIEW_JOB" ] && printf %s "$2" >"$PREVIEW_JOB"
  [ -n "$PREVIEW_SYNTH_SLEEP" ] && exec sleep "$PREVIEW_SYNTH_SLEEP"
  out=$(printf %s "$2" | sed 's/.*"output":"\([^"]*\)".*/\1/')
  printf 'RIFF' >"$out"
  exit "${PREVIEW_SYNTH_EXIT:-0}"
fi
[ -n "$PREVIEW_PLAY_SLEEP" ] && exec sleep "$PREVIEW_PLAY_SLEEP"
exit "${PREVIEW_PLAY_EXIT:-0}"
)SH";

// A result as one comparable text.
std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().render(); }
// Maps no message to "<nothing>", so success, silence and error each compare as one string.
std::string text(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().render();
  return *r ? **r : "<nothing>";
}

class VoicePreviewTest : public ::testing::Test {
 protected:
  // runtime_dir sits two levels below dir and starts out absent. The PREVIEW_* switches are
  // cleared here because setenv persists across tests in the same process.
  VoicePreviewTest() {
    testing::write_file(dir / "stand-in", kStandIn, 0755);
    paths.config_file = dir / "config.toml";
    paths.data_dir = dir / "data";
    paths.cache_dir = dir / "cache";
    paths.state_dir = dir / "state";
    paths.runtime_dir = dir / "run/kestrune";
    hooks.executable = dir / "stand-in";
    setenv("PREVIEW_LOG", (dir / "log").c_str(), 1);
    for (const char* v : {"PREVIEW_SYNTH_SLEEP", "PREVIEW_SYNTH_EXIT", "PREVIEW_PLAY_SLEEP",
                          "PREVIEW_PLAY_EXIT", "PREVIEW_JOB"})
      unsetenv(v);
  }
  ~VoicePreviewTest() override { unsetenv("PREVIEW_LOG"); }

  // Voice list {0, 7}: highlighted index 0 means speaker id 0, index 1 means id 7, and index 2 is
  // out of range.
  VoicePreview preview(bool installed = true) {
    return VoicePreview(config, paths, {0, 7}, installed, hooks);
  }

  // Polls until a message or an error comes (bounded).
  Result<std::optional<std::string>> next_message(VoicePreview& p) {
    // 400 polls of 25 ms bound the wait to about ten seconds. If no message comes, an empty
    // optional is returned.
    for (int i = 0; i < 400; ++i) {
      Result<std::optional<std::string>> r = p.poll();
      if (!r || *r) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::optional<std::string>();
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload turns a missing runtime directory into an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(paths.runtime_dir, ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir;
  config::Config config;
  paths::AppPaths paths;
  Hooks hooks;
};

TEST_F(VoicePreviewTest, SynthesisThenPlaybackThenFinished) {
  VoicePreview p = preview();
  // toggle returns at once with the preparing text and has already made the sample directory:
  // named voice-preview-<pid>-…, mode 0700. The playing message means synthesis wrote sample.wav.
  // The finished message comes after the player exits, and by then the directory is gone.
  ASSERT_EQ(text(p.toggle(1)), kPreparing);
  ASSERT_TRUE(p.sample_dir());
  const std::string sample = *p.sample_dir();
  const std::string name = fs::path(sample).filename().string();
  EXPECT_EQ(name.rfind("voice-preview-" + std::to_string(getpid()) + "-", 0), 0u) << name;
  struct stat st {};
  ASSERT_EQ(stat(sample.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(text(next_message(p)), kPlaying);
  EXPECT_TRUE(testing::exists(sample + "/sample.wav"));
  EXPECT_EQ(text(next_message(p)), kFinished);
  EXPECT_FALSE(fs::exists(sample));
  EXPECT_TRUE(leftovers().empty());
  const std::string log = testing::read_file(dir / "log");
  EXPECT_NE(log.find("__voice-preview {\"config\":{"), std::string::npos) << log;
  EXPECT_NE(log.find("__voice-playback " + sample + "/sample.wav"), std::string::npos) << log;
}

// The job names the highlighted voice and never falls back to the CPU, whatever the menu's copy
// of the configuration says; the rest is passed on as it is.
TEST_F(VoicePreviewTest, JobOfTheHighlightedVoice) {
  setenv("PREVIEW_JOB", (dir / "job").c_str(), 1);
  config.backend.fallback = backend::Fallback::Cpu;
  config.model.voice = voices::VoiceSelection::name("F1");
  config.daemon.max_text_bytes = 77;
  VoicePreview p = preview();
  ASSERT_EQ(text(p.toggle(1)), kPreparing);
  const std::string sample = *p.sample_dir();
  EXPECT_EQ(text(next_message(p)), kPlaying);
  p.stop();
  const std::string job_text = testing::read_file(dir / "job");
  // Compact: no space or line break outside a string (a path may hold a space).
  std::string outside_strings;
  // Drops string contents, skipping the character after a backslash so an escaped quote does not
  // end the string.
  bool in_string = false;
  for (std::size_t i = 0; i < job_text.size(); ++i) {
    if (in_string && job_text[i] == '\\') {
      ++i;
    } else if (job_text[i] == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      outside_strings += job_text[i];
    }
  }
  EXPECT_EQ(outside_strings.find_first_of(" \n"), std::string::npos) << job_text;
  const Result<Job> job = Job::from_json_text(job_text);
  ASSERT_TRUE(job) << job.error().render();
  // The voice is id 7 of highlighted index 1, not the configured F1. Fallback is forced to Error,
  // and max_text_bytes passes through unchanged.
  EXPECT_EQ(job->config.model.voice, voices::VoiceSelection::id(7));
  EXPECT_EQ(job->config.backend.fallback, backend::Fallback::Error);
  EXPECT_EQ(job->config.daemon.max_text_bytes, 77u);
  EXPECT_EQ(job->paths, paths);
  EXPECT_EQ(job->output, sample + "/sample.wav");
}

TEST_F(VoicePreviewTest, AudiocppChildKeepsTheLoaderPath) {
  // The variable is unset only after the children have started, so they saw /opt/keep.
  setenv("LD_LIBRARY_PATH", "/opt/keep", 1);
  VoicePreview p = preview();
  ASSERT_TRUE(p.toggle(0));
  EXPECT_EQ(text(next_message(p)), kPlaying);
  unsetenv("LD_LIBRARY_PATH");
  p.stop();
  EXPECT_NE(testing::read_file(dir / "log").find("LD=/opt/keep"), std::string::npos);
}

// The loader path each child of a sample sees, by backend kind: the audio.cpp provider loads in
// a worker of its own, so only the direct OpenVINO backend needs its libraries on the path.
struct LoaderPathCase {
  const char* name;
  const char* kind;
  const char* inherited;  // nullptr: LD_LIBRARY_PATH unset
  bool configured_dir;    // backend.library_dirs names <dir>/native
  std::string synthesis;  // LD_LIBRARY_PATH of the synthesis child; <dir> stands for the fixture's
};

void PrintTo(const LoaderPathCase& c, std::ostream* os) { *os << c.name; }

class VoicePreviewLoaderPath : public VoicePreviewTest,
                               public ::testing::WithParamInterface<LoaderPathCase> {
 protected:
  // Cases may set LD_LIBRARY_PATH, and the base destructor clears only PREVIEW_LOG.
  ~VoicePreviewLoaderPath() override { unsetenv("LD_LIBRARY_PATH"); }
};

TEST_P(VoicePreviewLoaderPath, OfTheSynthesisChild) {
  const LoaderPathCase& c = GetParam();
  if (c.inherited != nullptr) setenv("LD_LIBRARY_PATH", c.inherited, 1);
  config.backend.kind = c.kind;
  if (c.configured_dir) {
    fs::create_directories(dir / "native");
    config.backend.library_dirs = {dir / "native"};
  }
  VoicePreview p = preview();
  ASSERT_EQ(text(p.toggle(0)), kPreparing);
  EXPECT_EQ(text(next_message(p)), kPlaying);
  EXPECT_EQ(text(next_message(p)), kFinished);
  std::string expected = c.synthesis;
  // Replaces every <dir> placeholder with the fixture directory; 5 is the length of "<dir>".
  for (size_t at; (at = expected.find("<dir>")) != std::string::npos;)
    expected.replace(at, 5, dir.path());
  const std::string log = testing::read_file(dir / "log");
  // The leading space and trailing newline make this a whole-value match, so "/opt/keep" cannot
  // match a longer path.
  EXPECT_NE(log.find(" LD=" + expected + "\n"), std::string::npos) << log;
  // The player is started with the environment of the menu, whatever the backend.
  EXPECT_NE(log.find(std::string(" LD=") + (c.inherited ? c.inherited : "unset") + "\n",
                     log.find("__voice-playback")),
            std::string::npos)
      << log;
}

// A loader path that cannot be set fails the start after the sample directory was made: the
// directory goes, and nothing was started.
TEST_F(VoicePreviewTest, LoaderPathRefusedLeavesNothing) {
  // With KESTRUNE_LIBRARY_PATH_READY set, the configured native directory must already be on
  // LD_LIBRARY_PATH, and here it is not. The absent log proves no child ran.
  setenv("KESTRUNE_LIBRARY_PATH_READY", "1", 1);
  config.backend.kind = "supertonic";
  fs::create_directories(dir / "native");
  config.backend.library_dirs = {dir / "native"};
  VoicePreview p = preview();
  const Result<std::string> r = p.toggle(0);
  unsetenv("KESTRUNE_LIBRARY_PATH_READY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "KESTRUNE_LIBRARY_PATH_READY is set but native provider directories are absent from "
            "LD_LIBRARY_PATH");
  EXPECT_FALSE(p.sample_dir());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(testing::exists(dir / "log"));
  EXPECT_EQ(text(p.poll()), "<nothing>");
}

// audiocpp leaves the synthesis child's path as inherited, set or unset, even with a configured
// directory. supertonic puts <dir>/native before the inherited value, or uses it alone.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VoicePreviewLoaderPath,
    ::testing::Values(LoaderPathCase{"AudiocppKept", "audiocpp", "/opt/keep", true, "/opt/keep"},
                      LoaderPathCase{"AudiocppUnset", "audiocpp", nullptr, true, "unset"},
                      LoaderPathCase{"SupertonicExtended", "supertonic", "/opt/keep", true,
                                     "<dir>/native:/opt/keep"},
                      LoaderPathCase{"SupertonicSet", "supertonic", nullptr, true, "<dir>/native"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoicePreviewTest, SpaceTwiceStopsAndCleansUp) {
  // Synthesis sleeps 30 s, so the second toggle lands mid-job. kill with signal 0 failing shows
  // the child was killed and also reaped.
  setenv("PREVIEW_SYNTH_SLEEP", "30", 1);
  VoicePreview p = preview();
  ASSERT_TRUE(p.toggle(0));
  const pid_t child = p.child_pid();
  const std::string sample = *p.sample_dir();
  EXPECT_EQ(text(p.toggle(0)), kStopped);
  EXPECT_FALSE(fs::exists(sample));
  EXPECT_TRUE(testing::gone_or_zombie(child));
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_TRUE(leftovers().empty());
}

struct FailureCase {
  const char* name;
  // The PREVIEW_* switch that makes that child exit with status 1.
  const char* variable;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class VoicePreviewFailure : public VoicePreviewTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VoicePreviewFailure, ShowsFailedAndCleansUp) {
  setenv(GetParam().variable, "1", 1);
  VoicePreview p = preview();
  ASSERT_TRUE(p.toggle(0));
  Result<std::optional<std::string>> r = next_message(p);
  // A player failure comes after the playing message, so that one message is skipped. A synthesis
  // failure is the first message.
  if (r && *r == kPlaying) r = next_message(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), kFailed);
  EXPECT_FALSE(p.sample_dir());
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Children, VoicePreviewFailure,
                         ::testing::Values(FailureCase{"Synthesis", "PREVIEW_SYNTH_EXIT"},
                                           FailureCase{"Player", "PREVIEW_PLAY_EXIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoicePreviewTest, HangingSynthesisStopsAtTheLimit) {
  setenv("PREVIEW_SYNTH_SLEEP", "30", 1);
  // A 200 ms limit makes the 30 s synthesis time out quickly. Afterwards the child has been reaped
  // and the runtime directory is empty.
  hooks.limit = std::chrono::milliseconds(200);
  VoicePreview p = preview();
  ASSERT_TRUE(p.toggle(0));
  const pid_t child = p.child_pid();
  const Result<std::optional<std::string>> r = next_message(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), kTimedOut);
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_TRUE(leftovers().empty());
}

// A fake clock through hooks.now. One 120 s limit runs from toggle over both children. At 118 s
// synthesis is done and playback begins. At 120 s there is still no timeout. At 123 s the preview
// times out, only 5 s into playback.
TEST_F(VoicePreviewTest, OneLimitCoversSynthesisAndPlayback) {
  setenv("PREVIEW_PLAY_SLEEP", "30", 1);
  Clock::time_point now{};
  hooks.now = [&now] { return now; };
  VoicePreview p = preview();
  ASSERT_TRUE(p.toggle(0));
  now += std::chrono::seconds(118);
  EXPECT_EQ(text(next_message(p)), kPlaying);
  now += std::chrono::seconds(2);  // exactly 120 s is still within the limit
  EXPECT_EQ(text(p.poll()), "<nothing>");
  now += std::chrono::seconds(3);
  const Result<std::optional<std::string>> r = p.poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), kTimedOut);
  EXPECT_TRUE(leftovers().empty());
}

// An uninstalled model fails before anything is made: no child runs and not even the runtime
// directory is created.
TEST_F(VoicePreviewTest, ModelNotInstalledStartsNothing) {
  VoicePreview p = preview(false);
  const Result<std::string> r = p.toggle(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Install this model first to preview its voices.");
  EXPECT_FALSE(testing::exists(dir / "log"));
  EXPECT_FALSE(fs::exists(paths.runtime_dir));
}

// Index 2 is past the two voices of the fixture.
TEST_F(VoicePreviewTest, UnknownVoice) {
  VoicePreview p = preview();
  const Result<std::string> r = p.toggle(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "unknown preview voice");
}

// The target is already private (0700), so only the symlink makes it unacceptable. The toggle
// fails, nothing runs and nothing is written in the target.
TEST_F(VoicePreviewTest, LinkedRuntimeDirectoryIsRefused) {
  fs::create_directories(dir / "elsewhere");
  chmod((dir / "elsewhere").c_str(), 0700);
  fs::create_directories(dir / "run");
  fs::create_symlink(dir / "elsewhere", paths.runtime_dir);
  VoicePreview p = preview();
  const Result<std::string> r = p.toggle(0);
  ASSERT_FALSE(r);
  EXPECT_FALSE(testing::exists(dir / "log"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// An absent runtime directory is created with mode 0700 by the first toggle.
TEST_F(VoicePreviewTest, MissingRuntimeDirectoryIsCreatedPrivate) {
  VoicePreview p = preview();
  ASSERT_TRUE(p.toggle(0));
  p.stop();
  struct stat st {};
  ASSERT_EQ(stat(paths.runtime_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// ---- the job ------------------------------------------------------------------------------

TEST(Job, RoundTripsWithKeysInOrder) {
  // AppPaths is filled in member order, with /c as config_file and the fifth value, /r, as
  // runtime_dir. The JSON keys come out as config, paths, output. 28 is the length of the final
  // ,"output":"/r/x/sample.wav"} text.
  Job job{config::Config{}, paths::AppPaths{"/c", "/d", "/k", "/s", "/r"}, "/r/x/sample.wav"};
  const Result<std::string> text = job.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\"config\":{", 0), 0u);
  EXPECT_NE(text->find("},\"paths\":{\"config_file\":\"/c\""), std::string::npos) << *text;
  EXPECT_EQ(text->substr(text->size() - 28), ",\"output\":\"/r/x/sample.wav\"}");
  const Result<Job> back = Job::from_json_text(*text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(back->output, "/r/x/sample.wav");
  EXPECT_EQ(back->paths.runtime_dir, "/r");
}

struct JobError {
  const char* name;
  std::string text;
  std::string message;
};

void PrintTo(const JobError& c, std::ostream* os) { *os << c.name; }

class JobErrors : public ::testing::TestWithParam<JobError> {};

TEST_P(JobErrors, Message) {
  const Result<Job> r = Job::from_json_text(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find(GetParam().message), std::string::npos) << r.error().render();
}

// Errors are matched as substrings. A missing output key is named, and a repeated paths key is
// reported even though every field is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobErrors,
    ::testing::Values(JobError{"Missing", R"({"config":{},"paths":{}})", "missing field `output`"},
                      JobError{"Duplicate", R"({"paths":{},"paths":{},"output":"x","config":{}})",
                               "duplicate field `paths`"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::voice_preview
