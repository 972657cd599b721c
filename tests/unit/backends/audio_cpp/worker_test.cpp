/*
 * Tests the audio.cpp worker, a child process started as worker_program() in its __audiocpp-worker
 * mode. Tests drive it either through WorkerClient or by hand with frames, each a 4-byte
 * little-endian length followed by a JSON body. The worker decodes its spec and loads the fake
 * provider library, then sends a ready frame. It answers each Generate with audio or an error
 * frame and answers Shutdown with a shutdown frame. The fake library logs native calls to
 * AUDIOCPP_FAKE_LOG, so tests check their exact order and that what was created is freed. Spec
 * encoding, voice names, Kokoro languages and the audio shape check are tested directly at the
 * end.
 */
#include "backends/audio_cpp/worker.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "backends/audio_cpp/client.hpp"
#include "base/child.hpp"
#include "fixtures.hpp"

namespace kestrune::audio_cpp {
namespace {

using testing::TempDir;
using testing::write_file;
using testing::audiocpp::read_lines;
using testing::audiocpp::spec_for;
using testing::audiocpp::worker_program;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a worker that has already exited would otherwise end the test by signal; ignored,
    // the write fails with EPIPE, which run_raw expects.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("AUDIOCPP_FAKE_LOG", log_path.c_str(), 1);
    ::unsetenv("AUDIOCPP_FAKE_DIRECTIVES");
    ::unsetenv("AUDIOCPP_ESPEAK_DATA");
    // An empty model file; the output test below writes a directive into it instead.
    write_file(model, "");
  }

  // Records a failure and returns null instead of aborting, so callers ASSERT on the pointer.
  std::unique_ptr<WorkerClient> launch(const WorkerSpec& spec) {
    WorkerLaunch options;
    options.program = worker_program();
    auto client = WorkerClient::launch(spec, options);
    EXPECT_TRUE(client) << client.error().render();
    return client ? std::move(*client) : nullptr;
  }

  // One request; the samples, or the worker's error message.
  static Result<std::vector<float>> generate(WorkerClient& client, GenerateRequest request) {
    TRY(client.write_request(request));
    WorkerResponse response = TRY(client.read_response());
    // An audio header is followed by the samples, which read_audio reads. An error frame becomes a
    // failure carrying the worker's own message, so tests compare it exactly. Any other reply is
    // unexpected here.
    if (auto* audio = std::get_if<AudioResponse>(&response)) return client.read_audio(*audio);
    if (auto* error = std::get_if<ErrorResponse>(&response)) return fail(error->message);
    return fail("unexpected " + describe(response));
  }

  std::vector<std::string> calls() const { return read_lines(log_path); }

  TempDir dir;
  std::string log_path = dir / "calls.log";
  // The model lives in the temporary directory, so the Kokoro espeak path is derived from the same
  // directory.
  std::string model = dir / "model.gguf";
};

TEST_F(WorkerTest, SupertonicCallsReachTheProviderInOrder) {
  WorkerSpec spec = spec_for("supertonic", model);
  // Given out of key order on purpose; the log shows a=1 before b=2, and y before z for the
  // request options.
  spec.load_options = {{"b", "2"}, {"a", "1"}};
  spec.session_options = {{"s", "1"}};
  spec.request_options = {{"z", "9"}, {"y", "8"}};
  auto client = launch(spec);
  ASSERT_TRUE(client);
  // The third field is the voice: 5 maps to F1 in the Supertonic voice table.
  auto samples = generate(*client, {"Hello", 1.25f, 5});
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(samples->size(), 17640u);
  ASSERT_TRUE(client->stop());
  EXPECT_EQ(client->exit_status()->describe(), "exit status: 0");
  // Option objects are freed right after the call that takes them. num_inference_steps=5 comes
  // from the spec's steps and is set before the sorted request options. After the run, handles are
  // freed in reverse order of creation, ending with the registry when the worker shuts down.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "abi_version",
                         "registry_create null",
                         "env AUDIOCPP_ESPEAK_DATA=(unset)",
                         "options_create",
                         "options_set a=1",
                         "options_set b=2",
                         "model_load family=supertonic model=" + model + " options=object",
                         "options_free object",
                         "model_supports tts offline",
                         "options_create",
                         "options_set s=1",
                         "session_create tts offline backend=cpu device=0 threads=2 options=object",
                         "options_free object",
                         "request_create",
                         "request_set_text language=en text=Hello",
                         "request_set_voice_id F1",
                         "request_set_speaking_rate 1.25",
                         "request_set_option num_inference_steps=5",
                         "request_set_option y=8",
                         "request_set_option z=9",
                         "session_run",
                         "result_audio",
                         "result_free",
                         "request_free",
                         "session_free",
                         "model_free",
                         "registry_free",
                     }));
}

TEST_F(WorkerTest, EmptyOptionMapsPassNullObjects) {
  auto client = launch(spec_for("supertonic", model));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->stop());
  auto log = calls();
  // With no options at all, null is passed to both model_load and session_create and freed twice
  // as null; options_create is never called.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "model_load family=supertonic model=" + model + " options=null"),
            log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(), "options_free null"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "options_create"), 0);
}

TEST_F(WorkerTest, KokoroTakesItsLanguageFromTheVoiceAndHasNoStepOption) {
  auto client = launch(spec_for("kokoro", model));
  ASSERT_TRUE(client);
  // Voice 20 is bf_alice, whose prefix gives en-gb; the request has no other language.
  auto samples = generate(*client, {"Hi", 1.0f, 20});
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(samples->size(), 12000u);
  ASSERT_TRUE(client->stop());
  auto log = calls();
  auto has = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  EXPECT_TRUE(has("model_load family=kokoro_tts model=" + model + " options=null"));
  EXPECT_TRUE(has("request_set_text language=en-gb text=Hi"));
  EXPECT_TRUE(has("request_set_voice_id bf_alice"));
  EXPECT_TRUE(has("env AUDIOCPP_ESPEAK_DATA=" + (dir / "espeak-ng-data.bin")));
  // Kokoro requests get no step option even though the spec has steps 5.
  EXPECT_FALSE(has("request_set_option num_inference_steps=5"));
}

TEST_F(WorkerTest, VoicesOutsideTheModelGetAnErrorFrameAndTheWorkerGoesOn) {
  struct Case {
    const char* family;
    std::int32_t voice;
    const char* message;
  };
  // Supertonic voices run 0..9 and Kokoro voices 0..53; negatives are refused in the same way.
  const Case cases[] = {
      {"supertonic", 10, "voice 10 is outside the Supertonic speaker range 0..9"},
      {"supertonic", -1, "voice -1 is outside the Supertonic speaker range 0..9"},
      {"kokoro", 54, "voice 54 is outside the Kokoro voice range 0..53"},
      {"kokoro", -1, "voice -1 is outside the Kokoro voice range 0..53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto client = launch(spec_for(c.family, model));
    ASSERT_TRUE(client);
    auto refused = generate(*client, {"Hi", 1.0f, c.voice});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), c.message);
    // The refusal is only an error frame: the same worker then serves voice 0.
    EXPECT_TRUE(generate(*client, {"Hi", 1.0f, 0}));
    EXPECT_TRUE(client->stop());
  }
}

TEST_F(WorkerTest, GenerateFailuresBecomeErrorFramesAndReleaseWhatWasCreated) {
  struct Case {
    const char* directives;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"channels 2", "Hi", "audio.cpp returned 2 channels; Kestrune requires mono PCM"},
      {"rate 22050", "Hi", "audio.cpp returned sample rate 22050; expected 44100 for supertonic"},
      {"samples 0", "Hi", "audio.cpp returned empty PCM"},
      {"null_samples", "Hi", "audio.cpp returned a null PCM pointer"},
      {"nan_at 3", "Hi", "audio.cpp returned non-finite PCM"},
      {"fail run", "Hi", "audio.cpp synthesis failed (7): fake synthesis failure"},
      {"null_result", "Hi", "audio.cpp synthesis returned a null result handle"},
      {"fail voice", "Hi", "audio.cpp voice configuration failed (7): fake voice failure"},
      {"fail request_create", "Hi", "audio.cpp request creation returned a null handle"},
      {"", std::string("H\0i", 3),
       "synthesis text contains a NUL byte: nul byte found in provided data at position: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ::setenv("AUDIOCPP_FAKE_DIRECTIVES", c.directives, 1);
    // The worker inherits the directives, so each case gets a worker of its own.
    auto client = launch(spec_for("supertonic", model));
    ASSERT_TRUE(client);
    // Removed after launch, so the log holds only this request's calls.
    std::remove(log_path.c_str());
    auto refused = generate(*client, {c.text, 1.0f, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), c.message);
    // What was created is released, the result before its request.
    auto log = calls();
    // With "fail request_create" the call is logged but returns null, so no request exists to
    // free.
    const bool had_request = std::find(log.begin(), log.end(), "request_create") != log.end() &&
                             std::string(c.directives) != "fail request_create";
    // A logged result_audio means a result handle existed and must be freed before its request.
    const bool had_result = std::find(log.begin(), log.end(), "result_audio") != log.end();
    if (had_request) {
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log.back(), "request_free");
      if (had_result) {
        EXPECT_EQ(log[log.size() - 2], "result_free");
      }
    }
    // The worker is still serving: it answers Shutdown and ends cleanly.
    ASSERT_TRUE(client->stop());
    // A clean exit shows the failed request left the worker in a usable state.
    EXPECT_EQ(client->exit_status()->describe(), "exit status: 0");
    ::unsetenv("AUDIOCPP_FAKE_DIRECTIVES");
  }
}

TEST_F(WorkerTest, ProviderOutputOnStandardOutputCannotCorruptFrames) {
  // The directive makes the fake provider print while it loads; the frames must still decode, so
  // that output is kept out of the frame stream.
  write_file(model, "print HELLO-FROM-PROVIDER\n");
  auto client = launch(spec_for("supertonic", model));
  ASSERT_TRUE(client);
  auto samples = generate(*client, {"Hi", 1.0f, 0});
  ASSERT_TRUE(samples) << samples.error().render();
  ASSERT_TRUE(client->stop());
  // Both the provider's standard output and its standard error reached the captured stream.
  std::string suffix = client->diagnostic_suffix();
  // The suffix joins the exit status with the captured native output, one copy from each stream.
  EXPECT_EQ(suffix,
            "; worker exited with exit status: 0; native stderr: HELLO-FROM-PROVIDER\n"
            "HELLO-FROM-PROVIDER");
}

// The worker driven by hand over its standard streams.
struct RawRun {
  // The worker's whole standard output, that is its frames.
  std::string out;
  // The worker's standard error, where fatal errors are written.
  std::string err;
  // The exit status as describe() renders it, such as "exit status: 1".
  std::string status;
};

// Starts the worker with the spec as an argument, writes all of the input and closes its stdin. It
// then reads stdout to the end, then stderr, and waits for the exit. A failed start returns empty
// fields after recording the failure.
RawRun run_raw(const std::string& spec_json, const std::string& input) {
  process::Command cmd(worker_program(), {"__audiocpp-worker", "--spec", spec_json});
  cmd.in = cmd.out = cmd.err = process::Stdio::Pipe;
  auto child = process::Child::start(cmd);
  EXPECT_TRUE(child) << child.error().render();
  if (!child) return {};
  // A worker that refuses its spec exits without reading; its input may already be closed.
  Result<void> written = write_all(child->stdin_pipe().get(), input);
  if (!written) {
    EXPECT_EQ(written.error().os_error(), EPIPE) << written.error().render();
  }
  // Closing stdin gives the worker end of input; without it a worker waiting for its next frame
  // would never exit and read_all would block.
  child->stdin_pipe().reset();
  RawRun run;
  run.out = read_all(child->stdout_pipe().get()).value_or("");
  run.err = read_all(child->stderr_pipe().get()).value_or("");
  run.status = child->wait()->describe();
  return run;
}

// A frame is the body's length as 4 little-endian bytes, then the body; a 10-byte body gets the
// prefix 0A 00 00 00.
std::string frame(const std::string& body) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  return s + body;
}

// Supertonic's ready frame: 44100 Hz and 10 voices.
const std::string ready_frame = frame(R"({"type":"ready","sample_rate":44100,"voices":10})");

TEST_F(WorkerTest, ShutdownIsAnsweredAndEndsTheWorkerCleanly) {
  // A unit request such as Shutdown is a bare JSON string.
  auto run = run_raw(*encode_spec(spec_for("supertonic", model)), frame(R"("Shutdown")"));
  EXPECT_EQ(run.out, ready_frame + frame(R"({"type":"shutdown"})"));
  EXPECT_EQ(run.status, "exit status: 0");
}

TEST_F(WorkerTest, ClosedInputOrAnOversizedFrameEndsTheWorkerWithoutAFrame) {
  struct Case {
    std::string input;
    const char* error;
  };
  // Empty input hits end of input while reading the length. The prefix 01 00 10 00, read
  // little-endian as frame() writes it, is 1048577, one over the limit. A bare "Generate" lacks
  // its fields and fails to decode. All three end with status 1 after the ready frame and send no
  // reply.
  const Case cases[] = {
      {"", "kestrune: failed to fill whole buffer\n"},
      {std::string("\x01\x00\x10\x00", 4) + "{}",
       "kestrune: audio.cpp worker frame declares 1048577 bytes; limit is 1048576\n"},
      {frame(R"("Generate")"), nullptr},
  };
  for (const Case& c : cases) {
    auto run = run_raw(*encode_spec(spec_for("supertonic", model)), c.input);
    EXPECT_EQ(run.out, ready_frame);
    EXPECT_EQ(run.status, "exit status: 1");
    if (c.error) {
      EXPECT_EQ(run.err, c.error);
    } else {
      EXPECT_TRUE(run.err.starts_with("kestrune: decode audio.cpp worker frame: ")) << run.err;
    }
  }
}

TEST_F(WorkerTest, SpecProblemsEndTheWorkerBeforeAnyFrame) {
  std::string good = *encode_spec(spec_for("supertonic", model));
  std::string without_steps = good;
  // Cuts the 10 characters of "steps":5, out of the encoded spec, leaving valid JSON without that
  // field.
  without_steps.replace(without_steps.find(R"("steps":5,)"), 10, "");
  // Family names are matched exactly, so "Kokoro" is refused although "kokoro" is accepted.
  std::string other_family = *encode_spec(spec_for("Kokoro", model));
  struct Case {
    std::string spec;
    std::string error_start;
  };
  const Case cases[] = {
      {without_steps, "kestrune: decode audio.cpp worker spec: missing field `steps`"},
      {other_family, "kestrune: unsupported audio.cpp model family \"Kokoro\""},
  };
  for (const Case& c : cases) {
    auto run = run_raw(c.spec, frame(R"("Shutdown")"));
    // A spec that fails to decode or names an unknown family ends the worker before the ready
    // frame, so stdout stays empty.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, "exit status: 1");
    EXPECT_TRUE(run.err.starts_with(c.error_start)) << run.err;
  }
}

TEST_F(WorkerTest, SpecWithAnExtraKeyLoads) {
  std::string spec = *encode_spec(spec_for("supertonic", model));
  // Inserted just after the opening brace; an unknown key, even one with a nested value, is
  // ignored.
  spec.insert(1, R"("comment":{"any":[1,2]},)");
  auto run = run_raw(spec, frame(R"("Shutdown")"));
  EXPECT_EQ(run.out, ready_frame + frame(R"({"type":"shutdown"})"));
}

TEST(WorkerSpecTest, RoundTripsInItsKeyOrder) {
  WorkerSpec spec = spec_for("kokoro", "/m/model.gguf");
  spec.library = "/lib/libaudiocpp.so";
  spec.library_dirs = {"/lib"};
  spec.load_options = {{"k", "v"}};
  auto text = encode_spec(spec);
  ASSERT_TRUE(text);
  // Keys are written in a fixed order, empty maps included, and decoding gives back an equal spec.
  EXPECT_EQ(*text,
            R"({"library":"/lib/libaudiocpp.so","library_dirs":["/lib"],"model":"/m/model.gguf",)"
            R"("backend":"cpu","family":"kokoro","device":0,"threads":2,"language":"en","steps":5,)"
            R"("load_options":{"k":"v"},"session_options":{},"request_options":{}})");
  EXPECT_EQ(*decode_spec(*text), spec);
  spec.model = "/m/\xff.gguf";
  // A path that is not valid UTF-8 cannot be written as JSON text, so encoding refuses it.
  EXPECT_EQ(encode_spec(spec).error().render(), "path contains invalid UTF-8 characters");
}

TEST(VoiceMapTest, VoiceIdsAndLanguages) {
  struct Case {
    const char* family;
    std::int32_t voice;
    const char* id;
    const char* language;  // Kokoro only
  };
  // Supertonic indexes 0..4 map to M1..M5 and 5..9 map to F1..F5. Each Kokoro id's prefix gives
  // its language, such as bf_ to en-gb and pm_ to pt-br.
  const Case cases[] = {
      {"supertonic", 0, "M1", nullptr},    {"supertonic", 4, "M5", nullptr},
      {"supertonic", 5, "F1", nullptr},    {"supertonic", 9, "F5", nullptr},
      {"kokoro", 0, "af_alloy", "en-us"},  {"kokoro", 11, "am_adam", "en-us"},
      {"kokoro", 20, "bf_alice", "en-gb"}, {"kokoro", 28, "ef_dora", "es"},
      {"kokoro", 31, "ff_siwis", "fr"},    {"kokoro", 32, "hf_alpha", "hi"},
      {"kokoro", 36, "if_sara", "it"},     {"kokoro", 39, "jf_gongitsune", "ja"},
      {"kokoro", 44, "pm_alex", "pt-br"},  {"kokoro", 53, "zm_yunyang", "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto id = voice_name(c.family, c.voice);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.id);
    if (c.language) {
      EXPECT_EQ(*kokoro_language(*id), c.language);
    }
  }
  // A prefix outside the table is refused rather than given a default language.
  EXPECT_EQ(kokoro_language("xf_none").error().render(),
            "Kokoro voice ID has no known language prefix");
}

// Each row passes every earlier check and fails the next: rate, channels, empty count, count
// limit, then null pointer. The fourth row has a real pointer but 67108865 samples, one over the
// limit. The last has a null pointer but a small nonzero count, so it gets past the count checks.
TEST(AudioShapeTest, ChecksInOrder) {
  const FamilyInfo& supertonic = *family_info("supertonic");
  float one = 0.0f;
  struct Case {
    const float* samples;
    std::size_t count;
    std::int32_t rate;
    std::int32_t channels;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, 0, 24000, 2, "audio.cpp returned sample rate 24000; expected 44100 for supertonic"},
      {nullptr, 0, 44100, 2, "audio.cpp returned 2 channels; Kestrune requires mono PCM"},
      {nullptr, 0, 44100, 1, "audio.cpp returned empty PCM"},
      {&one, 67'108'865, 44100, 1, "audio.cpp returned 67108865 PCM samples; limit is 67108864"},
      {nullptr, 5, 44100, 1, "audio.cpp returned a null PCM pointer"},
  };
  for (const Case& c : cases) {
    auto r = validate_audio_shape(supertonic, c.samples, c.count, c.rate, c.channels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.message);
  }
  // At the limit itself the check succeeds and returns the sample count.
  EXPECT_EQ(*validate_audio_shape(supertonic, &one, 67'108'864, 44100, 1), 67'108'864u);
}

}  // namespace
}  // namespace kestrune::audio_cpp
