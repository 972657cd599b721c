// The carried worker program fed directly, under Debian's Python with the stand-in packages: what
// it answers to good and bad request lines, and how it ends.
#include <gtest/gtest.h>

#include <string>

#include "base/child.hpp"
#include "base/embedded.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "fakes/kokoro_genai/stand_in.hpp"
#include "support/harness.hpp"

namespace kestrune::kokoro_genai {
namespace {

using testing::TempDir;
namespace stand_in = testing::kokoro;

struct WorkerRun {
  process::ExitStatus status;
  std::string out;
};

// Runs the worker with `input` on standard input (closed after it) and collects its output.
WorkerRun run_worker(const std::string& model_dir, const std::string& device,
                     const std::string& input) {
  process::Command cmd(stand_in::kPython,
                       {"-u", "-c", std::string(*embedded::file("kokoro_genai/worker.py")),
                        model_dir, device, "2026.4.0"});
  cmd.env["PYTHONPATH"] = stand_in::python_path();
  cmd.in = process::Stdio::Pipe;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Null;
  auto child = process::Child::start(cmd);
  EXPECT_TRUE(child) << child.error().render();
  if (!child) return {};
  // The replies here are small: the pipe holds them while the input is written.
  EXPECT_TRUE(write_all(child->stdin_pipe().get(), input));
  child->stdin_pipe().reset();
  auto out = read_all(child->stdout_pipe().get());
  auto status = child->wait();
  EXPECT_TRUE(status);
  return {status ? *status : process::ExitStatus{}, out ? *out : std::string()};
}

// Splits the output into its lines, skipping `bytes` of payload after each ok header.
std::vector<std::string> headers(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto end = out.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    auto value = json::parse(line);
    if (value && value->is_object()) {
      if (const auto* bytes = value->find("bytes"); bytes && bytes->is_integer())
        pos += bytes->as_u64();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

class WorkerScript : public ::testing::Test {
 protected:
  void SetUp() override { stand_in::make_model_dir(dir_ / "model"); }
  TempDir dir_;
};

TEST_F(WorkerScript, AnswersEveryLineAndEndsAtEndOfInput) {
  const std::string input =
      "not json\n"
      "{\"speed\":1.0,\"text\":\"Hi\",\"voice\":true}\n"
      "{\"speed\":1.0,\"text\":\"Hi\",\"voice\":2}\n"
      "{\"speed\":1.0,\"text\":\"Hi\"}\n"
      "{\"speed\":1.0,\"text\":\"one\xe2\x80\xa8two\xc2\x85three [seconds=0.001]\",\"voice\":1}\n"
      "{\"speed\":1.5,\"text\":\"Hi\",\"voice\":0}\n";
  const WorkerRun run = run_worker(dir_ / "model", "CPU", input);
  EXPECT_EQ(run.status.describe(), "exit status: 0");
  EXPECT_EQ(
      headers(run.out),
      (std::vector<std::string>{
          R"({"ready":true,"sample_rate":24000,"openvino":"2026.4.0-fake","genai":"2026.4.0-fake","device":"CPU"})",
          R"x({"error":"Expecting value: line 1 column 1 (char 0)"})x",
          R"({"error":"invalid Kokoro voice True"})",
          R"({"error":"invalid Kokoro voice 2"})",
          R"({"error":"'voice'"})",
          R"({"ok":true,"bytes":96})",
          R"({"error":"Kokoro OpenVINO GenAI currently supports speed 1.0"})",
      }));
}

TEST_F(WorkerScript, RefusesAnUnknownDeviceWithStatusTwo) {
  const WorkerRun run = run_worker(dir_ / "model", "TPU", "");
  EXPECT_EQ(run.status.describe(), "exit status: 2");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace kestrune::kokoro_genai
