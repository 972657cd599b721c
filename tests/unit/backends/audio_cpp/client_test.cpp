/*
 * Tests WorkerClient, which launches a supervised worker process, checks its startup reply,
 * exchanges request and response frames with it, and stops it. It also tests BoundedDiagnostics,
 * which keeps the tail of the worker's stderr for error messages, and the timed pipe reader and
 * writer that bound each IPC wait. Startup tests pair directives in the model file, or a scripted
 * mode chosen through FAKE_WORKER_MODE, with the exact message launch returns. That message joins
 * the cause, the worker's exit status and its captured stderr. Stop tests time the escalation
 * steps, and the last test forks an intermediate parent to check that a worker dies with its
 * parent.
 */
#include "backends/audio_cpp/client.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "fixtures.hpp"
#include "support/harness.hpp"

namespace kestrune::audio_cpp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using testing::audiocpp::fake_variant;
using testing::audiocpp::scripted_worker;
using testing::audiocpp::spec_for;
using testing::audiocpp::worker_program;
using Clock = std::chrono::steady_clock;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignoring SIGPIPE lets writes to a dead worker fail with an error instead of ending the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    ::unsetenv("AUDIOCPP_FAKE_DIRECTIVES");
    ::unsetenv("AUDIOCPP_FAKE_LOG");
    ::unsetenv("FAKE_WORKER_MODE");
    // Each test starts from an empty model file; StartupVerdicts rewrites it for each case.
    write_file(model, "");
  }

  // Runs the fake worker program, which loads the provider library named in the spec.
  static WorkerLaunch real() {
    WorkerLaunch options;
    options.program = worker_program();
    return options;
  }
  // Sets FAKE_WORKER_MODE process-wide for the scripted worker; it stays set until a test unsets
  // it, which the looping tests do after each case.
  static WorkerLaunch scripted(const char* mode) {
    ::setenv("FAKE_WORKER_MODE", mode, 1);
    WorkerLaunch options;
    options.program = scripted_worker();
    return options;
  }

  TempDir dir;
  std::string model = dir / "model.gguf";
};

TEST_F(ClientTest, StartupVerdicts) {
  struct Case {
    std::string name;
    std::string directives;
    std::function<void(WorkerSpec&)> edit;
    std::function<WorkerLaunch()> options;
    std::string message;
  };
  auto keep = [](WorkerSpec&) {};
  const std::string load_failure = "audio.cpp model load failed (7): fake model load failure";
  const std::string abi =
      "audio.cpp ABI 0.0.5 is incompatible; expected 0.1 or newer with the same major";
  // Failure messages are built as the cause, then "; worker exited with" and the status, then ";
  // native stderr:" with what the worker printed. Scripted modes that print nothing have no stderr
  // part. A crash before the reply leads with the failed startup read.
  const Case cases[] = {
      {"error frame", "fail model_load", keep, real,
       "audio.cpp worker initialization failed: " + load_failure +
           "; worker exited with exit status: 1; native stderr: kestrune: " + load_failure},
      {"provider refuses offline TTS", "unsupported", keep, real,
       "audio.cpp worker initialization failed: model.file does not support offline TTS through "
       "audio.cpp; worker exited with exit status: 1; native stderr: kestrune: model.file does "
       "not support offline TTS through audio.cpp"},
      {"null session", "null_session", keep, real,
       "audio.cpp worker initialization failed: audio.cpp session creation returned a null "
       "handle; worker exited with exit status: 1; native stderr: kestrune: audio.cpp session "
       "creation returned a null handle"},
      {"old interface version", "", [](WorkerSpec& s) { s.library = fake_variant("old-abi"); },
       real,
       "audio.cpp worker initialization failed: " + abi +
           "; worker exited with exit status: 1; native stderr: kestrune: " + abi},
      {"crash before ready", "crash model_load", keep, real,
       "read audio.cpp worker startup response: failed to fill whole buffer; worker exited with "
       "signal: 11 (SIGSEGV); native stderr: fake provider crashing in model_load"},
      {"wrong rate", "", keep, [] { return scripted("ready_wrong_rate"); },
       "audio.cpp worker returned invalid startup response Ready { sample_rate: 22050, voices: 10 "
       "}; worker exited with exit status: 0"},
      {"audio first", "", keep, [] { return scripted("audio_at_start"); },
       "audio.cpp worker returned invalid startup response Audio { sample_rate: 44100, samples: 1 "
       "}; worker exited with exit status: 0"},
      {"shutdown first", "", keep, [] { return scripted("shutdown_at_start"); },
       "audio.cpp worker returned invalid startup response Shutdown; worker exited with exit "
       "status: 0"},
      {"family", "", [](WorkerSpec& s) { s.family = "Supertonic"; }, real,
       "unsupported audio.cpp model family \"Supertonic\""},
      {"empty library path", "", [](WorkerSpec& s) { s.library_dirs.clear(); },
       [] { return scripted("report_env"); },
       "audio.cpp worker initialization failed: LD_LIBRARY_PATH= AUDIOCPP_ESPEAK_DATA=(unset); "
       "worker exited with exit status: 1"},
      {"kokoro library path and espeak data", "",
       [](WorkerSpec& s) {
         // The worker environment joins library_dirs with colons into LD_LIBRARY_PATH. For kokoro
         // it also sets AUDIOCPP_ESPEAK_DATA to espeak-ng-data.bin in the model's directory; the
         // supertonic case leaves it unset.
         s.family = "kokoro";
         s.library_dirs = {"/a", "/b"};
         s.model = "/models/k/model.gguf";
       },
       [] { return scripted("report_env"); },
       "audio.cpp worker initialization failed: LD_LIBRARY_PATH=/a:/b "
       "AUDIOCPP_ESPEAK_DATA=/models/k/espeak-ng-data.bin; worker exited with exit status: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the model file for every case keeps an earlier case's directives from carrying
    // over.
    write_file(model, c.directives);
    WorkerSpec spec = spec_for("supertonic", model);
    c.edit(spec);
    auto client = WorkerClient::launch(spec, c.options());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().render(), c.message);
    ::unsetenv("FAKE_WORKER_MODE");
  }
}

// Covers failures before any worker runs: a missing program is reported as a start failure, and
// both a directory holding the ':' used to join the path and a relative directory are refused
// while encoding the library path.
TEST_F(ClientTest, StartFailuresBeforeTheWorkerRuns) {
  WorkerSpec spec = spec_for("supertonic", model);
  WorkerLaunch missing;
  missing.program = dir / "no-such-program";
  auto client = WorkerClient::launch(spec, missing);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().render().starts_with("start supervised audio.cpp worker: "))
      << client.error().render();

  spec.library_dirs = {"/a:b"};
  client = WorkerClient::launch(spec, real());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().outermost(), "encode audio.cpp worker native library path");

  spec.library_dirs = {"relative/lib"};
  client = WorkerClient::launch(spec, real());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().outermost(), "encode audio.cpp worker native library path");
}

TEST_F(ClientTest, StopEscalation) {
  struct Case {
    std::string name;
    std::function<WorkerLaunch()> options;
    std::string status;
    std::chrono::milliseconds at_least;
  };
  // The at_least bounds sit 100 ms below one second and 200 ms below two seconds, leaving slack
  // for timer jitter while still proving that each escalation step was waited out.
  const Case cases[] = {
      {"cooperative", real, "exit status: 0", 0ms},
      // Waits one second for an answer, then closes the pipes, and the worker leaves.
      {"exits when its input closes", [] { return scripted("ignore_shutdown"); }, "exit status: 0",
       900ms},
      // One second for an answer, one second after closing the pipes, then SIGKILL.
      {"unresponsive", [] { return scripted("unresponsive"); }, "signal: 9 (SIGKILL)", 1800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = WorkerClient::launch(spec_for("supertonic", model), c.options());
    ASSERT_TRUE(client) << client.error().render();
    auto start = Clock::now();
    auto stopped = (*client)->stop();
    auto took = Clock::now() - start;
    ASSERT_TRUE(stopped) << stopped.error().render();
    // After stop, the client holds the worker's reaped exit status, whose description is compared
    // with the expected status.
    ASSERT_TRUE((*client)->exit_status());
    EXPECT_EQ((*client)->exit_status()->describe(), c.status);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 10s);

    // A second stop does nothing at all: in particular it does not wait out another one-second
    // escalation step.
    start = Clock::now();
    EXPECT_TRUE((*client)->stop());
    EXPECT_LT(Clock::now() - start, 900ms);
    EXPECT_TRUE((*client)->stopped());
    ::unsetenv("FAKE_WORKER_MODE");
  }
}

TEST_F(ClientTest, ClientThatReleasedItsPipesRefusesFrames) {
  // The ignore_shutdown worker is stopped by closing its pipes, so afterwards the client has no
  // descriptors and both directions report themselves closed.
  auto client = WorkerClient::launch(spec_for("supertonic", model), scripted("ignore_shutdown"));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->stop());
  EXPECT_EQ((*client)->write_request(ShutdownRequest{}).error().render(),
            "audio.cpp worker input is closed");
  EXPECT_EQ((*client)->read_response().error().render(), "audio.cpp worker output is closed");
}

TEST_F(ClientTest, StandardErrorKeepsItsLastBytes) {
  ::setenv("FAKE_WORKER_BYTES", "20000", 1);
  auto client = WorkerClient::launch(spec_for("supertonic", model), scripted("stderr_flood"));
  ASSERT_FALSE(client);
  const std::string message = client.error().render();
  const std::string head =
      "read audio.cpp worker startup response: failed to fill whole buffer; worker exited with "
      "exit status: 3; native stderr: [earlier output truncated] ";
  ASSERT_TRUE(message.starts_with(head)) << message.substr(0, 300);
  EXPECT_EQ(message.size(), head.size() + 16384);
  EXPECT_TRUE(message.ends_with("xxEND"));
}

TEST(DiagnosticsTest, Rendering) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // render trims surrounding whitespace and drops control bytes other than newline and tab; the
  // escape byte goes but its visible "[31m" stays. An invalid byte becomes U+FFFD, and the
  // two-byte U+0085 control is dropped.
  const Case cases[] = {
      {" \n\t\x01\x7f \r\n", ""},
      {"  line one\n\x1b[31mred\x1b[0m\tok\n", "line one\n[31mred[0m\tok"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"caf\xc3\xa9\xc2\x85!", "caf\xc3\xa9!"},
  };
  for (const Case& c : cases) {
    BoundedDiagnostics d;
    d.append(c.bytes);
    EXPECT_EQ(d.render(), c.text);
  }
}

TEST(DiagnosticsTest, KeepsTheLast16384Bytes) {
  BoundedDiagnostics d;
  // Appending 20000 bytes to a 16384-byte buffer drops the oldest 3616, leaving 6384 'a' before
  // the 10000 'b'; truncated turns true only once something is dropped.
  d.append(std::string(10000, 'a'));
  EXPECT_FALSE(d.truncated());
  d.append(std::string(10000, 'b'));
  EXPECT_TRUE(d.truncated());
  EXPECT_EQ(d.size(), 16384u);
  std::string text = d.render();
  EXPECT_EQ(text, "[earlier output truncated] " + std::string(6384, 'a') + std::string(10000, 'b'));
}

TEST(DiagnosticsTest, FillingTheBufferExactlyDropsNothing) {
  // Exactly 16384 bytes, in one append or in two, drops nothing; one byte more drops a single 'a',
  // and the marker appears.
  BoundedDiagnostics exact;
  exact.append(std::string(16383, 'a'));
  exact.append("b");
  EXPECT_FALSE(exact.truncated());
  EXPECT_EQ(exact.render(), std::string(16383, 'a') + "b");
  exact.append("c");
  EXPECT_TRUE(exact.truncated());
  EXPECT_EQ(exact.render(), "[earlier output truncated] " + std::string(16382, 'a') + "bc");

  BoundedDiagnostics whole;
  whole.append(std::string(16384, 'z'));
  EXPECT_FALSE(whole.truncated());
}

TEST(TimedPipeTest, SilentPipeTimesOut) {
  auto pipe = Pipe::create();
  ASSERT_TRUE(pipe);
  // A pipe whose write end stays open but silent makes the read wait out its 50 ms and fail with a
  // timeout.
  TimedReader reader(std::move(pipe->read), 50ms);
  char byte;
  auto n = reader.read_some(&byte, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().render(),
            "wait for audio.cpp worker IPC read: audio.cpp worker IPC timed out");

  // A reader that stops reading bounds a write larger than the pipe too.
  auto stalled = Pipe::create();
  ASSERT_TRUE(stalled);
  TimedWriter writer(std::move(stalled->write), 50ms);
  // A 1048576-byte write into a pipe that nobody reads fills the pipe and then times out after 50
  // ms instead of blocking.
  auto written = write_whole(writer, std::string(1'048'576, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().render(),
            "wait for audio.cpp worker IPC write: audio.cpp worker IPC timed out");

  // Descriptor 1000, which the test never opened, is reported as invalid rather than as a timeout.
  auto invalid = wait_for_io(1000, IoEvent::Readable, 50ms);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().render(), "audio.cpp worker IPC descriptor is invalid");
}

// The worker ignores everything, its input closing included, so only the parent-death signal
// can end it when its parent is killed.
TEST_F(ClientTest, KilledParentTakesItsWorkerWithIt) {
  auto report = Pipe::create();
  ASSERT_TRUE(report);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The child becomes the worker's parent: it launches the worker, sends the pid (or -1 if launch
  // failed) over the report pipe, and then waits until it is killed.
  if (parent == 0) {
    auto client = WorkerClient::launch(spec_for("supertonic", model), scripted("unresponsive"));
    pid_t worker = client ? (*client)->pid() : -1;
    (void)write_all(report->write.get(),
                    std::string_view(reinterpret_cast<const char*>(&worker), sizeof worker));
    for (;;) ::pause();
  }
  // Whatever the assertions below decide, the intermediate parent does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{parent};
  // Closes the test process's copy of the write end, so only the intermediate parent holds it.
  report->write.reset();
  pid_t worker = -1;
  // The intermediate parent keeps its end open while it waits, so read just the pid.
  ASSERT_EQ(::read(report->read.get(), &worker, sizeof worker),
            static_cast<ssize_t>(sizeof worker));
  ASSERT_GT(worker, 0);
  // The worker is alive before its parent is killed, so its later end follows from the parent's
  // death.
  EXPECT_FALSE(testing::gone_or_zombie(worker));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // The parent is already killed and reaped, so the reaper is disarmed and its destructor does not
  // signal a pid that may have been reused.
  reaper.pid = -1;
  // Looked at once: once it has ended, the subreaper that adopted it reaps it, and its pid may go
  // to a new process of the suite before a second look.
  auto deadline = Clock::now() + 10s;
  bool gone = false;
  // Polls every 10 ms for up to ten seconds and stops at the first sign that the worker is gone or
  // a zombie.
  while (!(gone = testing::gone_or_zombie(worker)) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone);
  // A worker that outlived the wait is killed so that it does not linger past the test.
  if (!gone) ::kill(worker, SIGKILL);
}

}  // namespace
}  // namespace kestrune::audio_cpp
