// The inference requests the pipeline keeps between runs, counted in the stand-in: one per graph
// role on devices that compile every new chunk length anew, one per compiled graph on the NPU's
// few static shapes, none that holds more than the kept-buffer cap, and nothing once the
// pipeline is gone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "base/kept_buffer.hpp"
#include "openvino_fixture.hpp"
#include "unit/backends/supertonic/fixtures.hpp"

namespace kestrune::testing {
namespace {

using st::Graph;
using supertonic::TinyModel;

// How many objects of `kind` the loaded stand-in holds alive now.
long live(const char* kind) {
  void* handle =
      ::dlopen((openvino_fake_dir() + "/libopenvino_c.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) {
    ADD_FAILURE() << "the stand-in is not loaded";
    return -1;
  }
  auto count = reinterpret_cast<long (*)(const char*)>(::dlsym(handle, "fake_openvino_live"));
  const long n = count ? count(kind) : -1;
  ::dlclose(handle);
  return n;
}

// The stand-in's objects alive now, against those alive when the counter was made, so that a
// test does not depend on what an earlier test in the same process left.
struct LiveCounts {
  long requests0 = live("requests"), tensors0 = live("tensors"),
       compiled0 = live("compiled_models");
  long requests() const { return live("requests") - requests0; }
  long tensors() const { return live("tensors") - tensors0; }
  long compiled() const { return live("compiled_models") - compiled0; }
};

class KeptRequests : public OpenvinoFixture {
 protected:
  // A text of one chunk with `length` characters.
  static std::string text_of(std::size_t length) {
    std::string text;
    while (text.size() + 1 < length) text += text.size() % 6 == 5 ? ' ' : 'a';
    return text + ".";
  }
  std::size_t requests_created() const {
    return calls("ov_compiled_model_create_infer_request").size();
  }
};

// Every new chunk length compiles four new graphs on the CPU; the requests kept for them stay at
// one per role, each released before its role runs on another graph, and the vector estimator's
// steps share the request of their chunk.
TEST_F(KeptRequests, DistinctChunkLengthsOnTheCpuKeepOneRequestPerRole) {
  TinyModel model;
  const st::SupertonicFrontend frontend = model.frontend();
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const LiveCounts counts;
  long tensors_after_first = -1;
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::size_t created = requests_created();
    auto samples = frontend.generate_with_shapes(**pipeline, text_of(20 + 3 * i), 0, 1.0f, false);
    ASSERT_TRUE(samples) << samples.error().render();
    EXPECT_EQ((*pipeline)->compiled_graphs(), 4 * (i + 1));
    EXPECT_EQ(counts.compiled(), static_cast<long>(4 * (i + 1)));
    EXPECT_EQ(requests_created() - created, 4u);
    EXPECT_LE(counts.requests(), 4);
    if (i == 0) tensors_after_first = counts.tensors();
    EXPECT_EQ(counts.tensors(), tensors_after_first);
  }
  pipeline->reset();
  EXPECT_EQ(counts.requests(), 0);
  EXPECT_EQ(counts.tensors(), 0);
  EXPECT_EQ(counts.compiled(), 0);
}

// A role's kept request goes before that role's next inference on another compiled graph, so two
// requests of one role are never alive at once.
TEST_F(KeptRequests, RoleMovingToAnotherGraphReleasesItsRequestFirst) {
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  ASSERT_TRUE((*pipeline)->run(Graph::DurationPredictor, duration_inputs(3), "duration"));
  ASSERT_TRUE((*pipeline)->run(Graph::DurationPredictor, duration_inputs(4), "duration"));
  std::vector<std::string> lines;
  for (const std::string& line : openvino_log(log_path()))
    if (line.starts_with("ov_compiled_model_create_infer_request") ||
        line.starts_with("ov_infer_request_free") || line.starts_with("ov_infer_request_infer"))
      lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"ov_compiled_model_create_infer_request duration",
                                             "ov_infer_request_infer duration",
                                             "ov_infer_request_free duration",
                                             "ov_compiled_model_create_infer_request duration",
                                             "ov_infer_request_infer duration"}));
}

// On the NPU every chunk is padded to one of ten compiled graphs; chunks that alternate latent
// buckets keep using the request of each graph, created once.
TEST_F(KeptRequests, AlternatingBucketsOnTheNpuKeepEveryGraphsRequest) {
  TinyModel model;
  // 128 samples per latent frame: a long line needs the largest bucket, a short one the smallest.
  model.write("onnx/tts.json", R"({"ae":{"sample_rate":8000,"base_chunk_size":64},)"
                               R"("ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
  const st::SupertonicFrontend frontend = model.frontend();
  auto pipeline = create("npu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const LiveCounts counts;
  // Latent buckets 256, 32, 128, 32, 64, 32 and again.
  std::string text;
  for (std::size_t length : {150, 12, 80, 12, 40, 12}) text += text_of(length) + "\n\n";
  ASSERT_TRUE(frontend.generate_with_shapes(**pipeline, text, 0, 1.0f, true));
  EXPECT_EQ((*pipeline)->compiled_graphs(), 10u);
  EXPECT_EQ(requests_created(), 10u);
  EXPECT_EQ(counts.requests(), 10);
  const long tensors = counts.tensors();
  ASSERT_TRUE(frontend.generate_with_shapes(**pipeline, text + text, 0, 1.0f, true));
  EXPECT_EQ(requests_created(), 10u);
  EXPECT_EQ(counts.requests(), 10);
  EXPECT_EQ(counts.tensors(), tensors);
  pipeline->reset();
  EXPECT_EQ(counts.requests(), 0);
  EXPECT_EQ(counts.tensors(), 0);
}

// Graphs beyond the NPU's ten planned shapes (which the generation loop never asks for) still do
// not raise the count: the least recently run graph's request makes room.
TEST_F(KeptRequests, NpuKeepsTheRequestsOfTheTenGraphsRunLast) {
  auto pipeline = create("npu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const LiveCounts counts;
  for (std::int64_t tokens = 1; tokens <= 12; ++tokens) {
    ASSERT_TRUE((*pipeline)->run(Graph::DurationPredictor, duration_inputs(tokens), "duration"));
    EXPECT_EQ(counts.requests(), std::min<long>(tokens, 10)) << tokens;
  }
  // The request of the graph run first went first, so running it again makes a new one.
  const std::size_t created = requests_created();
  ASSERT_TRUE((*pipeline)->run(Graph::DurationPredictor, duration_inputs(12), "duration"));
  EXPECT_EQ(requests_created(), created);
  ASSERT_TRUE((*pipeline)->run(Graph::DurationPredictor, duration_inputs(1), "duration"));
  EXPECT_EQ(requests_created(), created + 1);
  EXPECT_EQ(counts.requests(), 10);
}

struct CapCase {
  const char* name;
  const char* device;
  int samples_per_frame;
  bool kept;
};

class KeptRequestCap : public KeptRequests, public ::testing::WithParamInterface<CapCase> {};

// A vocoder run with a latent of 4096 frames and one channel holds 16 KiB of input and
// 16 KiB × samples per frame of output: at 1023 samples per frame exactly the cap, at 1024 over.
TEST_P(KeptRequestCap, RequestHoldingMoreThanTheCapIsReleasedAfterItsInference) {
  static_assert(kKeptBufferBytes == 4096 * 4 * (1 + 1023));
  OpenvinoGraphs g = openvino_graphs();
  g.vocoder += "samples_per_frame " + std::to_string(GetParam().samples_per_frame) + "\n";
  write_openvino_graphs(dir_.path(), g);
  auto pipeline = create(GetParam().device);
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const LiveCounts counts;
  auto latent =
      *st::NamedTensor::f32("latent", std::array{1L, 1L, 4096L}, std::vector<float>(4096, 0.5f));
  for (int run = 0; run < 2; ++run) {
    auto audio = (*pipeline)->run(Graph::Vocoder, {latent}, "wav_tts");
    ASSERT_TRUE(audio) << audio.error().render();
    EXPECT_EQ(audio->size(), 4096u * static_cast<std::size_t>(GetParam().samples_per_frame));
    EXPECT_EQ(counts.requests(), GetParam().kept ? 1 : 0);
    EXPECT_EQ(counts.tensors(), GetParam().kept ? 2 : 0);
  }
  EXPECT_EQ(requests_created(), GetParam().kept ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeptRequestCap,
                         ::testing::Values(CapCase{"CpuAtTheCap", "cpu", 1023, true},
                                           CapCase{"CpuOverTheCap", "cpu", 1024, false},
                                           CapCase{"NpuAtTheCap", "npu", 1023, true},
                                           CapCase{"NpuOverTheCap", "npu", 1024, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class OversizedOutput : public KeptRequests, public ::testing::WithParamInterface<const char*> {
 protected:
  // The vocoder's first output reads as larger than any vector can hold: copying it out fails
  // before anything is allocated.
  void SetUp() override {
    KeptRequests::SetUp();
    OpenvinoGraphs g = openvino_graphs();
    g.vocoder += "oversized_output 1\n";
    write_openvino_graphs(dir_.path(), g);
  }
};

// The failed copy is a failed run: its request goes with what it holds, and the next inference
// of the same compiled graph runs on a new one.
TEST_P(OversizedOutput, ReleasesTheRequestAndTheNextRunWorks) {
  auto pipeline = create(GetParam());
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const LiveCounts counts;
  auto latent =
      *st::NamedTensor::f32("latent", std::array{1L, 1L, 8L}, std::vector<float>(8, 0.5f));
  auto failed = (*pipeline)->run(Graph::Vocoder, {latent}, "wav_tts");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(),
            "get vocoder output wav_tts: Cannot allocate memory (os error 12)");
  EXPECT_EQ(counts.requests(), 0);
  EXPECT_EQ(counts.tensors(), 0);
  auto audio = (*pipeline)->run(Graph::Vocoder, {latent}, "wav_tts");
  ASSERT_TRUE(audio) << audio.error().render();
  EXPECT_EQ(audio->size(), 8u * 8u);
  EXPECT_EQ((*pipeline)->compiled_graphs(), 1u);
  EXPECT_EQ(counts.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Devices, OversizedOutput, ::testing::Values("cpu", "npu"),
                         [](const auto& info) { return std::string(info.param); });

// In a synthesis the user is told of the memory, the roles that ran before keep their requests
// and the vocoder's is gone; the same text then speaks.
TEST_F(OversizedOutput, SynthesisReportsMemoryAndTheSameTextThenSpeaks) {
  TinyModel model;
  const st::SupertonicFrontend frontend = model.frontend();
  auto pipeline = create("cpu");
  ASSERT_TRUE(pipeline) << pipeline.error().render();
  const LiveCounts counts;
  auto failed = frontend.generate_with_shapes(**pipeline, "Hello there.", 0, 1.0f, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "not enough memory for Supertonic synthesis");
  EXPECT_EQ(counts.requests(), 3);
  auto samples = frontend.generate_with_shapes(**pipeline, "Hello there.", 0, 1.0f, false);
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_FALSE(samples->empty());
  EXPECT_EQ((*pipeline)->compiled_graphs(), 4u);
  EXPECT_EQ(counts.requests(), 4);
}

}  // namespace
}  // namespace kestrune::testing
